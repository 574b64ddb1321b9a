#!/usr/bin/env bash
# Installs the Debian packages of scripts/debian-packages.txt: every group, or
# only the groups named (bootstrap.sh scanner).
# Idempotent: packages already present are left as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Lines of the chosen groups, comments dropped, one package a line.
mapfile -t wanted < <(awk -v groups=" $* " '
  /^# group / { group = $3; next }
  /^[[:space:]]*#/ { next }
  groups == "  " || index(groups, " " group " ") { print }' "$here/debian-packages.txt" |
  tr -s ' \t' '\n' | sed '/^$/d')
if ((${#wanted[@]} == 0)); then
  echo "bootstrap: no packages in group(s): $*" >&2
  exit 2
fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
