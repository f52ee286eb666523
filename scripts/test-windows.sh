#!/usr/bin/env bash
# The 32-bit Windows build, tested under Wine: installs the cross toolchain,
# Wine and the Windows libraries (scripts/install-windows-deps.sh, as root),
# builds every target with cmake/toolchain-mingw-i686.cmake, runs the whole
# test suite under Wine, and plays each example session with
# pzqueue-host.exe --json, whose output must be byte for byte the Linux
# host's.
#
# Usage: scripts/test-windows.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]
#   WINDOWS_BUILD_DIR  default build-win
#   LINUX_BUILD_DIR    the Linux build whose pzqueue-host gives the reference
#                      output; built here if needed (default out/linux)
# Environment: PZQUEUE_BUILD_TYPE (default RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
linux_build=${2:-out/linux}
build_type=${PZQUEUE_BUILD_TYPE:-RelWithDebInfo}
source scripts/lib/jobs.sh

started=$SECONDS
phase_started=$SECONDS
timings=()
finish_phase() {  # name
  timings+=("$1: $((SECONDS - phase_started)) s")
  phase_started=$SECONDS
}

# configure(): scripts/lib/configure.sh, with $build_type.
source scripts/lib/configure.sh

echo "=== Windows dependencies"
sudo_cmd=()
[[ "$(id -u)" -eq 0 ]] || sudo_cmd=(sudo)
# sudo starts with a clean environment; hand on the settings that the
# install script reads.
deps_env=()
for name in PZQUEUE_DEPS_CACHE PZQUEUE_DEPS_URL PZQUEUE_WIN_DEPS_PREFIX \
  PZQUEUE_WIN_DEPS_WORK PZQUEUE_WIN_DEPS_FORCE; do
  if [[ -n "${!name:-}" ]]; then deps_env+=("$name=${!name}"); fi
done
"${sudo_cmd[@]}" env "${deps_env[@]}" scripts/install-windows-deps.sh
finish_phase "install"

echo "=== Windows build ($build)"
# A folder configured for another platform keeps its compiler; say so rather
# than build Linux binaries under a Windows name.
if [[ -f "$build/CMakeCache.txt" ]] &&
   ! grep -q '^CMAKE_TOOLCHAIN_FILE:.*toolchain-mingw-i686.cmake$' "$build/CMakeCache.txt"; then
  echo "test-windows.sh: $build was configured without the Windows toolchain; remove it or pick another folder" >&2
  exit 1
fi
configure "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake"
cmake --build "$build" -j "$jobs"
finish_phase "build"

echo "=== Windows tests under Wine"
# The toolchain names scripts/wine-run.sh as the emulator, so ctest runs each
# .exe through Wine.
ctest --test-dir "$build" --output-on-failure -j "$jobs"
finish_phase "tests"

host_exe="$build/bin/pzqueue-host.exe"
shopt -s nullglob
sessions=(examples/*.pzs)
if [[ ${#sessions[@]} -gt 0 && -f "$host_exe" ]]; then
  echo "=== example sessions: Windows against Linux ($linux_build)"
  configure "$linux_build"
  cmake --build "$linux_build" -j "$jobs" --target pzqueue-host pzqueue
  linux_host="$linux_build/bin/pzqueue-host"
  out=$(mktemp -d "${TMPDIR:-/tmp}/pzqueue-examples.XXXXXX")
  trap 'rm -rf "$out"' EXIT
  differ=0
  for session in "${sessions[@]}"; do
    name=$(basename "$session" .pzs)
    # Same relative path on both sides, so that anything the host echoes of
    # it is the same too; stdin closed, as in CI.
    linux_status=0
    "$linux_host" --json "$session" </dev/null >"$out/$name.linux" 2>"$out/$name.linux.err" ||
      linux_status=$?
    windows_status=0
    scripts/wine-run.sh "$host_exe" --json "$session" </dev/null >"$out/$name.windows" \
      2>"$out/$name.windows.err" || windows_status=$?
    if [[ $linux_status -ne $windows_status ]]; then
      echo "FAIL $session: exit status $windows_status under Wine, $linux_status on Linux"
      cat "$out/$name.windows.err"
      differ=1
    elif ! cmp -s "$out/$name.linux" "$out/$name.windows"; then
      echo "FAIL $session: --json output differs (Linux, then Windows):"
      if grep -q $'\r' "$out/$name.windows"; then
        echo "  the Windows output has carriage returns: a stream was left in text mode"
      fi
      diff "$out/$name.linux" "$out/$name.windows" | head -n 40 || true
      cat "$out/$name.windows.err"
      differ=1
    else
      echo "ok   $session ($(wc -c <"$out/$name.linux") bytes, exit status $linux_status)"
    fi
  done
  finish_phase "examples"
  if [[ $differ -ne 0 ]]; then
    echo "test-windows.sh: the Windows host's output differs from the Linux host's" >&2
    exit 1
  fi
else
  echo "=== example sessions: skipped (no examples/*.pzs or no $host_exe)"
fi

echo "=== Windows timings: ${timings[*]}; total $((SECONDS - started)) s"
