#!/usr/bin/env bash
# Builds and runs every test: the source checks, the Linux build, the
# sanitizer builds, the Windows build under Wine and the fuzz targets.
# The suites build side by side, each in its own build folder with its own
# log, and run their tests one suite at a time; the Windows suite follows
# the Linux one, whose host program gives its reference output. Each log is printed whole once its suite ends, and
# the script fails when any suite failed.
# Usage: scripts/test.sh [BUILD_ROOT]   (default: ./out)
# Environment: PZQUEUE_JOBS, build and test parallelism of each suite
# (default: the number of processors); PZQUEUE_FUZZ_SECONDS, each fuzz
# target's time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-out}
mkdir -p "$root"
root=$(cd "$root" && pwd)
scripts/install-deps.sh

source scripts/lib/jobs.sh

# The suites build side by side, but run their tests one suite at a time:
# each live test starts real servers, and three suites' worth of them at
# once would leave each server too little of the machine.
run_suite() {  # name, extra cmake arguments...
  local name=$1
  shift
  cmake -S . -B "$root/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$name" -j "$jobs"
  flock "$root/.tests.lock" ctest --test-dir "$root/$name" --output-on-failure -j "$jobs"
}

# Source checks: the folders' include arrows, the formatting, and
# clang-tidy's findings.
suite_checks() {
  scripts/check-includes.py
  git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
  JOBS=$jobs scripts/clang-tidy.sh "$root/tidy"
}
suite_linux() {
  # With the benchmarks built (not run), so that a change cannot leave them
  # broken unseen.
  run_suite linux -DPZQUEUE_BUILD_BENCHMARKS=ON
  # The 32-bit Windows build, its tests and the example sessions under Wine.
  if [[ -x scripts/test-windows.sh ]]; then
    echo "=== windows"
    scripts/test-windows.sh "$root/windows" "$root/linux"
  fi
}
# clang, so that -Wthread-safety checks the lock annotations as well.
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
suite_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite asan "${clang[@]}" -DPZQUEUE_SANITIZER=address
}
suite_tsan() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite tsan "${clang[@]}" -DPZQUEUE_SANITIZER=thread
}
# Each fuzz target for a bounded time.
suite_fuzz() {
  JOBS=$jobs scripts/fuzz.sh "$root" "${PZQUEUE_FUZZ_SECONDS:-60}"
}

suites=(checks linux asan tsan)
[[ -x scripts/fuzz.sh ]] && suites+=(fuzz)
declare -A pids=()
for suite in "${suites[@]}"; do
  "suite_$suite" >"$root/$suite.log" 2>&1 &
  pids[$suite]=$!
done

failed=()
started=$SECONDS
for suite in "${suites[@]}"; do
  status=0
  wait "${pids[$suite]}" || status=$?
  echo "=== $suite (exit $status, $((SECONDS - started)) s since the start)"
  cat "$root/$suite.log"
  ((status == 0)) || failed+=("$suite")
done

echo
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]} (logs in $root/<suite>.log)"
  echo "test.sh: ${#failed[@]} of ${#suites[@]} suites failed"
  exit 1
fi
echo "test.sh: all ${#suites[@]} suites passed: ${suites[*]}"
