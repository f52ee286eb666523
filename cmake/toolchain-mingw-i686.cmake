# Cross build for 32-bit Windows with Debian's MinGW-w64 (the "posix"
# thread-model compilers from g++-mingw-w64-i686-posix), tested under Wine.
#
#   scripts/install-windows-deps.sh          # once, as root
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#   cmake --build build-win && ctest --test-dir build-win
#
# Cache variables:
#   PZQUEUE_WIN_DEPS_PREFIX  where the cross-built Expat and GoogleTest are
#                            (default: $ENV{PZQUEUE_WIN_DEPS_PREFIX}, else
#                            /opt/pzqueue-mingw).
#   PZQUEUE_WINE_RUNNER      what runs a Windows program on this machine
#                            (default: scripts/wine-run.sh of this tree).
#
# The C++ runtime is shared: every .exe and .dll imports libstdc++-6.dll,
# libgcc_s_dw2-1.dll and libwinpthread-1.dll, which the build copies from
# the MinGW installation into bin/, beside pzqueue.dll (cmake/
# MingwRuntime.cmake). With one runtime in the process, an exception thrown
# in one module is caught in another, as on Linux: std::bad_alloc leaves the
# plug-in's entry points to the host. A host that loads pzqueue.dll must be
# built with this same toolchain and use these same runtime DLLs, since
# QueueRecord carries std::string and the request parameters are std::map.
#
# This file is read again for every try_compile, so it keeps its state in
# cache variables and the environment only.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PZQUEUE_MINGW_TRIPLE i686-w64-mingw32)

find_program(PZQUEUE_MINGW_CC NAMES ${PZQUEUE_MINGW_TRIPLE}-gcc-posix)
find_program(PZQUEUE_MINGW_CXX NAMES ${PZQUEUE_MINGW_TRIPLE}-g++-posix)
find_program(PZQUEUE_MINGW_RC NAMES ${PZQUEUE_MINGW_TRIPLE}-windres)
if(NOT PZQUEUE_MINGW_CC OR NOT PZQUEUE_MINGW_CXX)
  message(FATAL_ERROR
    "${PZQUEUE_MINGW_TRIPLE}-gcc-posix / g++-posix not found: "
    "run scripts/install-windows-deps.sh (package g++-mingw-w64-i686-posix)")
endif()
set(CMAKE_C_COMPILER ${PZQUEUE_MINGW_CC})
set(CMAKE_CXX_COMPILER ${PZQUEUE_MINGW_CXX})
if(PZQUEUE_MINGW_RC)
  set(CMAKE_RC_COMPILER ${PZQUEUE_MINGW_RC})
endif()

# Where the dependencies that scripts/install-windows-deps.sh cross-built
# live. Passed on to try_compile projects, which read this file again.
if(NOT DEFINED PZQUEUE_WIN_DEPS_PREFIX)
  if(DEFINED ENV{PZQUEUE_WIN_DEPS_PREFIX} AND NOT "$ENV{PZQUEUE_WIN_DEPS_PREFIX}" STREQUAL "")
    set(_pzqueue_prefix "$ENV{PZQUEUE_WIN_DEPS_PREFIX}")
  else()
    set(_pzqueue_prefix /opt/pzqueue-mingw)
  endif()
  set(PZQUEUE_WIN_DEPS_PREFIX "${_pzqueue_prefix}" CACHE PATH
      "Prefix of the Windows builds of the third-party libraries")
  unset(_pzqueue_prefix)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PZQUEUE_WIN_DEPS_PREFIX)

# Headers, libraries and CMake packages come only from the MinGW sysroot and
# the prefix, never from the build machine's /usr (whose glibc headers
# would break a Windows compile). Programs (cmake helpers, pkg-config) are
# the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${PZQUEUE_MINGW_TRIPLE} ${PZQUEUE_WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, when a Find module asks it, must describe the Windows
# libraries and not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${PZQUEUE_WIN_DEPS_PREFIX}/lib/pkgconfig:${PZQUEUE_WIN_DEPS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Shared runtime (see the top of this file): the driver's defaults link
# libstdc++, libgcc and winpthread as DLLs, so no flag is set here. -static,
# -static-libgcc or -static-libstdc++ would give a module a runtime and an
# unwinder of its own again.

# ctest, try_run and gtest_discover_tests run the Windows programs through
# this wrapper, which prepares a quiet private Wine prefix on first use.
if(NOT DEFINED PZQUEUE_WINE_RUNNER)
  get_filename_component(_pzqueue_runner
      "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
  set(PZQUEUE_WINE_RUNNER "${_pzqueue_runner}" CACHE FILEPATH
      "Runs a Windows program on the build machine")
  unset(_pzqueue_runner)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PZQUEUE_WINE_RUNNER)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PZQUEUE_WINE_RUNNER}")
