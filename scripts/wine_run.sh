#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine:
#   scripts/wine_run.sh PREFIX PROGRAM.exe [ARGS...]   (CTest's emulator)
#   scripts/wine_run.sh PREFIX --init                  (only prepares PREFIX)
# PREFIX is a private Wine prefix inside the build folder, prepared once. Wine never gets a
# display, so nothing can pop up a dialog or wait for one.
set -euo pipefail
prefix=$1
shift
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko download prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f $prefix/.ready ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f $prefix/.ready ]]; then
    rm -rf "$prefix"
    if ! timeout 300 "$wine" wineboot --init >/dev/null 2>&1; then
      echo "wine_run: preparing the Wine prefix $prefix failed or timed out" >&2
      exit 1
    fi
    timeout 60 "$(dirname "$wine")/wineserver" -w || true
    touch "$prefix/.ready"
  fi
  exec 9>&-
fi
[[ ${1:-} == --init ]] && exit 0
exec "$wine" "$@"
