#!/usr/bin/env bash
# Builds tests/install/subdirectory, which adds the suite's sources with
# add_subdirectory, runs its program, and checks that the suite brought no
# install rules of its own: installing the consumer installs only the consumer.
#   tests/install/subdirectory.sh SOURCE_DIR [CXX_COMPILER]
set -euo pipefail
source=$(cd "${1:?source folder}" && pwd)
compiler=${2:-c++}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$here/subdirectory" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
  -DPOOLSIFT_SOURCE_DIR="$source" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/build/consumer"

cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log"
installed=$(cd "$work/prefix" && find . -type f | sort)
if [ "$installed" != "./bin/consumer" ]; then
  echo "installing the consumer installed more than the consumer:"
  echo "$installed"
  exit 1
fi
echo "add_subdirectory: consumer built and ran; the install holds only the consumer"
