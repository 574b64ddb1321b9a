#!/usr/bin/env bash
# Set-up, build, then the main job: a scan replayed from the bundled recording.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target poolsift-scan
./build/default/bin/poolsift-scan --replay examples/sample-scan.jsonl "$@"
