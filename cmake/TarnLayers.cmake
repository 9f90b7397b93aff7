cmake_minimum_required(VERSION 3.20)

# The floors of the tree, lowest first. A folder may include headers from its
# own folder and from the folders it lists (directly or through them), never
# from a folder above it. CMakeLists.txt makes one library per folder that
# links exactly these; tarn_check_layers() checks every #include against the
# same table, at configure time and at every build (the target tarn_layers,
# which every library waits for), so an include that reaches up fails the
# build in a build folder of any age.
#
#   "folder|the folders below it that it uses|the headers from outside it may include"
#
# Every folder of the tree that holds a .h or .cpp file has a row (a folder
# without one fails the check). The project's headers are included in double
# quotes with their folder ("formats/pyz/qorPyz.h"), or by their bare name
# from their own folder; angle brackets are for headers from outside the
# project only. Of those, the C++ standard library (below) is free to every
# floor; any other header must be named in the floor's own row (not
# inherited from the floors below: a floor that needs zlib does its work
# through inflate/), either by name or as "folder/*" for all of a library's
# headers. A row that names a header none of its files includes fails the
# check too, so that the table stays what the tree does.
set(TARN_LAYERS
  "platform||windows.h,oleauto.h,propidl.h,pthread.h,sys/mman.h,unistd.h"
  "plugin|platform|"
  "streams|plugin|"
  "inflate|streams|zlib.h,libdeflate.h,zstd.h,zstd_errors.h"
  "archive|streams|"
  "crypto|plugin|bcrypt.h,openssl/*"
  "formats|archive,crypto|"
  # The executable reader: PE, ELF and Mach-O headers, for the formats
  # that find their data inside a program.
  "formats/executable|streams|"
  "formats/carchive|formats,inflate,formats/executable|"
  "formats/pyz|formats,inflate|"
  "formats/nuitka|formats,inflate,formats/executable|"
  "library|formats/carchive,formats/pyz,formats/nuitka|"
  # The tests: the fake host drives the library as 7-Zip would; the
  # builders of test inputs (tests/support) serve every test program; no
  # floor of the library reaches any of them. The tests compare with zlib,
  # libdeflate and zstd themselves, and the benchmark measures the process.
  "tests/fakehost|library|"
  "tests/support|tests/fakehost|zlib.h"
  "tests/unit|tests/support|gtest/gtest.h,zlib.h,fcntl.h,sys/stat.h,unistd.h"
  "tests/fuzz|tests/support|"
  "tests/bench|tests/support|zlib.h,libdeflate.h,zstd.h,fcntl.h,malloc.h,sys/resource.h,sys/stat.h,sys/wait.h,unistd.h"
)

# The C++ standard library (C++17), with the C library's headers in both of
# their C++ names.
set(TARN_STANDARD_HEADERS
  algorithm any array atomic bitset charconv chrono codecvt complex condition_variable deque
  exception execution filesystem forward_list fstream functional future initializer_list iomanip
  ios iosfwd iostream istream iterator limits list locale map memory memory_resource mutex new
  numeric optional ostream queue random ratio regex scoped_allocator set shared_mutex sstream
  stack stdexcept streambuf string string_view strstream system_error thread tuple type_traits
  typeindex typeinfo unordered_map unordered_set utility valarray variant vector)
foreach(c assert complex ctype errno fenv float inttypes iso646 limits locale math setjmp signal
          stdalign stdarg stdbool stddef stdint stdio stdlib string tgmath time uchar wchar wctype)
  list(APPEND TARN_STANDARD_HEADERS c${c} ${c}.h)
endforeach()

# Folders of the tree that hold no sources of the library or its tests: the
# build folders and the packages (and any folder whose name begins with a
# dot: git's, CI's, the installed dependencies; and any that holds a
# CMakeCache.txt, a build folder of another name).
set(TARN_LAYER_SKIPPED build dist)

# The fields of a row, into <prefix>_FOLDER, <prefix>_USES and <prefix>_HEADERS
# (lists).
function(tarn_layer_row row prefix)
  string(REPLACE "|" ";" parts "${row}")
  list(LENGTH parts n)
  list(GET parts 0 folder)
  set(uses "")
  set(headers "")
  if(n GREATER 1)
    list(GET parts 1 uses)
    string(REPLACE "," ";" uses "${uses}")
  endif()
  if(n GREATER 2)
    list(GET parts 2 headers)
    string(REPLACE "," ";" headers "${headers}")
  endif()
  set(${prefix}_FOLDER ${folder} PARENT_SCOPE)
  set(${prefix}_USES "${uses}" PARENT_SCOPE)
  set(${prefix}_HEADERS "${headers}" PARENT_SCOPE)
endfunction()

# The folders that folder may include from: itself and everything below the
# folders it lists.
function(tarn_layer_reach folder out)
  set(reach ${folder})
  set(queue ${folder})
  while(queue)
    list(POP_FRONT queue current)
    foreach(row IN LISTS TARN_LAYERS)
      tarn_layer_row("${row}" R)
      if(R_FOLDER STREQUAL current)
        foreach(below IN LISTS R_USES)
          if(NOT below IN_LIST reach)
            list(APPEND reach ${below})
            list(APPEND queue ${below})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Every folder under root (relative, "." for root itself) that holds a .h or
