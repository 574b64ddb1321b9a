"""The Python module over the C interface: a replay, progress, errors, cancel,
the stateless operations, and the module as installed under a prefix."""

import json
import os
import re
import subprocess
import sys
import builtins
import tempfile
import threading
import traceback
import unittest

import poolsift

SAMPLE = os.environ["POOLSIFT_SAMPLE_SCAN"]
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(SAMPLE)))  # the repository's top folder
DATA = os.environ["POOLSIFT_DATA"]
GOPLUS = "https://api.gopluslabs.io/api/v1/token_security/56"


def expected_text():
    with open(os.path.join(DATA, "sample-scan.expected.json"), encoding="utf-8") as f:
        return f.read().rstrip("\n")


class Replay(unittest.TestCase):
    # The recordings table (tests/poolsift/recordings) replays the sample and the
    # other recordings through scan_json and the command; here, scan()'s value.
    def test_sample_gives_the_expected_result(self):
        result = poolsift.Scanner(replay=SAMPLE).scan()
        self.assertEqual(result, json.loads(expected_text()))
        self.assertEqual(list(result), ["ranked", "examined", "skipped"])
        self.assertEqual(list(result["ranked"][0])[:3], ["symbol", "address", "pool"])

    def test_progress_messages_arrive_in_order(self):
        messages = []
        poolsift.Scanner(progress=messages.append, replay=SAMPLE).scan()
        pages = [f"دریافت استخرها: {e} / {p}" for e in ("trending_pools", "pools") for p in (1, 2)]
        busy = "سرویس داده مشغول است؛ تلاش مجدد پس از 20 ثانیه"  # the sample's one busy reply
        self.assertEqual(messages[:5], pages[:3] + [busy] + pages[3:])
        checks = [m for m in messages if m.startswith("بررسی امنیت و تاریخچه ")]
        self.assertEqual([re.search(r"\d+/16", m).group() for m in checks], [f"{i}/16" for i in range(1, 17)])
        self.assertEqual(len(messages), 25)

    def test_progress_can_read_the_estimate(self):
        seen = []
        scanner = poolsift.Scanner(progress=lambda message: seen.append(scanner.estimate()), replay=SAMPLE)
        self.assertEqual(scanner.estimate(), (0, 0, 0.0))
        scanner.scan()
        # 20 requests ahead at first, 19 spacings of 6.2 s; the busy reply adds its 20 s.
        self.assertEqual(seen[0][:2], (0, 20))
        self.assertAlmostEqual(seen[0].seconds_left, 19 * 6.2)
        self.assertAlmostEqual(seen[3].seconds_left, 20 + 17 * 6.2)
        self.assertEqual(scanner.estimate(), poolsift.Estimate(17, 17, 0.0))

    def test_a_progress_that_raises_ends_the_scan_with_that_exception(self):
        class Stop(Exception):
            pass

        def progress(message):
            raise Stop(message)

        with self.assertRaises(Stop) as caught:
            poolsift.Scanner(progress=progress, replay=SAMPLE).scan()
        self.assertIn("trending_pools / 1", str(caught.exception))

    def test_command_line(self):
        # --json and the exit statuses of replays: the recordings table.
        table = subprocess.run([sys.executable, "-m", "poolsift", "--replay", SAMPLE],
                               capture_output=True, text=True, encoding="utf-8")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertRegex(table.stdout, r"examined 16, skipped \d+, passed \d+")
        run = subprocess.run([sys.executable, "-m", "poolsift", "--bogus"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)


class Errors(unittest.TestCase):
    def test_hierarchy(self):
        cases = [
            (poolsift.ValueError, (poolsift.Error, ValueError)),
            (poolsift.JSONDecodeError, (poolsift.ValueError, ValueError)),
            (poolsift.CassetteError, (poolsift.ValueError,)),
            (poolsift.TypeError, (poolsift.Error, TypeError)),
            (poolsift.KeyError, (poolsift.Error, KeyError)),
            (poolsift.IndexError, (poolsift.Error, IndexError)),
            (poolsift.AttributeError, (poolsift.Error, AttributeError)),
            (poolsift.OverflowError, (poolsift.Error, OverflowError)),
            (poolsift.OSError, (poolsift.Error, OSError)),
            (poolsift.TimeoutError, (poolsift.OSError, TimeoutError)),
            (poolsift.URLError, (poolsift.OSError, OSError)),
            (poolsift.FileExistsError, (poolsift.OSError, FileExistsError)),
            (poolsift.HTTPError, (poolsift.URLError, poolsift.OSError, OSError)),
            (poolsift.CancelledError, (poolsift.Error,)),
        ]
        for kind, bases in cases:
            for base in bases:
                self.assertTrue(issubclass(kind, base), f"{kind.__name__} is a {base.__name__}")
        self.assertFalse(issubclass(poolsift.CancelledError, (ValueError, OSError)))

    def test_each_kind_from_the_library(self):
        scanner = poolsift.Scanner(replay=os.path.join(DATA, "http-errors.jsonl"))
        cases = [
            (lambda: scanner.get(GOPLUS, {"contract_addresses": "0xdead"}), poolsift.HTTPError, "HTTP Error 404"),
            (lambda: scanner.get(GOPLUS, {"contract_addresses": "0xslow"}), poolsift.TimeoutError, "timed out"),
            (lambda: scanner.get(GOPLUS, {"contract_addresses": "0xreset"}), poolsift.OSError, "reset"),
            (lambda: scanner.get(GOPLUS, {"contract_addresses": "0xtext"}), poolsift.JSONDecodeError, ""),
            (lambda: scanner.get(GOPLUS, {"contract_addresses": "0xnone"}), poolsift.URLError, "0xnone"),
            (lambda: scanner.get(GOPLUS, [1]), poolsift.TypeError, "JSON object"),
            (lambda: poolsift.Scanner(replay=os.path.join(DATA, "not-a-cassette.jsonl")), poolsift.CassetteError, ""),
            (lambda: poolsift.Scanner(replay=SAMPLE, record="x.jsonl"), poolsift.ValueError, "exclude"),
            (lambda: poolsift.number("-1"), poolsift.ValueError, ""),
            (lambda: poolsift.number(None), poolsift.TypeError, ""),
            (lambda: poolsift.number(10 ** 400), poolsift.OverflowError, ""),
            (lambda: poolsift.security_check([]), poolsift.AttributeError, ""),
            (lambda: poolsift.ranges([[]], 1699999200.75), poolsift.IndexError, ""),
            (lambda: poolsift.ranges([{}], 1699999200.75), poolsift.KeyError, ""),
        ]
        for call, kind, text in cases:
            with self.subTest(kind=kind.__name__, text=text):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIn(text, str(caught.exception))
                self.assertEqual(type(caught.exception).__name__, caught.exception.kind)
        with self.assertRaises(poolsift.HTTPError) as caught:
            poolsift.Scanner(replay=os.path.join(DATA, "http-errors.jsonl")).get(
                GOPLUS, {"contract_addresses": "0xdead"})
        self.assertEqual(caught.exception.code, 404)
        self.assertEqual(caught.exception.headers, [("Content-Type", "application/json"), ("X-Request-Id", "r-17")])


class Cancel(unittest.TestCase):
    def test_cancel_from_another_thread(self):
        reached, resume = threading.Event(), threading.Event()
        messages = []

        def progress(message):
            messages.append(message)
            if len(messages) == 2:
                reached.set()
                resume.wait(60)

        scanner = poolsift.Scanner(progress=progress, replay=SAMPLE)
        outcome = {}

        def run():
            try:
                outcome["result"] = scanner.scan()
            except BaseException as exc:  # noqa: B902 - looked at below
                outcome["error"] = exc

        worker = threading.Thread(target=run)
        worker.start()
        self.assertTrue(reached.wait(60))
        canceller = threading.Thread(target=scanner.cancel)
        canceller.start()
        canceller.join()
        resume.set()
        worker.join(60)
        self.assertIsInstance(outcome.get("error"), poolsift.CancelledError)
        self.assertEqual(len(messages), 2)
        scanner.cancel()  # nothing under way: nothing happens
        with self.assertRaises(poolsift.URLError):  # the tape is used up, but the scan runs
            scanner.scan()


class Stateless(unittest.TestCase):
    def test_number(self):
        for value, expected in (("1_000", 1000.0), (7, 7.0), (True, 1.0), ("0.5", 0.5), (-0.0, 0.0)):
            self.assertEqual(poolsift.number(value), expected, value)

    def test_security_check(self):
        record = {"is_open_source": "1", "is_in_dex": "1", "buy_tax": "0.01", "sell_tax": "0.02"}
        record.update({flag: "0" for flag in (
            "is_honeypot", "cannot_buy", "cannot_sell_all", "is_proxy", "is_mintable", "owner_change_balance",
            "hidden_owner", "slippage_modifiable", "transfer_pausable", "is_blacklisted",
            "can_take_back_ownership", "selfdestruct", "external_call", "is_whitelisted", "is_anti_whale",
            "anti_whale_modifiable", "trading_cooldown")})
        self.assertEqual(poolsift.security_check(record), (1.0, 2.0))
        with self.assertRaises(poolsift.ValueError):
            poolsift.security_check(dict(record, sell_tax="0.03"))

    def test_ranges(self):
        hour = 1699999200
        candles = [[hour - 604800 + 3600 * k, 1.0, 2.0 + (k == 167), 1.0, 1.5, 10.0] for k in range(168)]
        result = poolsift.ranges(candles, hour + 0.75)
        self.assertEqual(list(result), ["lo24", "hi24", "lo7", "hi7", "end"])
        self.assertEqual(result, {"lo24": 1.0, "hi24": 3.0, "lo7": 1.0, "hi7": 3.0, "end": hour})
        self.assertIsInstance(result["end"], int)

    def test_score(self):
        rows = [
            ((1e6, 250e3, 100, 80, 0, 0, 1, 1, 2), 72.0, float),
            ((5e6, 1e6, 600, 500, 0.5, 1.0, 1.2, 1, 2), 100, int),
            ((2e6, 750e3, 400, 1000, 2.0, 2.0, 1, 1, 1), 87, int),
            ((225e3, 750e3, 400, 400, 0, 0, 1, 1, 2), 82.2, float),
            ((275e3, 750e3, 400, 400, 0, 0, 1, 1, 2), 82.8, float),
        ]
        for args, expected, kind in rows:
            got = poolsift.score(*args)
            self.assertEqual(got, expected, args)
            self.assertIs(type(got), kind, args)
        with self.assertRaises(TypeError):
            poolsift.score(1, 2, 3)


class ModuleFacts(unittest.TestCase):
    BUILT_IN_NAMES = ["ValueError", "TypeError", "KeyError", "IndexError", "AttributeError", "OverflowError",
                      "OSError", "TimeoutError", "FileExistsError"]

    def test_a_star_import_leaves_the_built_in_exceptions_alone(self):
        scope = {}
        exec("from poolsift import *\n"
             "try:\n"
             "    int('x')\n"
             "except ValueError:\n"
             "    caught = True\n", scope)
        self.assertTrue(scope["caught"])
        for name in self.BUILT_IN_NAMES:
            with self.subTest(name):
                self.assertNotIn(name, poolsift.__all__)
                self.assertNotIn(name, scope)
                kind = getattr(poolsift, name)  # still the package's own, beside the built-in
                self.assertIsNot(kind, getattr(builtins, name))
                self.assertTrue(issubclass(kind, (poolsift.Error, getattr(builtins, name))))
        for name in poolsift.__all__:
            with self.subTest(name):
                self.assertTrue(hasattr(poolsift, name))
                self.assertFalse(hasattr(builtins, name), f"{name} would shadow a built-in")

    def test_the_exceptions_show_as_the_package_s_own(self):
        kinds = [poolsift.Error, poolsift.CancelledError, poolsift.HTTPError, poolsift.JSONDecodeError,
                 poolsift.CassetteError, poolsift.URLError] + [getattr(poolsift, n) for n in self.BUILT_IN_NAMES]
        for kind in kinds:
            with self.subTest(kind.__name__):
                self.assertEqual(kind.__module__, "poolsift")
                self.assertEqual(repr(kind), f"<class 'poolsift.{kind.__name__}'>")
        with self.assertRaises(poolsift.Error) as caught:
            poolsift.number("-1")
        self.assertEqual(traceback.format_exception_only(type(caught.exception), caught.exception)[-1]
                         .split(":")[0], "poolsift.ValueError")

    def test_version(self):
        self.assertEqual(poolsift.__version__, poolsift.version())
        self.assertRegex(poolsift.__version__, r"^\d+\.\d+\.\d+$")

    def test_the_readme_example_runs_as_pasted(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        python_part = readme[readme.index("### From Python"):]
        example = re.search(r"```python\n(.*?)```", python_part, re.S).group(1)
        run = subprocess.run([sys.executable, "-c", example], cwd=SOURCE, capture_output=True, text=True,
                             encoding="utf-8", timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        ranked = [row["symbol"] for row in json.loads(expected_text())["ranked"]]
        self.assertEqual([line.split(" ")[0] for line in lines if line.split(" ")[0] in ranked], ranked)
        self.assertTrue(any(line.startswith("URLError ") for line in lines), run.stdout)
        self.assertEqual(lines[-2:], ["100", poolsift.__version__])


@unittest.skipUnless(os.environ.get("POOLSIFT_BUILD_DIR"), "needs the build folder to install from")
class Installed(unittest.TestCase):
    def test_module_works_from_the_install_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", os.environ["POOLSIFT_BUILD_DIR"], "--prefix", prefix,
                            "--component", "poolsift"],
                           check=True, capture_output=True)
            site = os.path.join(prefix, "lib", "python3", "dist-packages")
            env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "POOLSIFT_LIBRARY")}
            env["PYTHONPATH"] = site
            code = ("import poolsift, sys; print(poolsift.__file__); "
                    "sys.stdout.write(poolsift.Scanner(replay=sys.argv[1]).scan_json())")
            run = subprocess.run([sys.executable, "-c", code, SAMPLE], env=env, cwd=prefix,
                                 capture_output=True, text=True, encoding="utf-8")
            self.assertEqual(run.returncode, 0, run.stderr)
            where, result = run.stdout.split("\n", 1)
            self.assertTrue(where.startswith(site), where)
            self.assertEqual(result, expected_text())


if __name__ == "__main__":
    unittest.main()
