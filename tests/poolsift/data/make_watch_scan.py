#!/usr/bin/env python3
"""Writes tests/poolsift/data/watch-scan.jsonl: a watch of two rounds, as
`poolsift-scan --watch 15 --record` would leave it.

Round 1 is examples/sample-scan.jsonl as it is. Round 2 asks the same things and
finds, against round 1's five best:
  - WAVE's deepest pool down to 3.2M USD: QUILL (3.3M, also 100) moves ahead;
  - MOSS's pool up to 1.95M USD: its score goes up by a point, its place stays;
  - FERN now a honeypot: it drops out, no candles asked, and the sixth best comes in.
Replayed with --watch 15, round 2 runs a quarter of an hour after round 1 in
virtual time, inside the hour the candles end in.

    python3 tests/poolsift/data/make_watch_scan.py [OUTPUT]
"""
import copy
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SAMPLE = HERE.parents[2] / "examples" / "sample-scan.jsonl"

# symbol -> {old reserve_in_usd of the pool: new one}
RESERVES = {"WAVE": {"9812345.6789": "3200000.0000", "4101234.5000": "2000000.0000"},
            "MOSS": {"1853412.7700": "1950000.0000"}}
HONEYPOT = "FERN"


def dump(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def round_two(exchanges):
    symbols, pools = {}, {}
    for line in exchanges:
        body = json.loads(line["body"])
        for entry in body.get("included", []) if isinstance(body, dict) else []:
            symbols[entry["id"]] = entry["attributes"]["symbol"]
    out = []
    for line in exchanges:
        line = copy.deepcopy(line)
        body = json.loads(line["body"])
        if "/networks/bsc/trending_pools" in line["url"] or "/networks/bsc/pools?" in line["url"]:
            for pool in body.get("data", []):
                symbol = symbols[pool["relationships"]["base_token"]["data"]["id"]]
                a = pool["attributes"]
                pools[a["address"]] = symbol
                a["reserve_in_usd"] = RESERVES.get(symbol, {}).get(a["reserve_in_usd"], a["reserve_in_usd"])
        elif "token_security" in line["url"]:
            for record in body["result"].values():
                if record.get("token_symbol") == HONEYPOT:
                    record.update(is_honeypot="1", cannot_sell_all="1", sell_tax="1")
        elif "/ohlcv/hour" in line["url"]:
            pool = line["url"].split("/pools/")[1].split("/")[0]
            if pools.get(pool) == HONEYPOT:
                continue  # a honeypot's candles are never asked for
        line["body"] = dump(body)
        out.append(line)
    return out


def main():
    out_path = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "watch-scan.jsonl"
    lines = SAMPLE.read_text(encoding="utf-8").splitlines()
    header, exchanges = lines[0], [json.loads(line) for line in lines[1:]]
    text = [header] + [dump(e) for e in exchanges] + [dump(e) for e in round_two(exchanges)]
    out_path.write_text("\n".join(text) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
