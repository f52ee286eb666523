# cmake --install into a fresh prefix gives exactly the expected tree,
# nothing of the tests, benchmarks or fuzzers and nothing outside the
# prefix; and the installed host program finds its installed plug-in.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DEXPECTED=FILE -P install_tree.cmake
# FILE lists the expected files, one a line, relative to the prefix.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
# Every file that the install wrote lies under the prefix.
file(STRINGS ${BUILD_DIR}/install_manifest.txt written)
foreach(path IN LISTS written)
  string(FIND "${path}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "installed outside the prefix: ${path}")
  endif()
endforeach()
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT found)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found_text "${found}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  message(FATAL_ERROR "installed:\n  ${found_text}\nexpected:\n  ${expected_text}")
endif()
message(STATUS "installed ${prefix}: the expected tree")

# The host program, run from the installed tree, loads the plug-in of the
# plug-in folder (none lies beside it) and the stand-ins through its RPATH.
file(WRITE ${WORK_DIR}/session.pzs "start\ncount\nstop\n")
execute_process(COMMAND ${prefix}/bin/pzqueue-host --json ${WORK_DIR}/session.pzs
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "{\"result\":0}\n{\"count\":0}\n{\"result\":0}\n")
  message(FATAL_ERROR "the installed pzqueue-host (status ${status}):\n${output}")
endif()
