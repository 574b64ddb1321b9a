#!/usr/bin/env python3
"""Writes examples/sample-scan.jsonl: a recorded scan for poolsift-scan --replay.

The replies are synthetic but shaped like the real ones: GeckoTerminal pool
lists of 20 pools with their base tokens in `included`, GoPlus token-security
records and GeckoTerminal hourly candles. Fixed seed and fixed recording time,
so running it again gives the same file byte for byte.

    python3 examples/make_sample_scan.py [OUTPUT]
"""
import json
import random
import sys
from pathlib import Path
from urllib.parse import urlencode

GT = "https://api.geckoterminal.com/api/v2"
GOPLUS = "https://api.gopluslabs.io/api/v1/token_security/56"
HOUR = 3600
HOUR_START = 1766401200            # 2025-12-22T11:00:00+00:00
RECORDED_AT = HOUR_START + 612.345678  # the scan's virtual time stays inside this hour
DAY = 86400

rng = random.Random(20251222)
JSON_HEADERS = [["Content-Type", "application/json; charset=utf-8"]]


def hex_address():
    return "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(40))


def checksum_looking(addr):
    return "0x" + "".join(c.upper() if c.isalpha() and rng.random() < 0.5 else c for c in addr[2:])


def decimal_text(x, digits=9):
    return f"{x:.{digits}f}"


def iso_z(t):
    import datetime
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Token:
    def __init__(self, symbol, name, price, security="clean", candles="low", **security_overrides):
        self.symbol = symbol
        self.name = name
        self.address = checksum_looking(hex_address())
        self.id = "bsc_" + self.address.lower()
        self.price = price
        self.security = security          # clean | honeypot | missing
        self.security_overrides = security_overrides
        self.candles = candles            # low | high (price position in the week) | gap

    def included(self):
        return {"id": self.id, "type": "token",
                "attributes": {"address": self.address, "name": self.name, "symbol": self.symbol,
                               "image_url": "missing.png", "coingecko_coin_id": None,
                               "decimals": 18}}


