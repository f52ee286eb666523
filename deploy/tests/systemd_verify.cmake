# systemd-analyze verify on deploy/pzqueue-service.service as installed:
# the service component installed with the prefix /usr into a temp root
# (DESTDIR), which then also holds what verify looks for inside it, since
# this runs without systemd as PID 1 (a container, CI): the targets that
# the unit's default dependencies name, and /bin/kill of ExecReload. The
# man page is not looked up (--man=no; pzqueue_man_page.* checks it).
# Fails on a non-zero status and on any output: systemd 252 only warns,
# with status 0, about an unknown setting. Then prints the exposure score
# of systemd-analyze security --offline=yes, and fails above 2.0.
#
#   cmake -DBUILD_DIR=... -DSYSTEMD_ANALYZE=... -DWORK_DIR=... -P systemd_verify.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root})
set(ENV{DESTDIR} ${root})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component service --prefix /usr
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
unset(ENV{DESTDIR})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
set(unit ${root}/lib/systemd/system/pzqueue-service.service)
if(NOT EXISTS ${unit} OR NOT EXISTS ${root}/usr/sbin/pzqueue-service)
  message(FATAL_ERROR "the install put no unit or program in ${root}")
endif()

file(GLOB targets /lib/systemd/system/*.target)
file(COPY ${targets} DESTINATION ${root}/lib/systemd/system)
file(COPY /bin/kill DESTINATION ${root}/bin)

execute_process(
  COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${root} pzqueue-service.service
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${status}):\n${output}")
endif()
message(STATUS "systemd-analyze verify: no findings")

execute_process(
  COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=20 ${unit}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCH "Overall exposure level[^\n]*" score "${output}")
message(STATUS "${score}")
if(NOT status EQUAL 0 OR score STREQUAL "")
  message(FATAL_ERROR "systemd-analyze security (status ${status}), above 2.0?\n${output}")
endif()

# The service calls prctl(PR_SET_DUMPABLE, 0) before it reads the secret:
# the unit's SystemCallFilter= (@system-service, then ~@privileged
# @resources) must let it through.
function(expand_syscall_set set out)  # every system call of `set`, groups expanded
  execute_process(COMMAND ${SYSTEMD_ANALYZE} syscall-filter ${set}
    OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "systemd-analyze syscall-filter ${set} failed")
  endif()
  string(REGEX MATCHALL "\n    [@a-z0-9_-]+" lines "${text}")
  set(calls)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    if(name MATCHES "^@")
      expand_syscall_set(${name} nested)
      list(APPEND calls ${nested})
    else()
      list(APPEND calls ${name})
    endif()
  endforeach()
  set(${out} ${calls} PARENT_SCOPE)
endfunction()
expand_syscall_set(@system-service allowed)
expand_syscall_set(@privileged privileged)
expand_syscall_set(@resources resources)
foreach(call prctl)
  if(NOT call IN_LIST allowed OR call IN_LIST privileged OR call IN_LIST resources)
    message(FATAL_ERROR "the unit's SystemCallFilter= refuses ${call}")
  endif()
endforeach()
message(STATUS "SystemCallFilter= allows prctl")
