#!/usr/bin/env bash
# The service beyond one machine, live, on loopback: what run-live.sh
# installs and builds, then pzqueue-live-demo's cluster story. It starts two
# ejabberd nodes joined in a cluster and one PostgreSQL (initdb in a temp
# folder, as an unprivileged user), each on free ports of 127.0.0.1, and two
# pzqueue-service instances sharing the database, each connected to its own
# node; an agent and customers play a story, the active instance and its
# node are killed mid-story, one timeline shows the standby take over, and
# everything is stopped. Linux only. Usage: scripts/run-cluster.sh
set -euo pipefail
exec "$(dirname "$0")/run-live.sh" --cluster
