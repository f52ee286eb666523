#!/usr/bin/env bash
# The Debian packages at work, from a built tree: builds them with CPack,
# runs lintian on each (no errors; warnings are printed), checks their
# control data and files, unpacks them with dpkg-deb -x and runs what they
# hold: the service's --version, the host program with the packaged
# plug-in, and the deploy test program (pzqueue_deploy_live_test) with the
# packaged service, sample config and Prosody snippet: --check, then a real
# Prosody, started and stopped by that program, until the service logs
# "connected as".
#
# Usage: package_test.sh BUILD_DIR WORK_DIR DEPLOY_TEST_PROGRAM
set -euo pipefail
build=$1 work=$2 deploy_test=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "package_test: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps lintian file; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done

echo "=== cpack -G DEB"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
debs=()
for package in pzqueue-service pzqueue-host; do
  deb=$(compgen -G "$work/cpack/${package}_${version}-*.deb" || true)
  [[ -n $deb && $deb != *$'\n'* ]] || fail "not one $package package in $work/cpack"
  debs+=("$deb")
done

echo "=== lintian"
# Errors fail; warnings and notes are printed (deploy/README.md says why
# those that stay do).
status=0
lintian --fail-on error --display-info --pedantic --tag-display-limit 0 "${debs[@]}" \
  >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
((status == 0)) || fail "lintian found errors (status $status)"

echo "=== control data and files"
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  echo "--- $name: $(dpkg-deb -f "$deb" Version), depends: $(dpkg-deb -f "$deb" Depends)"
  [[ $(dpkg-deb -f "$deb" Version) == "$version"-* ]] || fail "$name: version is not $version-REVISION"
  [[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "$name: no shlibdeps dependencies"
  for field in Maintainer Description Section Priority Architecture; do
    [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "$name: no $field"
  done
  # The listing once, in a file: grep -q on a pipe would end dpkg-deb
  # early, and pipefail count that.
  dpkg-deb -c "$deb" >"$work/$name.contents"
  # Every file owned by root, nothing writable by others.
  if awk '$2 != "root/root" || substr($1, 9, 1) == "w" { bad = 1; print } END { exit !bad }' "$work/$name.contents"; then
    fail "$name: a file not owned by root, or writable by others"
  fi
  grep -q "usr/share/doc/$name/copyright$" "$work/$name.contents" || fail "$name: no copyright file"
  grep -q "usr/share/doc/$name/changelog.Debian.gz$" "$work/$name.contents" || fail "$name: no changelog.Debian.gz"
done
dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./conffiles >"$work/conffiles"
grep -qx /etc/pzqueue/service.json "$work/conffiles" ||
  fail "pzqueue-service: /etc/pzqueue/service.json is not a conffile"
# postinst makes the user and the secret (with adduser); postrm drops the
# secret on purge. Both run with sh -e.
dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -t >"$work/control.list"
for script in postinst postrm; do
  grep -qx "./$script" "$work/control.list" || fail "pzqueue-service: no $script"
  dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO "./$script" >"$work/$script"
  sh -n "$work/$script" || fail "pzqueue-service: $script is no valid sh"
done
[[ $(dpkg-deb -f "${debs[0]}" Depends) == *adduser* ]] || fail "pzqueue-service: postinst needs adduser"

echo "=== dpkg-deb -x"
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
for binary in "$root"/usr/sbin/pzqueue-service "$root"/usr/bin/pzqueue-host "$root"/usr/lib/*/pzqueue/*.so; do
  [[ -f $binary ]] || fail "not unpacked: $binary"
  [[ $(file -b "$binary") == *", stripped"* ]] || fail "not stripped: $binary"
done
cmp "$root/etc/pzqueue/service.json" "$root/usr/share/doc/pzqueue-service/examples/service.json" ||
  fail "the conffile is not the shipped sample"

echo "=== the unpacked programs"
"$root/usr/sbin/pzqueue-service" --version | tee "$work/version.txt"
grep -q "^pzqueue-service $version " "$work/version.txt" || fail "pzqueue-service --version"
# The host program finds the packaged plug-in and stand-ins by itself.
printf 'start\ncount\nstop\n' | "$root/usr/bin/pzqueue-host" --json - >"$work/host.txt" 2>&1 ||
  { cat "$work/host.txt"; fail "the unpacked pzqueue-host failed"; }
cat "$work/host.txt"
[[ $(cat "$work/host.txt") == $'{"result":0}\n{"count":0}\n{"result":0}' ]] || fail "the unpacked pzqueue-host's output"

echo "=== the unpacked service with the packaged config and Prosody snippet"
PZQUEUE_TEST_SERVER=prosody \
PZQUEUE_SERVICE_PROGRAM="$root/usr/sbin/pzqueue-service" \
PZQUEUE_DEPLOY_DIR="$root/usr/share/doc/pzqueue-service/examples" \
  "$deploy_test"
echo "package_test: passed"
