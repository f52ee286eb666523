# The MinGW C++ runtime that every Windows module of the build imports,
# copied from the compiler's installation into the runtime output folder,
# beside pzqueue.dll and the programs, at build time.
#
# Defines the target pzqueue_mingw_runtime (part of ALL) and the list
# PZQUEUE_MINGW_RUNTIME_DLLS of the copies' file names. A target that must
# not be used without the runtime beside it depends on the target.

# A build folder first configured when the toolchain linked the runtime
# statically keeps -static in its cached linker flags; without this, its
# modules would each carry a runtime of their own again.
foreach(_flags CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS
               CMAKE_MODULE_LINKER_FLAGS)
  if(" ${${_flags}} " MATCHES " -static ")
    string(REGEX REPLACE "(^| )-static( |$)" " " _stripped " ${${_flags}} ")
    string(STRIP "${_stripped}" _stripped)
    message(WARNING "${_flags}: dropping -static, the C++ runtime is shared")
    set(${_flags} "${_stripped}" CACHE STRING "Flags used by the linker" FORCE)
  endif()
endforeach()
unset(_flags)
unset(_stripped)

# The DLLs, each with the names it has under the exception models that
# MinGW-w64 builds come with; the posix i686 compilers use dwarf-2
# unwinding (libgcc_s_dw2-1.dll).
set(_pzqueue_runtime_groups
  "libstdc++-6.dll"
  "libgcc_s_dw2-1.dll|libgcc_s_sjlj-1.dll|libgcc_s_seh-1.dll"
  "libwinpthread-1.dll")

set(PZQUEUE_MINGW_RUNTIME_DLLS "")
set(_pzqueue_runtime_copies "")
foreach(_group IN LISTS _pzqueue_runtime_groups)
  string(REPLACE "|" ";" _names "${_group}")
  set(_found "")
  set(_found_name "")
  foreach(_name IN LISTS _names)
    # The compiler names the file it would link against; a name it does not
    # know comes back unchanged, without a folder.
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_name}
      OUTPUT_VARIABLE _path
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _result)
    if(_result EQUAL 0 AND IS_ABSOLUTE "${_path}" AND EXISTS "${_path}")
      get_filename_component(_found "${_path}" REALPATH)
      set(_found_name "${_name}")
      break()
    endif()
  endforeach()
  if(_found STREQUAL "")
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} knows none of ${_names}: the MinGW runtime DLL "
      "that the Windows modules import cannot be shipped beside them")
  endif()
  set(_copy "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_found_name}")
  add_custom_command(
    OUTPUT "${_copy}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_found}" "${_copy}"
    DEPENDS "${_found}"
    COMMENT "Copying ${_found_name} from the MinGW installation"
    VERBATIM)
  list(APPEND PZQUEUE_MINGW_RUNTIME_DLLS "${_found_name}")
  list(APPEND _pzqueue_runtime_copies "${_copy}")
  message(STATUS "MinGW runtime: ${_found_name} from ${_found}")
endforeach()

add_custom_target(pzqueue_mingw_runtime ALL DEPENDS ${_pzqueue_runtime_copies})

unset(_pzqueue_runtime_groups)
unset(_pzqueue_runtime_copies)
unset(_group)
unset(_names)
unset(_name)
unset(_found_name)
unset(_found)
unset(_path)
unset(_result)
unset(_copy)
