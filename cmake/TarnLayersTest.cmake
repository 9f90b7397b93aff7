cmake_minimum_required(VERSION 3.20)

# The layer check's own tests (CTest: layers_<case>): a copy of the tree's
# sources with one fault added must stop the check, with a reason that names
# it; the copy as it is must pass.
#
#   "case|file of the copy|the line added to it (or -line: the line taken out)|what the check says"
#
# CMakeLists.txt includes this file for the list; each test runs it as
#   cmake -DCASE=<case> -DTREE=<tree> -DWORK=<scratch folder> -P cmake/TarnLayersTest.cmake
set(TARN_LAYER_CASES
  "clean|||"
  # A header of the project in angle brackets, up a floor and down one.
  "angle-upward|platform/qorLayerCase.cpp|#include <formats/pyz/qorPyz.h>|<formats/pyz/qorPyz.h>, a header of the project"
  "angle-downward|formats/pyz/qorLayerCase.cpp|#include <formats/qorMarshal.h>|<formats/qorMarshal.h>, a header of the project"
  "quoted-upward|platform/qorLayerCase.cpp|#include \"formats/pyz/qorPyz.h\"|includes \"formats/pyz/qorPyz.h\". platform/ may use only"
  # Sources in a folder that the table does not know, at the top and inside.
  "no-row|scratch/qorLayerCase.h|#pragma once|scratch/ holds sources but has no row"
  "no-row-nested|formats/newformat/qorLayerCase.cpp|#include <vector>|formats/newformat/ holds sources but has no row"
  # Headers from outside the project outside the floor's row.
  "outside-row|formats/qorLayerCase.cpp|#include <zlib.h>|<zlib.h>, which is not among the headers from outside that formats/ may include"
  "outside-row-windows|streams/qorLayerCase.cpp|#include <windows.h>|<windows.h>, which is not among the headers from outside that streams/ may include"
  "outside-in-quotes|formats/qorLayerCase.cpp|#include \"zlib.h\"|includes \"zlib.h\", which is not in formats/"
  # A row that allows what none of its files includes.
  "stale-row|inflate/qor7zWholeZlib.cpp|-#include <libdeflate.h>|the row of inflate/ allows <libdeflate.h>, which none of its files includes"
)

function(tarn_layer_case_fields row)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 line)
  list(GET parts 3 expected)
  set(CASE_NAME "${name}" PARENT_SCOPE)
  set(CASE_FILE "${file}" PARENT_SCOPE)
  set(CASE_LINE "${line}" PARENT_SCOPE)
  set(CASE_EXPECTED "${expected}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CASE)
  include(${CMAKE_CURRENT_LIST_DIR}/TarnLayers.cmake)
  set(row "")
  foreach(r IN LISTS TARN_LAYER_CASES)
    if(r MATCHES "^${CASE}\\|")
      set(row "${r}")
    endif()
  endforeach()
  if(row STREQUAL "")
    message(FATAL_ERROR "no layer case ${CASE}")
  endif()
  tarn_layer_case_fields("${row}")

  # The copy: every source folder's .h and .cpp files.
  file(REMOVE_RECURSE ${WORK})
  tarn_source_folders(${TREE} folders)
  foreach(folder IN LISTS folders)
    file(GLOB files ${TREE}/${folder}/*.h ${TREE}/${folder}/*.cpp)
    file(COPY ${files} DESTINATION ${WORK}/${folder})
  endforeach()

  if(NOT CASE_FILE STREQUAL "")
    set(path ${WORK}/${CASE_FILE})
    if(CASE_LINE MATCHES "^-(.*)")
      set(gone "${CMAKE_MATCH_1}")
      file(READ ${path} text)
      string(FIND "${text}" "${gone}" at)
      if(at LESS 0)
        message(FATAL_ERROR "${CASE}: ${CASE_FILE} has no line \"${gone}\" to take out")
      endif()
      string(REPLACE "${gone}\n" "" text "${text}")
      file(WRITE ${path} "${text}")
    else()
      file(APPEND ${path} "${CASE_LINE}\n")
    endif()
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} -DTARN_ROOT=${WORK} -P ${CMAKE_CURRENT_LIST_DIR}/TarnLayers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake indents and may break a long message: compare with the breaks
  # taken out.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  if(CASE_EXPECTED STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${CASE}: the copy of the tree failed the check:\n${out}${err}")
    endif()
  else()
    if(rc EQUAL 0)
      message(FATAL_ERROR "${CASE}: ${CASE_FILE} with \"${CASE_LINE}\" passed the check")
    endif()
    if(NOT said MATCHES "${CASE_EXPECTED}")
      message(FATAL_ERROR "${CASE}: the check failed, but did not say \"${CASE_EXPECTED}\":\n${out}${err}")
    endif()
  endif()
  file(REMOVE_RECURSE ${WORK})
  message(STATUS "layers ${CASE}: as expected")
endif()
