#!/usr/bin/env bash
# The whole system, live, on loopback: installs what it needs, builds the
# plug-in, the host program, the queue service and pzqueue-live-demo, then
# runs the demo. It starts a Prosody of its own (generated config and
# certificates in a temp folder, on free ports of 127.0.0.1) and
# pzqueue-service as its component, runs an agent and two customers, each a
# pzqueue-host in live mode with the built plug-in, through a short story,
# prints one timeline of what each side saw, and stops everything.
# Linux only. Usage: scripts/run-live.sh (PZQUEUE_TEST_SERVER=ejabberd: on
# an ejabberd instead; arguments go to pzqueue-live-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
scripts/install-deps.sh >&2
build=out/linux
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" \
  --target pzqueue-live-demo pzqueue-host pzqueue-service pzqueue >&2
exec "$build/bin/pzqueue-live-demo" "$@"