# .cpp file, into out.
function(tarn_source_folders root out)
  set(files "")
  file(GLOB top LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  foreach(entry IN LISTS top)
    if(IS_DIRECTORY ${root}/${entry})
      if(entry MATCHES "^\\." OR entry IN_LIST TARN_LAYER_SKIPPED
         OR EXISTS ${root}/${entry}/CMakeCache.txt)
        continue()
      endif()
      file(GLOB_RECURSE found RELATIVE ${root} ${root}/${entry}/*.h ${root}/${entry}/*.cpp)
      list(APPEND files ${found})
    elseif(entry MATCHES "\\.(h|cpp)$")
      list(APPEND files ${entry})
    endif()
  endforeach()
  set(folders "")
  foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# Whether header (as written between < >) is one of the allowed ones (names or
# "folder/*"), into out.
function(tarn_header_allowed header allowed out)
  set(ok FALSE)
  foreach(entry IN LISTS allowed)
    if(entry MATCHES "/\\*$")
      string(REGEX REPLACE "\\*$" "" prefix "${entry}")
      string(FIND "${header}" "${prefix}" at)
      if(at EQUAL 0)
        set(ok TRUE)
      endif()
    elseif(header STREQUAL entry)
      set(ok TRUE)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Fails with every offending #include named, with its file.
function(tarn_check_layers root)
  set(faults "")
  set(folders "")
  foreach(row IN LISTS TARN_LAYERS)
    tarn_layer_row("${row}" R)
    list(APPEND folders ${R_FOLDER})
  endforeach()

  tarn_source_folders(${root} sources)
  foreach(folder IN LISTS sources)
    if(NOT folder IN_LIST folders)
      string(APPEND faults "\n  ${folder}/ holds sources but has no row in the table"
                           " (cmake/TarnLayers.cmake): its floor is unknown")
    endif()
  endforeach()

  foreach(row IN LISTS TARN_LAYERS)
    tarn_layer_row("${row}" R)
    set(folder ${R_FOLDER})
    tarn_layer_reach(${folder} reach)
    set(unused ${R_HEADERS})
    file(GLOB files ${root}/${folder}/*.h ${root}/${folder}/*.cpp)
    foreach(path IN LISTS files)
      file(RELATIVE_PATH rel ${root} ${path})
      file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
          set(header "${CMAKE_MATCH_1}")
          get_filename_component(from "${header}" DIRECTORY)
          if(from STREQUAL "")
            # A bare name: a header of the same folder, or one from outside
            # the project written in quotes.
            if(NOT EXISTS ${root}/${folder}/${header})
              string(APPEND faults "\n  ${rel}: includes \"${header}\", which is not in"
                                   " ${folder}/; a header from outside the project goes in < >")
            endif()
          elseif(NOT from IN_LIST reach)
            string(APPEND faults "\n  ${rel}: includes \"${header}\"; ${folder}/ may use only ${reach}")
          endif()
        elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
          set(header "${CMAKE_MATCH_1}")
          string(REGEX REPLACE "/.*" "" first "${header}")
          if(EXISTS ${root}/${header} OR (header MATCHES "/" AND first IN_LIST folders))
            string(APPEND faults "\n  ${rel}: includes <${header}>, a header of the project:"
                                 " write \"${header}\" (it is checked against the floors then)")
          elseif(header IN_LIST TARN_STANDARD_HEADERS)
            # The standard library: free to all.
          else()
            tarn_header_allowed("${header}" "${R_HEADERS}" ok)
            if(ok)
              foreach(entry IN LISTS R_HEADERS)
                tarn_header_allowed("${header}" "${entry}" this)
                if(this)
                  list(REMOVE_ITEM unused ${entry})
                endif()
              endforeach()
            else()
              if(R_HEADERS)
                string(REPLACE ";" ", " named "${R_HEADERS}")
              else()
                set(named "none")
              endif()
              string(APPEND faults "\n  ${rel}: includes <${header}>, which is not among the"
                                   " headers from outside that ${folder}/ may include (${named})")
            endif()
          endif()
        endif()
      endforeach()
    endforeach()
    if(NOT files)
      # A folder that is not there (a partial copy of the tree) uses nothing.
      set(unused "")
    endif()
    foreach(entry IN LISTS unused)
      string(APPEND faults "\n  the row of ${folder}/ allows <${entry}>, which none of its files"
                           " includes: take it out of the row")
    endforeach()
  endforeach()
  if(faults)
    message(FATAL_ERROR "An include breaks the floors of the tree:${faults}")
  endif()
endfunction()

# cmake -DTARN_ROOT=<tree> -P cmake/TarnLayers.cmake runs the check alone.
if(CMAKE_SCRIPT_MODE_FILE AND TARN_ROOT)
  tarn_check_layers(${TARN_ROOT})
  message(STATUS "layers: every include points down")
endif()
