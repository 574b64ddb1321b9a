#!/usr/bin/env python3
"""Writes real-scan.jsonl and pool-numbers.json from the recorded replies here.

real-scan.jsonl is a cassette for poolsift-scan --replay whose bodies are the
real GeckoTerminal and GoPlus replies of this folder. Only what ties a reply to
another network, or to the request the scan makes, is rewritten; README.md
lists every rewrite. The edits are made on the text of each file, so all the
rest of a body stays byte for byte as recorded.

pool-numbers.json holds, for every pool of every pool list here, the doubles
that the three numeric texts the scan reads (reserve_in_usd, volume_usd.h24,
base_token_price_usd) must convert to, as the bits of the IEEE double written
as an integer. Python's float() rounds correctly and is independent of the
library, so it serves as the reference.

Standard library only; the output depends on nothing but the files here.

    python3 tests/poolsift/data/real/make_real_scan.py
"""
import json
import struct
from pathlib import Path
from urllib.parse import urlencode

HERE = Path(__file__).resolve().parent
GT = "https://api.geckoterminal.com/api/v2"
GOPLUS = "https://api.gopluslabs.io/api/v1/token_security/56"
# 2025-08-30T07:05:00+00:00: inside the hour whose 168 predecessors all have a
# row in sn_ohlcv_hour.json (its missing hour, 07:00, is the hour in progress).
RECORDED_AT = 1756537500.0
JSON_HEADERS = [["Content-Type", "application/json; charset=utf-8"]]
CANDLE_PARAMS = {"aggregate": 1, "limit": 200, "currency": "usd", "token": "base",
                 "include_empty_intervals": "true"}

WETH = "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"
PEPE2 = "0xfb66321d7c674995dfcc2cb67a30bc978dc862ad"   # PEPE2.0, base of a pool in gt_eth_top_pools
SHIB2 = "0xdfef6416ea3e6ce587ed42aa7cb2e586362cbbfa"   # Shib2.0, likewise
WETH_USDC_POOL = "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"  # WETH / USDC 0.05 %

POOL_LISTS = ["gt_eth_top_pools.json", "gt_eth_weth_top_pools.json", "gt_all_new_pools.json",
              "sn_solana_new_pools_a.json", "sn_solana_new_pools_b.json", "bb_bsc_token_pools.json"]


def text(name):
    return (HERE / name).read_text(encoding="utf-8")


def replace_exactly(body, old, new, count):
    found = body.count(old)
    if found != count:
        raise SystemExit(f"expected {count} of {old!r}, found {found}")
    return body.replace(old, new)


def pancakeswap_dex_ids(body):
    """Uniswap v2 and v3 pools of Ethereum become the PancakeSwap v2 and v3 pools of BSC."""
    pools = json.loads(body)["data"]
    for old, new in (("uniswap_v2", "pancakeswap_v2"), ("uniswap_v3", "pancakeswap-v3")):
        n = sum(1 for p in pools if p["relationships"]["dex"]["data"]["id"] == old)
        body = replace_exactly(body, f'"id": "{old}"', f'"id": "{new}"', n)
    return body


def main():
    top_pools = text("gt_eth_top_pools.json")
    weth_entry = next(e for e in json.loads(top_pools)["included"] if e["id"] == "eth_" + WETH)

    # The top WETH pools were requested without include=base_token: the page gets
    # the WETH token entry of gt_eth_top_pools.json as its included list.
    weth_pools = pancakeswap_dex_ids(text("gt_eth_weth_top_pools.json")).rstrip("\n")
    if not weth_pools.endswith("]\n}"):
        raise SystemExit("gt_eth_weth_top_pools.json: unexpected end")
    weth_pools = weth_pools[:-2] + ',\n  "included": [' + json.dumps(weth_entry) + "]\n}\n"

    pages = [("trending_pools", 1, pancakeswap_dex_ids(top_pools)),
             ("trending_pools", 2, text("gt_all_new_pools.json")),
             ("pools", 1, weth_pools),
             ("pools", 2, text("sn_solana_new_pools_a.json"))]

    # WETH on Ethereum: GoPlus leaves out cannot_sell_all; without the flag no
    # token passes, so this one record gets it, reading "0" like its other flags.
    weth_security = replace_exactly(text("goplus_weth_eth.json"), '      "cannot_buy": "0",\n',
                                    '      "cannot_buy": "0",\n      "cannot_sell_all": "0",\n', 1)
    # TNK's reply keyed by PEPE2.0's address; the RUGSURVIVE record (saved
    # without its envelope) in GoPlus's reply envelope, keyed by Shib2.0's.
    pepe_security = replace_exactly(text("goplus_tnk_bsc.json"),
                                    '"0xf29ac0cc7611155595c40890c3b6b3fbf85b5f1c"', f'"{PEPE2}"', 1)
    shib_security = ('{"code":1,"message":"OK","result":{"' + SHIB2 + '":' +
                     text("bb_goplus_record_bsc.json").rstrip("\n") + "}}")

    lines = [{"cassette": "poolsift", "version": 1, "recorded_at": RECORDED_AT}]

    def exchange(url, params, body):
        lines.append({"url": url + "?" + urlencode(params), "status": 200, "headers": JSON_HEADERS,
                      "body": body})

    for endpoint, page, body in pages:
        exchange(GT + "/networks/bsc/" + endpoint, {"include": "base_token", "page": page}, body)
    exchange(GOPLUS, {"contract_addresses": WETH}, weth_security)
    exchange(GT + "/networks/bsc/pools/" + WETH_USDC_POOL + "/ohlcv/hour", CANDLE_PARAMS,
             text("sn_ohlcv_hour.json"))
    exchange(GOPLUS, {"contract_addresses": PEPE2}, pepe_security)
    exchange(GOPLUS, {"contract_addresses": SHIB2}, shib_security)

    with open(HERE / "real-scan.jsonl", "w", encoding="utf-8", newline="\n") as f:
        for line in lines:
            f.write(json.dumps(line, separators=(",", ":"), ensure_ascii=False) + "\n")

    def bits(s):
        return struct.unpack("<q", struct.pack("<d", float(s)))[0]

    numbers = {}
    for name in POOL_LISTS:
        reply = json.loads(text(name))
        pools = reply["data"] if isinstance(reply, dict) else reply
        numbers[name] = [{"id": p["id"],
                          "reserve_in_usd": bits(p["attributes"]["reserve_in_usd"]),
                          "volume_usd.h24": bits(p["attributes"]["volume_usd"]["h24"]),
                          "base_token_price_usd": bits(p["attributes"]["base_token_price_usd"])}
                         for p in pools]
    with open(HERE / "pool-numbers.json", "w", encoding="utf-8", newline="\n") as f:
        json.dump(numbers, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
