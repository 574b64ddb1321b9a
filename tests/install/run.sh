#!/usr/bin/env bash
# Installs a build of the suite into a fresh prefix, builds tests/install against
# it with find_package(poolsift), runs those programs (C++ and C), checks the pkg-config file
# and that libpoolsift exports only its own API; with the desktop program, the
# desktop entry, icons and AppStream data it installs.
#   tests/install/run.sh BUILD_DIR [SANITIZERS] [CXX_COMPILER] [DESKTOP_ID]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
sanitize=${2:-}
compiler=${3:-c++}
desktop_id=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
# The consumer sets no C++ standard: the level comes from the package's
# usage requirement (cxx_std_17). Besides the suite's compiler it is built with
# clang++ where there is one, whose default level (C++14 in clang 14) is below
# what the headers need. Sanitized builds keep to their own compiler's runtime.
compilers=("$compiler")
if [ -z "$sanitize" ] && command -v clang++ >/dev/null; then compilers+=(clang++); fi
for cxx in "${compilers[@]}"; do
  out="$work/consumer-$(basename "$cxx")"
  level=$("$cxx" -dM -E -x c++ /dev/null | awk '$2 == "__cplusplus" { print $3 }')
  cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" \
    || { cat "$work/configure.log"; exit 1; }
  cmake --build "$out" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
  echo "built with $cxx (default __cplusplus $level), no standard set by the consumer"
  "$out/consumer"
  "$out/c_consumer"
done

pc=$(find "$prefix" -name poolsift.pc)
[ -n "$pc" ] || { echo "no poolsift.pc installed"; exit 1; }
libs=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs poolsift)
case "$libs" in
  *"$prefix"*) echo "pkg-config: $libs" ;;
  *) echo "pkg-config does not point into the prefix: $libs"; exit 1 ;;
esac

lib=$(find "$prefix" -name 'libpoolsift.so*' -type f | head -1)
[ -n "$lib" ] || { echo "no libpoolsift installed"; exit 1; }
# Strong symbols must be ours (poolsift or language, with their type
# information, and the C interface's poolsift_* functions); weak ones may only be instantiations of the C++ library's
# templates; nothing may come from RapidJSON. AddressSanitizer adds one
# __odr_asan marker per exported variable.
bad=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-f]+ //' | awk '
  { type = substr($0, 1, 1); name = substr($0, 3) }
  name ~ /rapidjson/ { print; next }
  name ~ /^__odr_asan\._ZN(8poolsift|8language)/ { next }
  type == "T" && name ~ /^poolsift_[a-z_]+$/ { next }
  type ~ /[TDBR]/ && name !~ /^((typeinfo|typeinfo name|vtable|VTT) for |non-virtual thunk to )?(poolsift|language)::/ { print; next }
  type ~ /[WVuvw]/ && name !~ /(std|__gnu_cxx)::/ && name !~ /^((typeinfo|typeinfo name|vtable) for )?(poolsift|language)::/ { print }')
if [ -n "$bad" ]; then
  echo "libpoolsift exports symbols that are not its API:"
  echo "$bad"
  exit 1
fi
echo "exports: $(nm -D --defined-only "$lib" | wc -l) symbols, all poolsift's own API"

if [ -n "$desktop_id" ]; then
  bash "$here/../packaging/check_desktop_files.sh" "$prefix" "$desktop_id" \
    "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
fi
