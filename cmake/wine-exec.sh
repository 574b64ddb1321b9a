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
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      wine wineboot -i >/dev/null 2>&1
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi
# A wineserver started by wine itself would inherit this program's output and
# hold it open for seconds after the program ended, so whoever reads that
# output (ctest, execute_process) would wait. Started here, detached, it does
# not; when one already runs this returns at once.
wineserver -p5 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
