# Writes OUTPUT from TEMPLATE with PZQUEUE_VERSION (VERSION) and
# PZQUEUE_DESCRIBE (`git describe --always --dirty` of SOURCE_DIR, or
# "unknown" when that is no git checkout or GIT_EXECUTABLE is missing).
# configure_file leaves OUTPUT untouched when its text would not change.
set(PZQUEUE_VERSION "${VERSION}")
set(PZQUEUE_DESCRIBE "unknown")
if(GIT_EXECUTABLE)
  # The tree must be a checkout of its own, not a copy of the sources that
  # lies inside some other repository.
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top)
    file(REAL_PATH "${top}" top)
  endif()
endif()
if(GIT_EXECUTABLE AND top STREQUAL source_real)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
    RESULT_VARIABLE status
    OUTPUT_VARIABLE describe
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  # Only the characters a description has, so that the text is always a
  # valid C string literal.
  if(status EQUAL 0 AND describe MATCHES "^[A-Za-z0-9._+-]+$")
    set(PZQUEUE_DESCRIBE "${describe}")
  endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
