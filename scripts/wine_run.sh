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
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
# Quiet, but for the loader's reasons when a program cannot start.
export WINEPREFIX=$prefix WINEDEBUG=-all,err+module,err+virtual
# No Mono or Gecko download prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# Debian's wine64 has no preloader to claim Windows' fixed addresses before anything else is
# mapped, so Linux places its heap at random within the gigabyte above it, and now and then
# on 0x7ffe0000, where Wine maps the shared user data: the program then ends at once ("failed
# to map the shared user data: c0000018"), and a test saw CreateProcessW fail with "Internal
# error". With address randomization off, which every process Wine starts inherits, the heap
# starts right after wine64, far below. Where the sandbox forbids that, programs run as before.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi

# Runs a command with the null device as its standard streams and none of our other files
# open: what Wine starts from it (its server, the services of its session) outlives it and
# would keep them open, a test's output pipe or the lock below among them.
detached() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
    exec "$@"
  ) </dev/null >/dev/null 2>&1
}

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [[ ! -f $prefix/.ready ]]; then
  rm -rf "$prefix"
  if ! detached timeout 300 "${norandom[@]}" "$wine" wineboot --init; then
    echo "wine_run: preparing the Wine prefix $prefix failed or timed out" >&2
    exit 1
  fi
  timeout 60 "$wineserver" -w || true
  touch "$prefix/.ready"
fi
[[ ${1:-} == --init ]] && exit 0

# The prefix's server is started here, not left to Wine: Debian's wineserver ends the moment
# its last program does (-p0), so under CTest it shut down between two tests, and a program
# starting meanwhile lost its connection ("recvmsg: Connection reset by peer"). This one
# outlives a minute without programs. A server already running makes the start answer 2.
status=0
detached "$wineserver" -p60 || status=$?
if ((status != 0 && status != 2)); then
  echo "wine_run: starting the Wine server for $prefix failed (exit $status)" >&2
  exit 1
fi
exec 9>&-

# Wine hands the program's standard error down to every process it starts, among them the
# desktop process that a graphics probe starts, which stays until a second after the
# desktop's last user, often another test's program: CTest waited for it to close the pipe
# before ending the test. Standard error goes through a file instead, copied out once the
# program has ended.
err=$(mktemp "$prefix-stderr.XXXXXX")
trap 'rm -f "$err"' EXIT
"${norandom[@]}" "$wine" "$@" <&0 2>"$err" &
program=$!
trap 'kill -TERM "$program" 2>/dev/null || true' TERM INT HUP
status=0
wait "$program" || status=$?
while kill -0 "$program" 2>/dev/null; do  # the wait ended early for a signal passed on
  status=0
  wait "$program" || status=$?
done
cat "$err" >&2
exit "$status"
