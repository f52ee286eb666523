#!/bin/bash
# Runs a Windows program under Wine, quietly and without any window, for
# ctest and for people: scripts/wine-run.sh build-win/bin/some_test.exe ARGS
#
# The Wine prefix is a private one under the temporary folder (override with
# WINEPREFIX), made on first use by one caller while parallel callers wait
# for it. The exit status is the program's.
set -euo pipefail

if [[ -z "${WINEPREFIX:-}" ]]; then
  WINEPREFIX="${TMPDIR:-/tmp}/pzqueue-wine-$(id -u)"
fi
export WINEPREFIX
export WINEARCH=win32
# No debug chatter but the loader's errors, so that a missing DLL is named.
# .NET and the HTML engine stay out, so that Wine never offers to download
# them with a dialog.
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Console programs only: without a display Wine opens no window, and a
# program that tried to would fail instead of waiting for a click.
unset DISPLAY WAYLAND_DISPLAY

if ! command -v wine >/dev/null 2>&1; then
  echo "wine-run.sh: wine is not installed (run scripts/install-windows-deps.sh)" >&2
  exit 127
fi

if [[ ! -e "${WINEPREFIX}/.pzqueue-ready" ]]; then
  mkdir -p "$(dirname "${WINEPREFIX}")"
  (
    flock 9
    if [[ ! -e "${WINEPREFIX}/.pzqueue-ready" ]]; then
      rm -rf "${WINEPREFIX}"
      wineboot --init >/dev/null 2>&1 || true
      # Let the server write the registry and leave before the prefix is
      # declared ready.
      wineserver -w || true
      if [[ ! -e "${WINEPREFIX}/system.reg" ]]; then
        echo "wine-run.sh: could not create the Wine prefix ${WINEPREFIX}" >&2
        exit 1
      fi
      touch "${WINEPREFIX}/.pzqueue-ready"
    fi
  ) 9>"${WINEPREFIX}.lock"
fi

exec wine "$@"
