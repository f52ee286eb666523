#!/usr/bin/env bash
# Installs what the Linux build, its tests and its tools need, from Debian's
# packages. Idempotent; runs as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libexpat1-dev          # the XML parser under the element layer
  libgtest-dev libgmock-dev
  nlohmann-json3-dev     # JSON for the host program
  libsqlite3-dev         # the queue service's store
  libpq-dev              # its PostgreSQL back end (libpq), shared by instances
  postgresql-15          # the server its tests start of their own (initdb, postgres)
  sqlite3                # its shell: the backup a test makes while the service runs
  libcpp-httplib-dev     # the queue service's status server (metrics, health, page)
  python3-prometheus-client  # its tests read /metrics with Prometheus's own parser
  chromium chromium-driver   # its tests load the status page in a real browser
  libsystemd-dev         # the queue service's sd_notify: ready, stopping, watchdog
  libssl-dev patch       # libstrophe, built from third_party/: its TLS, our patches
  prosody ejabberd openssl  # the live tests' servers and their certificates
  erlang-base            # erl and epmd: the ejabberd fixtures' own epmd and the hidden erl that asks the nodes
  libbenchmark-dev libxml2-dev  # benchmarks, and the DOM parser they compare with
  clang libclang-rt-dev  # fuzzers and -Wthread-safety
  binutils
  clang-format clang-tidy python3  # the source checks in scripts/test.sh
  groff-base             # groff: the man pages are checked for warnings
  util-linux             # taskset (bench/run pins itself to one CPU), flock (test.sh)
  dpkg-dev               # dpkg-shlibdeps, dpkg-architecture: the packages' dependencies (CPack)
  lintian                # the package test lints each .deb
  file                   # the package test checks that the packaged binaries are stripped
  systemd                # systemd-analyze: verify and security on the unit (no running systemd needed)
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The packages start a system-wide Prosody, ejabberd and PostgreSQL on
  # the standard ports; the tests start their own on free loopback ports
  # and need none running.
  for server in prosody ejabberd postgresql; do
    if [[ " ${missing[*]} " == *" $server "* ]]; then
      "${sudo_cmd[@]}" service "$server" stop >/dev/null 2>&1 || true
    fi
  done
fi
