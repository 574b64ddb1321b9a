#!/bin/sh
# Puts a Wine prefix on Wine's null graphics driver: windows and their messages
# work, nothing is drawn, no X display is needed and closing a window waits for
# no window manager. Processes take the driver of the running desktop, so this
# waits for the prefix's wineserver (and its desktop) to end, which also saves
# the registry; the next program starts them afresh.
# usage: headless_prefix.sh WINE_EXEC PREFIX
set -eu
"$1" "$2" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
WINEPREFIX="$2" wineserver -w
