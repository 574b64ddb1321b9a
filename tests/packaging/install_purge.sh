#!/usr/bin/env bash
# Installs the Debian packages of a build with dpkg, imports the Python module
# with /usr/bin/python3, purges the packages, and fails when dpkg warned of
# anything or a file the packages (or Python, for them) put there is left.
# Each case runs in a copy-on-write view of this system (an overlay of / in a
# mount namespace of its own), so the machine itself is left as it was. It
# needs root and overlay mounts; where they are missing it skips (exit 77).
#   tests/packaging/install_purge.sh BUILD_DIR
set -euo pipefail

# Cases: name, then what is done to the system before the install.
cases=(
  "with-python-tools:"
  # Python's tools can go while the packages stay: the module's byte code is
  # then Python's own, and prerm removes it by the list of the package's files.
  "without-py3compile:rm -f /usr/bin/py3compile /usr/bin/py3clean"
)

if [ "${1:-}" = --inside ]; then
  # In a mount namespace of its own: the case's view of the system, then the
  # steps inside it.
  work=$2 name=$3 prepare=$4
  layer="$work/$name/layer" root="$work/$name/root"
  mkdir -p "$layer" "$root"
  mount -t tmpfs tmpfs "$layer"
  mkdir "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mkdir -p "$root/tmp/packages"
  cp "$work"/out/*.deb "$root/tmp/packages/"
  # A clean environment, as dpkg and Python meet it on a user's system.
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/bash -s "$prepare" <<'STEPS'
set -euo pipefail
listing() { find /usr /etc /opt ! -path /etc/ld.so.cache | LC_ALL=C sort; }
eval "$1"
listing >/tmp/before
dpkg -i /tmp/packages/*.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
/usr/bin/python3 -c '
import poolsift
assert poolsift.__file__.startswith("/usr/lib/python3/dist-packages/poolsift/"), poolsift.__file__
print("imported", poolsift.__file__)'
ls /usr/lib/python3/dist-packages/poolsift/__pycache__/*.pyc >/dev/null || { echo "no byte code after the import"; exit 1; }
packages=$(for d in /tmp/packages/*.deb; do dpkg-deb -f "$d" Package; done)
dpkg --purge $packages >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; exit 1; }
cat /tmp/install.log /tmp/purge.log >/tmp/dpkg.log
if grep -i 'warning' /tmp/dpkg.log; then echo "dpkg warns"; exit 1; fi
listing >/tmp/after
if ! diff /tmp/before /tmp/after; then echo "left after the purge (>) or gone (<)"; exit 1; fi
for p in $packages; do
  if dpkg-query -W -f '${db:Status-Status}\n' "$p" 2>/dev/null | grep -qv not-installed; then
    echo "$p is still known to dpkg"; exit 1
  fi
done
echo "installed, imported and purged: nothing left"
STEPS
fi

build=$(cd "${1:?build folder}" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: installing packages needs root"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! unshare -m --propagation private bash -c "
    mkdir -p '$work/probe/l' '$work/probe/m' && mount -t tmpfs tmpfs '$work/probe/l' &&
    mkdir '$work/probe/l/u' '$work/probe/l/w' &&
    mount -t overlay overlay -o 'lowerdir=/,upperdir=$work/probe/l/u,workdir=$work/probe/l/w' '$work/probe/m'
  " 2>/dev/null; then
  echo "skipped: no overlay of / in a mount namespace here"
  exit 77
fi

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
failed=0
for entry in "${cases[@]}"; do
  name=${entry%%:*}
  echo "== $name"
  unshare -m --propagation private bash "$0" --inside "$work" "$name" "${entry#*:}" || { echo "FAILED: $name"; failed=1; }
done
exit $failed
