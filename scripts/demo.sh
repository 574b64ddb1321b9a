#!/usr/bin/env bash
# Set-up of the scanner's packages only, its build, then the main job: a scan
# replayed from the bundled recording.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh scanner
cmake --preset demo >/dev/null
cmake --build --preset demo --target poolsift-scan
./build/demo/bin/poolsift-scan --replay examples/sample-scan.jsonl "$@"
