"""ctypes declarations of poolsift.h and the calls that turn its statuses into exceptions."""

import ctypes
import json
import os

from . import _errors

PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p)


class _Options(ctypes.Structure):
    _fields_ = [("progress", PROGRESS), ("user", ctypes.c_void_p), ("replay_path", ctypes.c_char_p),
                ("record_path", ctypes.c_char_p), ("ca_file", ctypes.c_char_p)]


class _Error(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_void_p), ("message", ctypes.c_void_p), ("http_status", ctypes.c_int),
                ("http_headers_json", ctypes.c_void_p)]


def _library_path():
    given = os.environ.get("POOLSIFT_LIBRARY")
    if given:
        return given
    from . import _location
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _location.LIBRARY))


def _load(path):
    # A wheel puts the library's own DLLs (language.dll) beside it; Windows looks
    # for them there only in a folder that was added to the DLL search.
    if hasattr(os, "add_dll_directory"):
        global _dll_folder
        _dll_folder = os.add_dll_directory(os.path.dirname(os.path.abspath(path)))
    return ctypes.CDLL(path)


_dll_folder = None
_lib = _load(_library_path())

_status = ctypes.c_int
_text_out = ctypes.POINTER(ctypes.c_void_p)
_err = ctypes.POINTER(_Error)
_signatures = {
    "poolsift_scanner_new": (_status, [ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p), _err]),
    "poolsift_scanner_free": (None, [ctypes.c_void_p]),
    "poolsift_scan": (_status, [ctypes.c_void_p, _text_out, _err]),
    "poolsift_get": (_status, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, _text_out, _err]),
    "poolsift_cancel": (None, [ctypes.c_void_p]),
    "poolsift_estimate": (_status, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_double), _err]),
    "poolsift_replay_warning": (_status, [ctypes.c_void_p, _text_out, _err]),
    "poolsift_number": (_status, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), _err]),
    "poolsift_security_check": (_status, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double),
                                          ctypes.POINTER(ctypes.c_double), _err]),
    "poolsift_ranges": (_status, [ctypes.c_char_p, ctypes.c_double, _text_out, _err]),
    "poolsift_score": (_status, [ctypes.POINTER(ctypes.c_double), _text_out, _err]),
    "poolsift_free": (None, [ctypes.c_void_p]),
    "poolsift_error_clear": (None, [_err]),
    "poolsift_version": (ctypes.c_char_p, []),
}
for _name, (_restype, _argtypes) in _signatures.items():
    _function = getattr(_lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes


def _take_text(pointer):
    """The library's text as str; frees it."""
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer).decode("utf-8", "replace")
    finally:
        _lib.poolsift_free(pointer)


def _raise(error):
    kind = ctypes.string_at(error.kind).decode("utf-8", "replace") if error.kind else "Error"
    message = ctypes.string_at(error.message).decode("utf-8", "replace") if error.message else ""
    headers = json.loads(ctypes.string_at(error.http_headers_json)) if error.http_headers_json else []
    status = error.http_status
    _lib.poolsift_error_clear(ctypes.byref(error))
    if kind == "HTTPError":
        raise _errors.HTTPError(message, status, [tuple(pair) for pair in headers])
    if kind == "MemoryError":
        raise MemoryError(message)
    raise _errors.KINDS.get(kind, _errors.Error)(message)


def _checked(function, *args):
    """Calls a poolsift entry point whose last parameter is the error record."""
    error = _Error()
    if function(*args, ctypes.byref(error)) != 0:
        _raise(error)


def _path(path):
    """A path as the library takes it: UTF-8 on Windows, whatever Python's file
    system encoding is set to there; the file system's own bytes elsewhere."""
    if path is None:
        return None
    path = os.fspath(path)
    if os.name == "nt" and isinstance(path, str):
        return path.encode("utf-8")
    return os.fsencode(path)


def scanner_new(callback, replay, record, ca_file):
    options = _Options(callback if callback is not None else PROGRESS(), None, _path(replay), _path(record),
                       _path(ca_file))
    handle = ctypes.c_void_p()
    _checked(_lib.poolsift_scanner_new, ctypes.byref(options), ctypes.byref(handle))
    return handle


def scanner_free(handle):
    _lib.poolsift_scanner_free(handle)


def cancel(handle):
    _lib.poolsift_cancel(handle)


def estimate(handle):
    made, total, left = ctypes.c_int(), ctypes.c_int(), ctypes.c_double()
    _checked(_lib.poolsift_estimate, handle, ctypes.byref(made), ctypes.byref(total), ctypes.byref(left))
    return made.value, total.value, left.value


def scan(handle):
    out = ctypes.c_void_p()
    _checked(_lib.poolsift_scan, handle, ctypes.byref(out))
    return _take_text(out.value)


def get(handle, url, params_json):
    out = ctypes.c_void_p()
    _checked(_lib.poolsift_get, handle, url, params_json, ctypes.byref(out))
    return _take_text(out.value)


def replay_warning(handle):
    out = ctypes.c_void_p()
    _checked(_lib.poolsift_replay_warning, handle, ctypes.byref(out))
    return _take_text(out.value)


def number(value_json):
    out = ctypes.c_double()
    _checked(_lib.poolsift_number, value_json, ctypes.byref(out))
    return out.value


def security_check(record_json):
    buy, sell = ctypes.c_double(), ctypes.c_double()
    _checked(_lib.poolsift_security_check, record_json, ctypes.byref(buy), ctypes.byref(sell))
    return buy.value, sell.value


def ranges(candles_json, now):
    out = ctypes.c_void_p()
    _checked(_lib.poolsift_ranges, candles_json, now, ctypes.byref(out))
    return _take_text(out.value)


def score(args):
    out = ctypes.c_void_p()
    _checked(_lib.poolsift_score, (ctypes.c_double * 9)(*args), ctypes.byref(out))
    return _take_text(out.value)


def version():
    return _lib.poolsift_version().decode("ascii")

