#!/usr/bin/env bash
# Set-up, then every test: the release build with all tests (GUI ones under Xvfb),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build of the threaded parts, the Windows cross-build with its tests under Wine,
# and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
export SUITE_WERROR=${SUITE_WERROR:-ON}
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

stage() { echo; echo "=== $* ==="; }

for preset in default asan tsan; do
  stage "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  xvfb-run -a -s "-screen 0 1600x1200x24" ctest --preset "$preset"
done

stage "mingw"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --preset mingw  # the icon and error-box tests need a display

if [ -f fuzz/CMakeLists.txt ]; then
  stage "fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-20}"
fi
