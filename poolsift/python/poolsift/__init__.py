"""poolsift from Python: scans BSC PancakeSwap pools and scores their tokens.

A thin layer over the library's C interface (``poolsift.h``) with ctypes and
the standard library only::

    import poolsift
    result = poolsift.Scanner(replay="sample-scan.jsonl").scan()
    for row in result["ranked"]:
        print(row["symbol"], row["score"])

Values cross as JSON, so results are plain dicts and lists with their keys in
the library's order. Every failure is a :class:`poolsift.Error` of the kind the
library names, in the same hierarchy as its C++ interface.
"""

import collections as _collections
import json as _json
import warnings as _warnings

from . import _native
from ._errors import (AttributeError, CancelledError, CassetteError, Error, FileExistsError, HTTPError,
                      IndexError, JSONDecodeError, KeyError, OSError, OverflowError, TimeoutError, TypeError,
                      URLError, ValueError)

# The kinds named like Python's built-in exceptions (poolsift.ValueError and so
# on) stay out of a star import, which would shadow the built-ins; each is a
# subclass of its namesake, so `except ValueError` catches it all the same.
__all__ = [
    "Scanner", "Estimate", "number", "security_check", "ranges", "score", "version",
    "Error", "JSONDecodeError", "CassetteError", "URLError", "HTTPError", "CancelledError",
]


def version():
    """The library's version text, such as ``"0.1.0"``."""
    return _native.version()


__version__ = version()


def _json_arg(value):
    return _json.dumps(value, ensure_ascii=False, allow_nan=True).encode("utf-8")


Estimate = _collections.namedtuple("Estimate", ["requests_made", "requests_total", "seconds_left"])
Estimate.__doc__ = """How far a scan has come: GeckoTerminal requests sent so far and expected in all
(20 until the tokens are chosen, fewer after), and the seconds the rest takes at least
(the 6.2 s spacing and the busy waits already announced)."""


class Scanner:
    """A scanner: throttled, retrying JSON access and the scan itself.

    ``progress``: called with each progress message (a str) on the scanning
    thread; an exception it raises ends the operation with that exception.
    ``replay``: a cassette to replay offline in virtual time, or None for a
    live scan. ``record``: record a live scan to this file. ``ca_file``: a PEM
    bundle to trust instead of the system store. One scanner serves one thread
    at a time; :meth:`cancel` may come from any thread.

    A replay whose last line is cut short (a recording that ended while it was
    written) ends before that line; the scanner says so with a
    :class:`UserWarning` naming the file and line.
    """

    def __init__(self, progress=None, replay=None, record=None, ca_file=None):
        self._handle = None
        self._raised = None
        self._progress = progress
        self._callback = _native.PROGRESS(self._on_progress) if progress is not None else None
        self._handle = _native.scanner_new(self._callback, replay, record, ca_file)
        warning = _native.replay_warning(self._handle)
        if warning is not None:
            _warnings.warn(warning, stacklevel=2)

    def _on_progress(self, _user, message):
        try:
            self._progress(message.decode("utf-8"))
            return 0
        except BaseException as exc:  # noqa: B902 - handed back to the caller of scan or get
            self._raised = exc
            return 1

    def _call(self, call, *args):
        if self._handle is None:
            raise ValueError("scanner is closed")
        self._raised = None
        try:
            return call(self._handle, *args)
        except CancelledError:
            raised, self._raised = self._raised, None
            if raised is not None:
                raise raised from None
            raise

    def scan_json(self):
        """Runs one scan; the result as the JSON text ``poolsift-scan --json`` prints."""
        return self._call(_native.scan)

    def scan(self):
        """Runs one scan (about two minutes live): ``{"ranked": [...], "examined": n, "skipped": n}``."""
        return _json.loads(self.scan_json())

    def get(self, url, params=None):
        """Fetches ``url`` with the query ``params`` (a dict of str and int) and returns the parsed reply.

        GeckoTerminal requests are spaced 6.2 s apart and busy replies retried,
        as during a scan; a final status outside 200..299 raises HTTPError.
        """
        params_json = None if params is None else _json_arg(params)
        return _json.loads(self._call(_native.get, url.encode("utf-8"), params_json))

    def estimate(self):
        """The :class:`Estimate` of the scan under way, from any thread; inside ``progress``
        it drives a progress bar::

            def progress(message):
                made, total, left = scanner.estimate()
                print(f"[{made}/{total}] about {left:.0f} s left: {message}")

        After a scan, its final counts and 0 seconds; zeros before the first."""
        if self._handle is None:
            raise ValueError("scanner is closed")
        return Estimate(*_native.estimate(self._handle))

    def cancel(self):
        """Stops the scan or get under way on another thread: it raises CancelledError at once,
        also in the middle of a request. With nothing under way it does nothing, so a cancel
        that comes just before a scan starts is lost; a ``progress`` that raises has no such race."""
        if self._handle is not None:
            _native.cancel(self._handle)

    def close(self):
        """Frees the scanner; no other thread may still use it."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle is not None and _native is not None:  # the module may be gone at interpreter exit
            _native.scanner_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


def number(value):
    """A finite, non-negative float from a JSON-like value (number, bool or text such as "1_000")."""
    return _native.number(_json_arg(value))


def security_check(record):
    """(buy tax %, sell tax %) of a GoPlus token record that passes; ValueError when refused."""
    return _native.security_check(_json_arg(record))


def ranges(candles, now):
    """Price ranges of hourly candles ``[[t, o, h, l, c, v], ...]`` at time ``now`` (seconds):
    ``{"lo24", "hi24", "lo7", "hi7", "end"}``."""
    return _json.loads(_native.ranges(_json_arg(candles), float(now)))


def score(liquidity, volume, buys, sells, buy_tax, sell_tax, price, low, high):
    """The candidate's score: an int when every capped term takes its cap, else a float."""
    args = [float(a) for a in (liquidity, volume, buys, sells, buy_tax, sell_tax, price, low, high)]
    return _json.loads(_native.score(args))
