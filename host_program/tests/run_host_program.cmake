# Runs the host program once and checks what it did. Portable: no shell, and
# the comparison is byte for byte, so that the Windows build run under Wine
# must print exactly what the Linux build prints.
#
#   cmake -DPROGRAM=path [-DEMULATOR=runner] [-DARGS=a^^b^^c] [-DINPUT=file]
#         [-DEXPECTED_STDOUT=file] [-DEXPECTED_EXIT=N]
#         [-DSTDERR_LINE=text] [-DSTDERR_START=text] [-DSTDOUT_EMPTY=ON]
#         -DOUTPUT=file -P run_host_program.cmake
#
# ARGS separates the program's arguments with "^^". INPUT becomes standard
# input. OUTPUT is where standard output is kept for a look after a failure.
# STDERR_LINE must be one whole line of standard error, STDERR_START the
# beginning of one.
# EXPECTED_EXIT defaults to 0.

foreach(required PROGRAM OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_host_program.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT DEFINED EXPECTED_EXIT)
  set(EXPECTED_EXIT 0)
endif()

set(args "")
if(DEFINED ARGS AND NOT ARGS STREQUAL "")
  string(REPLACE "^^" ";" args "${ARGS}")
endif()
set(input_option "")
if(DEFINED INPUT)
  set(input_option INPUT_FILE "${INPUT}")
endif()

execute_process(
  COMMAND ${EMULATOR} "${PROGRAM}" ${args}
  ${input_option}
  OUTPUT_FILE "${OUTPUT}"
  ERROR_VARIABLE stderr
  RESULT_VARIABLE exit_status)

set(failures "")
if(NOT exit_status STREQUAL EXPECTED_EXIT)
  string(APPEND failures "exit status ${exit_status}, expected ${EXPECTED_EXIT}\n")
endif()

if(DEFINED EXPECTED_STDOUT)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUTPUT}" "${EXPECTED_STDOUT}"
    RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    file(READ "${OUTPUT}" actual)
    file(READ "${EXPECTED_STDOUT}" expected)
    string(APPEND failures
      "standard output differs from ${EXPECTED_STDOUT}\n"
      "--- expected\n${expected}--- actual (${OUTPUT})\n${actual}---\n")
  endif()
endif()

if(STDOUT_EMPTY)
  file(SIZE "${OUTPUT}" size)
  if(NOT size EQUAL 0)
    file(READ "${OUTPUT}" actual)
    string(APPEND failures "standard output is not empty:\n${actual}\n")
  endif()
endif()

# Standard error between line breaks, without "\r" (Wine may add lines of
# its own).
string(REPLACE "\r" "" stderr_text "\n${stderr}\n")
if(DEFINED STDERR_LINE)
  string(FIND "${stderr_text}" "\n${STDERR_LINE}\n" at)
  if(at EQUAL -1)
    string(APPEND failures
      "standard error has no line\n  ${STDERR_LINE}\nit says:\n${stderr}\n")
  endif()
endif()
if(DEFINED STDERR_START)
  string(FIND "${stderr_text}" "\n${STDERR_START}" at)
  if(at EQUAL -1)
    string(APPEND failures
      "standard error has no line beginning\n  ${STDERR_START}\nit says:\n${stderr}\n")
  endif()
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${args}\n${failures}")
endif()
