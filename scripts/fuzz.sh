#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UBSan, libFuzzer
# coverage on all of the project's code) and runs each for a bounded time
# with the protocol dictionary, on a scratch copy of its seed corpus and
# regression inputs so that the committed files are never changed.
# Fails when any target reports a crash, a leak, a timeout, an out-of-memory
# or a sanitizer error; the inputs that did it are kept in a scratch folder
# whose path is printed.
# Usage: scripts/fuzz.sh [BUILD_ROOT] [SECONDS]   (defaults: out, 60)
# Extra libFuzzer flags may be given in PZFUZZ_FLAGS, the build's parallelism
# in JOBS (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-out}
seconds=${2:-60}
build="$root/fuzz"
targets=(fuzz_on_query_info fuzz_xml_element fuzz_wire_stanza fuzz_store_script fuzz_service_stream)

source scripts/lib/jobs.sh
jobs=${JOBS:-$jobs}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DPZQUEUE_SANITIZER=address -DPZQUEUE_BUILD_FUZZERS=ON \
  -DPZQUEUE_BUILD_TESTS=OFF -DPZQUEUE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pzqueue-fuzz.XXXXXX")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  work="$scratch/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  for seeds in "fuzz/corpus/$target" "fuzz/regressions/$target"; do
    [ -d "$seeds" ] && find "$seeds" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$work/corpus/" \;
  done
  echo "=== $target: ${seconds}s"
  status=0
  # shellcheck disable=SC2086
  "$build/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -max_len=8192 -dict=fuzz/pz_queue.dict \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    ${PZFUZZ_FLAGS:-} "$work/corpus" >"$work/log.txt" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb|SUMMARY)' \
    "$work/log.txt" || true
  grep -E '^#[0-9]+' "$work/log.txt" | tail -n 1 || true
  if [ "$status" -ne 0 ] || compgen -G "$work/artifacts/*" >/dev/null; then
    echo "$target failed (exit $status); log: $work/log.txt" >&2
    find "$work/artifacts" -type f -printf '  input: %p\n' >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  echo "inputs and logs: $scratch (copy each input into fuzz/regressions/<target>/)" >&2
  exit 1
fi
echo "fuzzing clean; logs in $scratch"
