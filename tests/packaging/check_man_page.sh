#!/usr/bin/env bash
# Checks a manual page: groff renders it without a warning, man reads it
# without one, it has every section a user looks for, and, given the program,
# every option its --help names appears in the page.
#   tests/packaging/check_man_page.sh PAGE [PROGRAM]
set -euo pipefail
page=${1:?manual page}
program=${2:-}

warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff -ww warns about $page:"; echo "$warnings"; exit 1; }
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man warns about $page:"; echo "$warnings"; exit 1; }
fi

# The page as a reader sees it, without bold or underline.
text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
  grep -qx "$section" <<<"$text" || { echo "$page has no $section section"; exit 1; }
done

if [ -n "$program" ]; then
  options=$("$program" --help | grep -oE '(^|[][ |])--?[a-z][a-z-]*' | sed -E 's/^[][ |]//' | sort -u)
  [ -n "$options" ] || { echo "$program --help names no option"; exit 1; }
  for option in $options; do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" || { echo "$page does not mention $option"; exit 1; }
  done
  echo "$page: $(wc -w <<<"$options") options of --help, all in the page"
fi
echo "$page: renders without warnings"
