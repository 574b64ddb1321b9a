#!/usr/bin/env bash
# Makes the Debian packages of a build, checks them with lintian (no errors, no
# program without its manual page, no tag of the desktop files, no ldconfig
# call), unpacks them into a scratch root and runs what they ship from there:
# the command's version and a replay, its manual page, and the Python module;
# with the desktop program, its desktop entry, icons and AppStream data.
#   tests/packaging/run.sh BUILD_DIR SAMPLE_CASSETTE EXPECTED_JSON [DESKTOP_ID]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
sample=${2:?sample cassette}
expected=${3:?expected JSON}
desktop_id=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | tr '\n' ' ')
echo "packages: $names"
for want in poolsift poolsift-dev; do
  [[ " $names " == *" $want "* ]] || { echo "no $want package"; exit 1; }
done

lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root' "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log"; then
  echo "lintian reports errors"
  exit 1
fi
# Every program a package ships has its manual page.
if grep -q 'no-manual-page' "$work/lintian.log"; then
  echo "lintian misses a manual page"
  exit 1
fi
# The desktop files as lintian reads them, and dpkg's triggers in place of
# maintainer scripts that run ldconfig.
if grep -E ': (desktop-entry-|icon-|appstream-|maintscript-calls-ldconfig|maintainer-script-empty)' "$work/lintian.log"; then
  echo "lintian tags the desktop files or the maintainer scripts"
  exit 1
fi
for d in "${debs[@]}"; do
  scripts="$work/control/$(basename "$d")"
  mkdir -p "$work/control"
  dpkg-deb -e "$d" "$scripts"
  if grep -l ldconfig "$scripts"/{preinst,postinst,prerm,postrm} 2>/dev/null; then
    echo "$d: a maintainer script runs ldconfig"
    exit 1
  fi
done

root="$work/root"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
for d in "${debs[@]}"; do
  dpkg-deb -c "$d" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$' && { echo "$d: files outside /usr"; exit 1; }
done

export LD_LIBRARY_PATH="$root/usr/lib"
"$root/usr/bin/poolsift-scan" --version
"$root/usr/bin/poolsift-scan" --replay "$sample" --json 2>/dev/null >"$work/replay.json"
cmp "$work/replay.json" "$expected" || { echo "the packaged command replays differently"; exit 1; }
for page in poolsift-scan paneshell; do
  file="$root/usr/share/man/man1/$page.1.gz"
  [[ "$page" == paneshell && " $names " != *" paneshell "* ]] && continue
  [ -f "$file" ] || { echo "no manual page $page(1) in the packages"; exit 1; }
  man -l "$file" | grep -q "^NAME" || { echo "$page(1) does not render"; exit 1; }
done
unset LD_LIBRARY_PATH
PYTHONPATH="$root/usr/lib/python3/dist-packages" python3 -c '
import sys, poolsift
assert poolsift.__file__.startswith(sys.argv[1]), poolsift.__file__
result = poolsift.Scanner(replay=sys.argv[2]).scan()
print("python:", poolsift.__file__, "->", [row["symbol"] for row in result["ranked"]])
' "$root" "$sample"

if [ -n "$desktop_id" ]; then
  bash "$(dirname "$0")/check_desktop_files.sh" "$root/usr" "$desktop_id" "$(dpkg-deb -f "${debs[0]}" Version)"
  # dpkg's file triggers update the caches of these files; the package's own
  # scripts have nothing to do.
  deb=$(find "$work/out" -maxdepth 1 -name 'paneshell_*.deb')
  for script in preinst postinst prerm postrm; do
    [ ! -e "$work/control/$(basename "$deb")/$script" ] || { echo "paneshell has a $script"; exit 1; }
  done
fi
echo "packages unpack, run and replay as built"
