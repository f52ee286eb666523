# Fails unless LIBRARY's dynamic symbol table defines exactly Dll_Startup and
# Dll_Shutdown, by their plain names.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(exported "")
foreach(line IN LISTS lines)
  # "address type name"; absolute symbols (type A) are linker bookkeeping.
  if(line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) ([^ ]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND exported "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL "Dll_Shutdown;Dll_Startup")
  message(FATAL_ERROR "exports of ${LIBRARY} are: ${exported}")
endif()
message(STATUS "exports: ${exported}")
