#!/usr/bin/env bash
# The service beyond one machine, live, on loopback: installs what it
# needs, builds the plug-in, the host program, the queue service and
# pzqueue-live-demo, then runs the demo's cluster story. It starts two
# ejabberd nodes joined in a cluster and one PostgreSQL (initdb in a temp
# folder, as an unprivileged user), each on free ports of 127.0.0.1, and two
# pzqueue-service instances sharing the database, each connected to its own
# node; an agent and customers play a story, the active instance and its
# node are killed mid-story, one timeline shows the standby take over, and
# everything is stopped. Linux only. Usage: scripts/run-cluster.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
scripts/install-deps.sh >&2
build=out/linux
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" \
  --target pzqueue-live-demo pzqueue-host pzqueue-service pzqueue >&2
exec "$build/bin/pzqueue-live-demo" --cluster
