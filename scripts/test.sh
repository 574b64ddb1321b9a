#!/usr/bin/env bash
# Set-up, the format check, then every test: the release build with all tests
# (GUI ones under Xvfb), the AddressSanitizer + UndefinedBehaviorSanitizer build,
# the ThreadSanitizer build of the threaded parts, the Windows cross-build with
# its tests under Wine, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
export SUITE_WERROR=${SUITE_WERROR:-ON}
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

# Each stage says how much disk is left: the builds and the Wine prefixes of
# the tests take several gigabytes, and a full disk fails tests in odd ways.
stage() { echo; echo "=== $* === ($(df -h --output=avail . | tail -n 1 | tr -d ' ') free)"; }

# Runs ctest for a preset and adds its counts, read from its JUnit report, to
# the totals printed at the end.
passed=0 failed=0
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
run_ctest() {
  local report="$reports/$1.xml" total bad
  xvfb-run -a -s "-screen 0 1600x1200x24" ctest --preset "$1" --output-junit "$report"
  read -r total bad < <(python3 - "$report" <<'PY'
import sys
import xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
print(suite.get("tests", "0"), suite.get("failures", "0"))
PY
)
  passed=$((passed + total - bad)) failed=$((failed + bad))
}

# Formatting first: it takes seconds, the builds take minutes.
stage "format"
bash scripts/check-format.sh

for preset in default asan tsan; do
  stage "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  run_ctest "$preset"
done

stage "mingw"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
run_ctest mingw  # under Xvfb too: the icon and error-box tests need a display

if [ -f fuzz/CMakeLists.txt ]; then
  stage "fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-20}"
fi

echo
echo "ctest: $passed passed, $failed failed"
