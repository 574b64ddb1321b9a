#!/usr/bin/env bash
# Checks what an install gives Linux desktops under PREFIX: the desktop entry,
# the icons of every size of the program's icon and the AppStream data, all
# named ID, as desktop-file-validate and appstreamcli read them.
#   tests/packaging/check_desktop_files.sh PREFIX ID VERSION
set -euo pipefail
prefix=${1:?install prefix}
id=${2:?desktop id}
version=${3:?version}
entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
# The Windows icon the program ships beside itself.
icon=$(find "$prefix" -path '*/paneshell/assets/vasq.ico' | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# The entry: what a menu, a dock and a launcher read.
[ -f "$entry" ] || fail "no desktop entry $entry"
value() { sed -n "s/^$1=//p" "$entry"; }
while read -r key want; do
  got=$(value "$key")
  if [ "$want" = "*" ]; then
    [ -n "$got" ] || fail "the entry has no $key"
  else
    [ "$got" = "$want" ] || fail "the entry's $key is '$got', not '$want'"
  fi
done <<EOF
Type Application
Name *
Name\[fa\] *
Comment *
Exec paneshell
Icon $id
Terminal false
Categories *
Keywords *
StartupWMClass $id
SingleMainWindow true
EOF
# desktop-file-validate prints nothing for it. Format 1.5 gave SingleMainWindow;
# a validator that knows only 1.4 (Debian 12's) is given the entry without it.
checked=$entry
if ! desktop-file-validate --help | grep -qE 'Desktop Entry [[:alpha:]]+ 1\.[5-9]'; then
  checked="$work/$id.desktop"
  sed -e 's/^Version=1\.5$/Version=1.4/' -e '/^SingleMainWindow=/d' "$entry" >"$checked"
fi
report=$(desktop-file-validate "$checked" 2>&1) || true
[ -z "$report" ] || fail "desktop-file-validate: $report"

# The icons: one PNG of each size the Windows icon holds, of that size.
[ -f "$icon" ] || fail "no assets/vasq.ico under $prefix"
mapfile -t sizes < <(identify -format '%w\n' "$icon" | sort -n)
[ "${#sizes[@]}" -gt 0 ] || fail "no image in $icon"
for size in "${sizes[@]}"; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  got=$(identify -format '%m %wx%h' "$png")
  [ "$got" = "PNG ${size}x${size}" ] || fail "$png is $got"
  # The same picture, pixel for pixel, as the Windows icon's image of that size.
  scene=$(identify -format '%p %w\n' "$icon" | awk -v size="$size" '$2 == size {print $1; exit}')
  same=$(compare -metric AE "$png" "$icon[$scene]" null: 2>&1) || true
  [ "$same" = 0 ] || fail "the ${size}x${size} icon differs from the Windows icon's in $same pixels"
done
extra=$(find "$prefix/share/icons" -name "$id.png" | wc -l)
[ "$extra" -eq "${#sizes[@]}" ] || fail "$extra icons for ${#sizes[@]} sizes"

# The AppStream data: valid, and naming the entry, the command and this version.
[ -f "$metainfo" ] || fail "no AppStream data $metainfo"
report=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli: $report"
if grep -E '^[EW]: ' <<<"$report"; then fail "appstreamcli warns"; fi
for want in "<id>$id</id>" "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
  "<binary>paneshell</binary>" "<release version=\"$version\"" '<content_rating type="oars-1.1"'; do
  grep -qF "$want" "$metainfo" || fail "the AppStream data has no $want"
done
echo "desktop entry, ${#sizes[@]} icons (${sizes[*]}) and AppStream data of $id are valid"
