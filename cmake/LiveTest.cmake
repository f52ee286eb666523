# pzqueue_live_test(<target> TIMEOUT <seconds>): registers a test program
# that starts a real XMPP server once per server, as <target>_prosody and
# <target>_ejabberd; PZQUEUE_TEST_SERVER tells the program which one. Each
# server of each test has its own ports, folder and (ejabberd) node, so
# that ctest -j runs them side by side.
function(pzqueue_live_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  foreach(server prosody ejabberd)
    add_test(NAME ${target}_${server} COMMAND ${target})
    set_tests_properties(${target}_${server} PROPERTIES
      ENVIRONMENT PZQUEUE_TEST_SERVER=${server}
      TIMEOUT ${ARG_TIMEOUT}
      LABELS "live;${server}")
  endforeach()
endfunction()