def pool(token, dex, liquidity, volume, buys, sells, age_days, created=True, quote="WBNB"):
    address = hex_address()
    created_at = iso_z(RECORDED_AT - age_days * DAY - rng.randint(0, 3000)) if created else None
    tx = lambda n: {"buys": n[0], "sells": n[1], "buyers": max(1, n[0] * 2 // 3),
                    "sellers": max(1, n[1] * 2 // 3)}
    frac = lambda k: (max(0, buys // k), max(0, sells // k))
    volume_h = lambda k: decimal_text(volume / k * rng.uniform(0.7, 1.3), 9)
    attributes = {
        "base_token_price_usd": decimal_text(token.price, 15),
        "base_token_price_native_currency": decimal_text(token.price / 612.34, 15),
        "quote_token_price_usd": "612.340000000000000",
        "quote_token_price_native_currency": "1.0",
        "base_token_price_quote_token": decimal_text(token.price / 612.34, 12),
        "quote_token_price_base_token": decimal_text(612.34 / token.price, 6),
        "address": address,
        "name": f"{token.symbol} / {quote}",
        "pool_created_at": created_at,
        "fdv_usd": decimal_text(token.price * rng.uniform(1e7, 1e9), 6),
        "market_cap_usd": None,
        "price_change_percentage": {k: f"{rng.uniform(-9, 9):.3f}" for k in ("m5", "h1", "h6", "h24")},
        "transactions": {"m5": tx(frac(288)), "m15": tx(frac(96)), "m30": tx(frac(48)),
                         "h1": tx(frac(24)), "h24": tx((buys, sells))},
        "volume_usd": {"m5": volume_h(288), "h1": volume_h(24), "h6": volume_h(4),
                       "h24": decimal_text(volume, 9)},
        "reserve_in_usd": decimal_text(liquidity, 4),
    }
    return {"id": "bsc_" + address, "type": "pool", "attributes": attributes,
            "relationships": {"base_token": {"data": {"id": token.id, "type": "token"}},
                              "quote_token": {"data": {"id": "bsc_0xbb4cdb9cbd36b01bd1cbaebf2de08d9173bc095c",
                                                       "type": "token"}},
                              "dex": {"data": {"id": dex, "type": "dex"}}}}


def security_record(token):
    r = {"anti_whale_modifiable": "0", "buy_tax": "0", "can_take_back_ownership": "0",
         "cannot_buy": "0", "cannot_sell_all": "0",
         "creator_address": hex_address(), "creator_balance": f"{rng.uniform(0, 1e6):.6f}",
         "creator_percent": f"{rng.uniform(0, 0.05):.6f}",
         "dex": [{"liquidity_type": "UniV2", "name": "PancakeV2",
                  "liquidity": f"{rng.uniform(1e5, 1e7):.8f}", "pair": hex_address()}],
         "external_call": "0", "hidden_owner": "0",
         "holder_count": str(rng.randint(2000, 90000)),
         "holders": [{"address": hex_address(), "tag": "", "is_contract": 0,
                      "balance": f"{rng.uniform(1e5, 1e8):.6f}", "percent": f"{rng.uniform(0, .1):.6f}",
                      "is_locked": 0} for _ in range(3)],
         "honeypot_with_same_creator": "0", "is_anti_whale": "0", "is_blacklisted": "0",
         "is_honeypot": "0", "is_in_dex": "1", "is_mintable": "0", "is_open_source": "1",
         "is_proxy": "0", "is_whitelisted": "0",
         "lp_holder_count": str(rng.randint(3, 400)), "lp_total_supply": f"{rng.uniform(1e3, 1e6):.12f}",
         "owner_address": "0x0000000000000000000000000000000000000000",
         "owner_balance": "0", "owner_change_balance": "0", "owner_percent": "0.000000",
         "personal_slippage_modifiable": "0", "selfdestruct": "0", "sell_tax": "0",
         "slippage_modifiable": "0", "token_name": token.name, "token_symbol": token.symbol,
         "total_supply": f"{rng.uniform(1e7, 1e10):.0f}", "trading_cooldown": "0",
         "transfer_pausable": "0"}
    if token.security == "honeypot":
        r.update(is_honeypot="1", cannot_sell_all="1", sell_tax="1")
    r.update(token.security_overrides)
    return r


def candles(token):
    """200 hourly rows, newest first: the hour in progress, then 199 complete ones."""
    if token.candles == "low":      # the price sits in the lower part of the week's range
        lo, hi = token.price * 0.94, token.price * 1.22
    else:                           # near the top of it
        lo, hi = token.price * 0.78, token.price * 1.04
    rows = []
    level = (lo + hi) / 2
    period = range(HOUR_START - 168 * HOUR, HOUR_START)
    forced_low = HOUR_START - rng.randint(2, 160) * HOUR
    forced_high = HOUR_START - rng.randint(2, 160) * HOUR
    while forced_high == forced_low:
        forced_high = HOUR_START - rng.randint(2, 160) * HOUR
    for k in range(200):
        ts = HOUR_START - k * HOUR
        if token.candles == "gap" and ts == HOUR_START - 50 * HOUR:
            continue
        o = level
        c = min(hi * 0.995, max(lo * 1.005, level * rng.uniform(0.985, 1.015)))
        h = min(hi, max(o, c) * rng.uniform(1.0, 1.006))
        l = max(lo, min(o, c) * rng.uniform(0.994, 1.0))
        if ts == forced_low and ts in period:
            l = lo
        if ts == forced_high and ts in period:
            h = hi
        level = c
        rows.append([ts, round(o, 12), round(h, 12), round(l, 12), round(c, 12),
                     round(rng.uniform(800, 90000), 6)])
    return rows


def ohlcv_reply(token, pool_entry):
    return {"data": {"id": "%08x-%04x-%04x-%04x-%012x" % tuple(rng.getrandbits(b) for b in (32, 16, 16, 16, 48)),
                     "type": "ohlcv_request_response",
                     "attributes": {"ohlcv_list": candles(token)}},
            "meta": {"base": {"address": token.address.lower(), "name": token.name,
                              "symbol": token.symbol, "coingecko_coin_id": None},
                     "quote": {"address": "0xbb4cdb9cbd36b01bd1cbaebf2de08d9173bc095c",
                               "name": "Wrapped BNB", "symbol": "WBNB", "coingecko_coin_id": "wbnb"}}}


def filler(n):
    """Pools that fail one of the cheap floors, each with a token of its own."""
    out = []
    for i in range(n):
        t = Token(f"F{rng.randint(100, 999)}", f"Filler {i}", rng.uniform(0.0001, 3))
        kind = i % 5
        if kind == 0:
            p = pool(t, "pancakeswap_v2", rng.uniform(20e3, 480e3), rng.uniform(2e5, 9e5), 300, 280, 40)
        elif kind == 1:
            p = pool(t, "pancakeswap-v3-bsc", rng.uniform(6e5, 2e6), rng.uniform(1e4, 9e4), 300, 280, 90)
        elif kind == 2:
            p = pool(t, "pancakeswap_v2", rng.uniform(6e5, 2e6), rng.uniform(2e5, 9e5), 35, 400, 30)
        elif kind == 3:
            p = pool(t, "biswap", rng.uniform(6e5, 3e6), rng.uniform(2e5, 9e5), 500, 480, 200)
        else:
            p = pool(t, "thena", rng.uniform(6e5, 3e6), rng.uniform(2e5, 9e5), 500, 480, 200)
        out.append((t, p))
    return out


def page_reply(entries):
    included, seen = [], set()
    for token, _ in entries:
        if token.id not in seen:
            seen.add(token.id)
            included.append(token.included())
    return {"data": [p for _, p in entries], "included": included}


def main():
    out_path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("sample-scan.jsonl")
    T = Token
    wave = T("WAVE", "Wave Protocol", 2.318734561209)
    honey = T("HONEY", "Honey Pot Finance", 0.004218873311, security="honeypot")
    orbit = T("ORBIT", "Orbit Chain", 0.871230091877, candles="high", buy_tax="0.005", sell_tax="0.01")
    lumen = T("LUMEN", "Lumen Network", 1.90442180012, security="missing")
    taxed = T("TAXED", "Taxed Token", 0.000812230981, buy_tax="0.01", sell_tax="0.05")
    gappy = T("GAPPY", "Gappy Finance", 3.40018822711, candles="gap")
    fern = T("FERN", "Fern DAO", 0.561239987721, buy_tax="0.02", sell_tax="0.02")
    quill = T("QUILL", "Quill Swap", 12.0843370981)
    slow = T("SLOW", "Slow Loris", 0.091234412203)
    moss = T("MOSS", "Moss Labs", 0.00071230445812)
    rivet = T("RIVET", "Rivet Token", 4.12990012345)
    dune = T("DUNE", "Dune Coin", 0.33412089912)
    opal = T("OPAL", "Opal Finance", 1.07731208834)
    kite = T("KITE", "Kite Network", 0.0231230119, candles="high")
    prism = T("PRISM", "Prism Protocol", 5.66120081123)
    zest = T("ZEST", "Zest Money", 0.7777712311)
    bloom, chirp, drift, ember = (T(s, s.title(), rng.uniform(0.01, 5)) for s in ("BLOOM", "CHIRP", "DRIFT", "EMBER"))
    flash, newt, oldy = T("FLASH", "Flash Launch", 0.0912), T("NEWT", "Newt Token", 0.45), T("OLDY", "Oldy", 1.2)

    M = 1e6
    pages = {
        ("trending_pools", 1): [
            (wave, pool(wave, "pancakeswap_v2", 9.81234567891 * M, 3.12345678912 * M, 1834, 1512, 400)),
            (honey, pool(honey, "pancakeswap_v2", 8.2031234561 * M, 2.0345123 * M, 2210, 1190, 60)),
            (wave, pool(wave, "biswap", 12.30012345 * M, 1.9 * M, 900, 850, 380)),
            (flash, pool(flash, "pancakeswap-v3-bsc", 6.02 * M, 4.4 * M, 5100, 4900, 2)),
            (orbit, pool(orbit, "pancakeswap-v3-bsc", 7.51200345 * M, 1.56 * M, 940, 811, 250)),
            (lumen, pool(lumen, "pancakeswap_v2", 6.1012345 * M, 0.99871234 * M, 612, 590, 120)),
            (taxed, pool(taxed, "pancakeswap_v2", 5.41230987 * M, 1.20034 * M, 1500, 1420, 75)),
            (oldy, pool(oldy, "pancakeswap_v2", 5.0123 * M, 0.91 * M, 700, 680, 0, created=False)),
        ] + filler(12),
        ("trending_pools", 2): [
            (gappy, pool(gappy, "pancakeswap-v3-bsc", 4.9120034 * M, 1.77 * M, 1200, 980, 33)),
            (fern, pool(fern, "pancakeswap_v2", 4.2034120 * M, 0.87123 * M, 610, 455, 58)),
            (quill, pool(quill, "pancakeswap_v2", 2.9123400 * M, 1.0345 * M, 720, 690, 140)),
            (slow, pool(slow, "pancakeswap_v2", 2.6012345 * M, 0.14023456 * M, 460, 430, 300)),
            (moss, pool(moss, "thena", 2.2045123 * M, 0.95 * M, 800, 760, 210)),
            (moss, pool(moss, "pancakeswap_v2", 1.85341277 * M, 0.8123412 * M, 640, 598, 210)),
            (newt, pool(newt, "pancakeswap_v2", 1.5 * M, 0.6 * M, 500, 480, 3)),
        ] + filler(13),
        ("pools", 1): [
            (rivet, pool(rivet, "pancakeswap-v3-bsc", 1.6129032 * M, 0.7789123 * M, 455, 402, 510)),
            (dune, pool(dune, "pancakeswap_v2", 1.4012345 * M, 0.812 * M, 120, 95, 95)),
            (wave, pool(wave, "pancakeswap-v3-bsc", 4.1012345 * M, 0.98 * M, 800, 790, 190)),
            (opal, pool(opal, "pancakeswap_v2", 1.2623455 * M, 0.9712345 * M, 1022, 999, 66)),
            (kite, pool(kite, "pancakeswap_v2", 1.1012345 * M, 1.1 * M, 888, 801, 120)),
            (orbit, pool(orbit, "apeswap", 3.0123 * M, 0.5 * M, 300, 280, 400)),
        ] + filler(14),
        ("pools", 2): [
            (quill, pool(quill, "pancakeswap-v3-bsc", 3.3001234 * M, 1.9012345 * M, 1330, 1201, 95)),
            (prism, pool(prism, "pancakeswap_v2", 0.9801234 * M, 0.812345 * M, 600, 577, 400)),
            (zest, pool(zest, "pancakeswap_v2", 0.9200123 * M, 0.77123 * M, 410, 405, 44)),
            (bloom, pool(bloom, "pancakeswap_v2", 0.8012345 * M, 0.4 * M, 300, 210, 80)),
            (chirp, pool(chirp, "pancakeswap-v3-bsc", 0.7012345 * M, 0.3 * M, 200, 190, 80)),
            (drift, pool(drift, "pancakeswap_v2", 0.6012345 * M, 0.2 * M, 150, 120, 80)),
            (ember, pool(ember, "pancakeswap_v2", 0.5512345 * M, 0.15 * M, 90, 80, 80)),
            (moss, pool(moss, "pancakeswap-v3-bsc", 1.7012345 * M, 0.5 * M, 300, 290, 200)),
        ] + filler(12),
    }
    evaluated = [wave, honey, orbit, lumen, taxed, gappy, fern, quill, slow, moss, rivet, dune, opal,
                 kite, prism, zest]
    best_pool = {}
    for entries in pages.values():
        for token, p in entries:
            a = p["attributes"]
            if p["relationships"]["dex"]["data"]["id"].lower() not in (
                    "pancakeswap-v2", "pancakeswap-v3", "pancakeswap", "pancakeswap_v2", "pancakeswap-v3-bsc"):
                continue
            if a["pool_created_at"] is None:
                continue
            liq = float(a["reserve_in_usd"])
            if token not in best_pool or liq > best_pool[token][0]:
                best_pool[token] = (liq, a["address"])

    lines = [{"cassette": "poolsift", "version": 1, "recorded_at": RECORDED_AT}]

    def exchange(url, params, body, status=200, headers=JSON_HEADERS):
        lines.append({"url": url + "?" + urlencode(params), "status": status, "headers": headers,
                      "body": json.dumps(body, separators=(",", ":"), ensure_ascii=False)})

    for endpoint, page in (("trending_pools", 1), ("trending_pools", 2), ("pools", 1), ("pools", 2)):
        entries = pages[(endpoint, page)]
        head, tail = entries[:1], entries[1:]
        rng.shuffle(tail)
        params = {"include": "base_token", "page": page}
        if (endpoint, page) == ("pools", 1):
            exchange(GT + "/networks/bsc/" + endpoint, params,
                     {"errors": [{"status": "429", "title": "Rate Limit Exceeded"}]}, status=429,
                     headers=[["Retry-After", "20"], ["Content-Type", "application/json"]])
        exchange(GT + "/networks/bsc/" + endpoint, params, page_reply(head + tail))

    candle_params = {"aggregate": 1, "limit": 200, "currency": "usd", "token": "base",
                     "include_empty_intervals": "true"}
    for token in evaluated:
        address = token.address.lower()
        result = {} if token.security == "missing" else {address: security_record(token)}
        exchange(GOPLUS, {"contract_addresses": address}, {"code": 1, "message": "OK", "result": result})
        if token.security != "clean":
            continue
        tax = max(float(token.security_overrides.get("buy_tax", 0)), float(token.security_overrides.get("sell_tax", 0)))
        if tax > 0.02:
            continue
        pool_address = best_pool[token][1]
        exchange(GT + "/networks/bsc/pools/" + pool_address + "/ohlcv/hour", candle_params,
                 ohlcv_reply(token, pool_address))

    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        for line in lines:
            f.write(json.dumps(line, separators=(",", ":"), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
