#!/usr/bin/env bash
# Runs json_bench's parse benchmarks interleaved and prints parse_json's time
# over RapidJSON's DOM parse of the same bytes (medians of 15 runs).
#   bench/json_ratio.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
build=${1:-build/default}
"$build/bin/json_bench" --benchmark_filter='pools|candles' --benchmark_min_time=0.2 \
  --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
for reply in ("pools", "candles"):
    ours, peer = runs[f"BM_{reply}_parse_json"], runs[f"BM_{reply}_rapidjson_dom"]
    print(f"{reply:8s} parse_json {ours/1000:8.1f} us   RapidJSON DOM {peer/1000:8.1f} us   ratio {ours/peer:.2f}")
'
