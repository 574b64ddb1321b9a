#!/usr/bin/env bash
# Builds the Linux wheel of a build, installs it with pip into a new virtual
# environment (no index, no network) and runs the module from there, outside
# the source tree and without PYTHONPATH: `python -m poolsift --replay` must
# print what poolsift-scan prints, and the module must load the library copy
# inside the environment; the wheel's command `poolsift` prints the same.
#   tests/packaging/wheel_linux.sh BUILD_DIR SAMPLE_CASSETTE PYTHON
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
sample=$(cd "$(dirname "${2:?sample cassette}")" && pwd)/$(basename "$2")
python=${3:?python with venv}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target poolsift_wheel >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
mapfile -t wheels < <(find "$build/wheel" -maxdepth 1 -name 'poolsift-*-py3-none-linux_*.whl')
[ "${#wheels[@]}" -eq 1 ] || { echo "expected one Linux wheel in $build/wheel: ${wheels[*]}"; exit 1; }
wheel=${wheels[0]}
echo "wheel: $(basename "$wheel")"

"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install --no-index --no-cache-dir --disable-pip-version-check -q "$wheel"

cd "$work"
clean=(env -u PYTHONPATH -u POOLSIFT_LIBRARY -u LD_LIBRARY_PATH)
"${clean[@]}" "$venv_python" - "$work/venv" <<'PY'
import sys
from importlib.metadata import metadata
import poolsift
from poolsift import _native
venv = sys.argv[1]
assert poolsift.__file__.startswith(venv), poolsift.__file__
assert _native._lib._name.startswith(venv), _native._lib._name
from importlib.metadata import entry_points
info = metadata("poolsift")
assert info["Requires-Python"] == ">=3.9", info["Requires-Python"]
assert info["Version"] == poolsift.version() == poolsift.__version__, (info["Version"], poolsift.version())
assert info["Description-Content-Type"] == "text/markdown; charset=UTF-8", info["Description-Content-Type"]
description = info.get_payload() if hasattr(info, "get_payload") else info["Description"]
assert description.startswith("## Using the scanner\n"), description[:80]
assert "poolsift-scan --replay" in description, description
scripts = entry_points()
scripts = scripts.select(group="console_scripts") if hasattr(scripts, "select") else scripts["console_scripts"]
assert [(e.name, e.value) for e in scripts if e.name == "poolsift"] == [("poolsift", "poolsift.__main__:main")]
print("module:", poolsift.__file__, "library:", _native._lib._name)
PY
for args in "--json" ""; do
  # shellcheck disable=SC2086
  "${clean[@]}" "$venv_python" -m poolsift --replay "$sample" $args >"$work/python.out" 2>/dev/null
  # shellcheck disable=SC2086
  "$build/bin/poolsift-scan" --replay "$sample" $args >"$work/cli.out" 2>/dev/null
  cmp "$work/python.out" "$work/cli.out" \
    || { echo "python -m poolsift --replay $args prints otherwise than poolsift-scan:"; diff "$work/python.out" "$work/cli.out" || true; exit 1; }
  # shellcheck disable=SC2086
  "${clean[@]}" "$work/venv/bin/poolsift" --replay "$sample" $args >"$work/command.out" 2>/dev/null
  cmp "$work/command.out" "$work/cli.out" \
    || { echo "the wheel's poolsift --replay $args prints otherwise than poolsift-scan"; exit 1; }
done
"${clean[@]}" "$work/venv/bin/poolsift" --version | grep -qx "poolsift $("$build/bin/poolsift-scan" --version | cut -d' ' -f2)"
"${clean[@]}" "$work/venv/bin/poolsift" --bogus 2>"$work/usage.err" && { echo "poolsift --bogus succeeded"; exit 1; }
grep -q '^poolsift: ' "$work/usage.err" || { echo "poolsift names itself otherwise:"; cat "$work/usage.err"; exit 1; }
echo "the wheel installs into a venv and its module replays as poolsift-scan does"
