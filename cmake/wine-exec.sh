#!/bin/sh
# Runs a Windows program under Wine: quiet, headless, in the given prefix, which
# is created on first use (once, even when several tests start at the same time).
# usage: wine-exec.sh PREFIX PROGRAM [ARGUMENT...]
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers: nothing here needs .NET or the built-in browser.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/.ready" ]; then
    wine wineboot -i >/dev/null 2>&1
    # The first start finishes its set-up in the background; a program
    # started meanwhile would wait for all of it.
    wineserver -w
    touch "$prefix/.ready"
  fi
  # One wineserver at a time is started, and kept 5 s after its last program,
  # by whichever test gets here first: programs started together against a
  # prefix without a running server (the new one above, or one idle for 5 s)
  # then find it ready instead of racing to start their own, which has been
  # seen to leave a program without its standard output. The server must not
  # keep the lock.
  wineserver -p5 </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$prefix.lock"
# Wine's own helper processes (the wineserver, services, the desktop) may start
# with the program and outlive it by seconds, holding whatever output they
# inherited, so a reader of the output (ctest, execute_process) would wait for
# them. The program writes to files instead, copied out once it has ended.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$@" >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
