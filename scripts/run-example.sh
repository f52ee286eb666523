#!/usr/bin/env bash
# Builds the plug-in and the host program, then plays an example session.
# Usage: scripts/run-example.sh [pzqueue-host options...] [SESSION]
#   SESSION defaults to examples/agent_waiting_list.pzs; options such as
#   --json and --trace go to pzqueue-host.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
scripts/install-deps.sh >&2
args=("$@")
last=""
((${#args[@]})) && last=${args[${#args[@]}-1]}
if [[ -z "$last" || ( "$last" == -* && "$last" != "-" ) ]]; then
  args+=(examples/agent_waiting_list.pzs)
fi
cmake -S . -B out/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/linux -j "$jobs" --target pzqueue-host >&2
exec out/linux/bin/pzqueue-host "${args[@]}"
