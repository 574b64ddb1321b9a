"""``python3 -m poolsift`` (installed from the wheel also as the command
``poolsift``): one scan, as the poolsift-scan command makes it.

Progress on stderr, the five best on stdout (a table, or with --json the one
line poolsift-scan --json prints). Exit status: 0 done, 1 the scan ended with
an error, 2 usage error or a recording that cannot be read.
"""

import argparse
import math
import os
import sys
import warnings

import poolsift


def _money(x):
    if x >= 1e9:
        return f"${x / 1e9:.2f}B"
    if x >= 1e6:
        return f"${x / 1e6:.2f}M"
    if x >= 1e3:
        return f"${x / 1e3:.1f}k"
    return f"${x:.0f}"


def _real(row, key):
    value = row.get(key)
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else math.nan


def _text(value):
    if isinstance(value, str):
        return value
    return poolsift._json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _table(result, out):
    head = ["#", "symbol", "score", "liquidity", "volume 24h", "buys/sells", "tax buy/sell", "24 h range",
            "7 d range", "dex", "source"]
    cells = []
    for rank, row in enumerate(result["ranked"], 1):
        at = lambda key: _text(row[key]) if key in row else ""  # noqa: E731
        cells.append([str(rank), at("symbol"), at("score"), _money(_real(row, "liquidity")),
                      _money(_real(row, "volume")), f"{at('buys')}/{at('sells')}",
                      f"{_real(row, 'buy_tax'):.1f}/{_real(row, 'sell_tax'):.1f} %",
                      f"{_real(row, 'low24'):.4g} - {_real(row, 'high24'):.4g}",
                      f"{_real(row, 'low7'):.4g} - {_real(row, 'high7'):.4g}", at("dex"), at("source_url")])
    widths = [max([len(head[c])] + [len(r[c]) for r in cells]) for c in range(len(head))]
    if cells:
        for r in [head] + cells:
            out.write("  ".join(cell.ljust(widths[c]) for c, cell in enumerate(r[:-1])) + "  " + r[-1] + "\n")
        out.write("\n")
    else:
        out.write("No token passed all checks.\n")
    passed = result["examined"] - result["skipped"]
    line = f"examined {result['examined']}, skipped {result['skipped']}, passed {passed}"
    if passed > len(result["ranked"]):
        line += f" (the best {len(result['ranked'])} shown)"
    out.write(line + "\n")


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: {message}\n")


def _program_name():
    """How the user called it: ``poolsift`` through the wheel's command, else ``python3 -m poolsift``."""
    called = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "python3 -m poolsift" if called in ("", "__main__.py", "-m", "-c") else called


def main(argv=None):
    parser = _Parser(prog=_program_name(),
                     description="Scans BSC PancakeSwap pools and prints the five best candidates.")
    parser.add_argument("--json", action="store_true",
                        help='print one JSON line {"ranked":[...],"examined":N,"skipped":N}')
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--replay", metavar="FILE", help="replay a recorded scan (offline, in virtual time)")
    source.add_argument("--record", metavar="FILE", help="scan live and record every exchange to FILE")
    parser.add_argument("--version", action="version", version=f"poolsift {poolsift.version()}")
    args = parser.parse_args(argv)

    def progress(message):
        sys.stderr.write(message + "\n")
        sys.stderr.flush()

    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scanner = poolsift.Scanner(progress=progress, replay=args.replay, record=args.record)
    except poolsift.Error as error:
        sys.stderr.write(f"{parser.prog}: {error.kind}: {error}\n")
        return 2
    for warning in caught:  # a replay's cut last line, once, in the command's own form
        sys.stderr.write(f"{parser.prog}: warning: {warning.message}\n")
    try:
        with scanner:
            text = scanner.scan_json()
    except poolsift.Error as error:
        sys.stderr.write(f"{error.kind}: {error}\n")
        return 1
    except KeyboardInterrupt:
        return 130
    if args.json:
        sys.stdout.write(text + "\n")
    else:
        _table(poolsift._json.loads(text), sys.stdout)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
