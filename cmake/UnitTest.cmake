# pzqueue_test(<name> SOURCES <files...> LIBS <targets...>): a GoogleTest
# program <name> with its own main, registered as the one test <name>.
function(pzqueue_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main pzqueue_warnings)
  if(MINGW)
    # Under Wine the program needs the C++ runtime beside it.
    add_dependencies(${name} pzqueue_mingw_runtime)
  endif()
  add_test(NAME ${name} COMMAND ${name})
endfunction()
