# pzqueue_live_test(<target> TIMEOUT <seconds> [SERVERS <server>...]):
# registers each test of a GoogleTest program that starts a real XMPP
# server once per server, as <target>_prosody.<Suite>.<Test> and
# <target>_ejabberd.<Suite>.<Test>; PZQUEUE_TEST_SERVER tells the program
# which server. SERVERS narrows the list for a program that only makes
# sense on some of them (default: prosody ejabberd). Every test starts
# servers of its own (own ports, folder and, for ejabberd, node and epmd),
# so ctest -j runs them all side by side. The label is the server. An
# ejabberd test counts as two processors for ctest -j: its Erlang VM keeps
# more than one core busy while it starts.
include(GoogleTest)
function(pzqueue_live_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SERVERS" ${ARGN})
  if(NOT ARG_SERVERS)
    set(ARG_SERVERS prosody ejabberd)
  endif()
  foreach(server ${ARG_SERVERS})
    set(processors 1)
    if(server STREQUAL "ejabberd")
      set(processors 2)
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX ${target}_${server}.
      PROPERTIES ENVIRONMENT PZQUEUE_TEST_SERVER=${server}
                 TIMEOUT ${ARG_TIMEOUT}
                 LABELS ${server}
                 PROCESSORS ${processors}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
