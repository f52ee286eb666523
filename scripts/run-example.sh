#!/usr/bin/env bash
# Builds the plug-in and the host program, then plays an example session.
# Usage: scripts/run-example.sh [SESSION] [pzqueue-host options...]
#   SESSION defaults to examples/agent_waiting_list.pzs
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
session=${1:-examples/agent_waiting_list.pzs}
shift || true
cmake -S . -B out/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/linux -j "$(nproc 2>/dev/null || echo 2)" --target pzqueue-host >&2
out/linux/bin/pzqueue-host "$@" "$session"
