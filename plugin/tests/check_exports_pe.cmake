# Fails unless the export table of the Windows library LIBRARY, as read by
# OBJDUMP -p, holds exactly Dll_Startup and Dll_Shutdown: two entries in the
# address table, both named, by their plain names (no leading underscore, no
# @N stdcall suffix), none exported by ordinal only and none forwarded.

# The reason goes out on one unwrapped line, for people and for the tests
# that check this check.
function(refuse)
  string(CONCAT text ${ARGN})
  message(NOTICE "refused: ${text}")
  message(FATAL_ERROR "the export table of ${LIBRARY} is not the plug-in's")
endfunction()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  refuse("${OBJDUMP} -p failed on ${LIBRARY}")
endif()

if(NOT dump MATCHES "There is an export table")
  refuse("${LIBRARY} has no export table")
endif()
# The two counts: every address-table entry must have a name.
if(NOT dump MATCHES "Export Address Table[ \t]+([0-9a-fA-F]+)\n")
  refuse("no export address table count in the dump of ${LIBRARY}")
endif()
math(EXPR addresses "0x${CMAKE_MATCH_1}")
if(NOT dump MATCHES "\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)\n")
  refuse("no name table count in the dump of ${LIBRARY}")
endif()
math(EXPR names "0x${CMAKE_MATCH_1}")
if(NOT addresses EQUAL 2 OR NOT names EQUAL 2)
  refuse("${LIBRARY} exports ${addresses} addresses under ${names} names, want 2 under 2 "
         "(an address without a name is an ordinal-only export)")
endif()
if(dump MATCHES "Forwarder RVA")
  refuse("${LIBRARY} forwards an export to another library")
endif()

# The names, from the name table that ends the export section's dump:
# "[   0] Name" (older binutils) or "[   0] +base[   1]  0000 Name".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  refuse("no name table in the dump of ${LIBRARY}")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX MATCHALL "[^\n]*\n" lines "${table}")
list(REMOVE_AT lines 0)
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*\\[ *[0-9]+\\]( \\+base\\[ *[0-9]+\\])?( +[0-9a-fA-F]+)? +([^ \t\n]+)[ \t]*\n$")
    list(APPEND exported "${CMAKE_MATCH_3}")
  elseif(line MATCHES "^[ \t]*\n$" OR NOT line MATCHES "\\[")
    break()
  endif()
endforeach()
list(SORT exported)
string(JOIN " " shown ${exported})
if(NOT exported STREQUAL "Dll_Shutdown;Dll_Startup")
  refuse("exports of ${LIBRARY} are: ${shown}")
endif()
message(STATUS "exports: ${shown}")
