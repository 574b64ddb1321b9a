#!/usr/bin/env bash
# Fails if any tracked C or C++ file differs from what clang-format 14 makes of
# it with the repository's .clang-format, and names each such file.
#   scripts/check-format.sh            check
#   clang-format -i FILE...            fix (same tool, same style file)
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${CLANG_FORMAT:-clang-format}
version=$("$tool" --version | sed -nE 's/.*clang-format version ([0-9]+).*/\1/p')
if [ "$version" != 14 ]; then
  echo "check-format: needs clang-format 14, found: $("$tool" --version)" >&2
  exit 2
fi

# A broken style file would otherwise show as every file unformatted.
"$tool" --style=file --assume-filename=check.cpp --dump-config >/dev/null

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c')
bad=()
for f in "${files[@]}"; do
  "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done

if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} of ${#files[@]} files are not formatted (fix with clang-format -i):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: all ${#files[@]} files formatted"
