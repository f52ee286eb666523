#!/usr/bin/env bash
# Builds and runs every test: the Linux build, then the sanitizer builds and
# the Windows build under Wine where their scripts exist.
# Usage: scripts/test.sh [BUILD_ROOT]   (default: ./out)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-out}
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {  # name, extra cmake arguments...
  local name=$1
  shift
  echo "=== $name"
  cmake -S . -B "$root/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$name" -j "$jobs"
  ctest --test-dir "$root/$name" --output-on-failure -j "$jobs"
}

# Source checks: the folders' include arrows, the formatting, and
# clang-tidy's findings.
echo "=== checks"
scripts/check-includes.py
git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
JOBS=$jobs scripts/clang-tidy.sh "$root/tidy"

run_suite linux
# clang, so that -Wthread-safety checks the lock annotations as well.
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan "${clang[@]}" -DPZQUEUE_SANITIZER=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan "${clang[@]}" -DPZQUEUE_SANITIZER=thread

# The 32-bit Windows build, its tests and the example sessions under Wine.
if [[ -x scripts/test-windows.sh ]]; then
  echo "=== windows"
  scripts/test-windows.sh "$root/windows" "$root/linux"
fi
# Each fuzz target for a bounded time.
if [[ -x scripts/fuzz.sh ]]; then
  echo "=== fuzz"
  scripts/fuzz.sh "$root" "${PZQUEUE_FUZZ_SECONDS:-60}"
fi
