cmake_minimum_required(VERSION 3.20)

# The floors of the tree, lowest first. A folder may include headers from its
# own folder and from the folders it lists (directly or through them), never
# from a folder above it. CMakeLists.txt makes one library per folder that
# links exactly these; tarn_check_layers() checks every #include against the
# same table, at configure time and at every build (the target tarn_layers,
# which every library waits for), so an include that reaches up fails the
# build in a build folder of any age.
#
#   "folder|the folders below it that it uses, comma-separated"
set(TARN_LAYERS
  "platform|"
  "plugin|platform"
  "streams|plugin"
  "inflate|streams"
  "archive|streams"
  "crypto|plugin"
  "formats|archive,crypto"
  # The executable reader: PE, ELF and Mach-O headers, for the formats
  # that find their data inside a program.
  "formats/executable|streams"
  "formats/carchive|formats,inflate,formats/executable"
  "formats/pyz|formats,inflate"
  "formats/nuitka|formats,inflate,formats/executable"
  "library|formats/carchive,formats/pyz,formats/nuitka"
  # The tests: the fake host drives the library as 7-Zip would; the
  # builders of test inputs (tests/support) serve every test program; no
  # floor of the library reaches any of them.
  "tests/fakehost|library"
  "tests/support|tests/fakehost"
  "tests/unit|tests/support"
  "tests/fuzz|tests/support"
  "tests/bench|tests/support"
)

# The folders that folder may include from: itself and everything below the
# folders it lists.
function(tarn_layer_reach folder out)
  set(reach ${folder})
  set(queue ${folder})
  while(queue)
    list(POP_FRONT queue current)
    foreach(row IN LISTS TARN_LAYERS)
      string(REPLACE "|" ";" parts "${row}")
      list(GET parts 0 name)
      if(name STREQUAL current)
        list(LENGTH parts n)
        if(n GREATER 1)
          list(GET parts 1 uses)
          string(REPLACE "," ";" uses "${uses}")
          foreach(below IN LISTS uses)
            if(NOT below IN_LIST reach)
              list(APPEND reach ${below})
              list(APPEND queue ${below})
            endif()
          endforeach()
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Fails with every offending #include named, with its file.
function(tarn_check_layers root)
  set(faults "")
  foreach(row IN LISTS TARN_LAYERS)
    string(REPLACE "|" ";" parts "${row}")
    list(GET parts 0 folder)
    tarn_layer_reach(${folder} reach)
    file(GLOB files ${root}/${folder}/*.h ${root}/${folder}/*.cpp)
    foreach(path IN LISTS files)
      file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
        get_filename_component(from "${header}" DIRECTORY)
        if(from STREQUAL "")
          continue()
        endif()
        if(NOT from IN_LIST reach)
          file(RELATIVE_PATH rel ${root} ${path})
          string(APPEND faults "\n  ${rel}: includes \"${header}\"; ${folder}/ may use only ${reach}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    message(FATAL_ERROR "An include reaches up a floor:${faults}")
  endif()
endfunction()

# cmake -DTARN_ROOT=<tree> -P cmake/TarnLayers.cmake runs the check alone.
if(CMAKE_SCRIPT_MODE_FILE AND TARN_ROOT)
  tarn_check_layers(${TARN_ROOT})
  message(STATUS "layers: every include points down")
endif()
