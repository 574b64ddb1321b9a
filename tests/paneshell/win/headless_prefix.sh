#!/bin/sh
# Puts a Wine prefix on Wine's null graphics driver: windows and their messages
# work, nothing is drawn, no X display is needed and closing a window waits for
# no window manager. The screen's DPI is DPI (default 96), as a Windows user
# sets it with the display's scale (144: 150 %). Processes take the driver and
# the DPI of the running desktop, so this waits for the prefix's wineserver
# (and its desktop) to end, which also saves the registry; the next program
# starts them afresh.
# usage: headless_prefix.sh WINE_EXEC PREFIX [DPI]
# A step that fails while the new prefix is still starting its services is made
# once more before the set-up fails.
set -eu
twice() {
  "$@" || { echo "headless_prefix.sh: '$*' failed; once more" >&2; sleep 5; "$@"; }
}
twice "$1" "$2" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
twice "$1" "$2" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "${3:-96}" /f
WINEPREFIX="$2" wineserver -w
