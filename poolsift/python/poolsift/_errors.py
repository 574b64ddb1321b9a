"""The library's error kinds as Python exceptions, in the same hierarchy."""

import builtins


class Error(Exception):
    """Every failure the library reports; ``kind`` is the name it gives it."""

    @property
    def kind(self):
        """The kind's name, as the library reports it."""
        return type(self).__name__


class ValueError(Error, builtins.ValueError):
    """A value of an acceptable kind with unacceptable content."""


class JSONDecodeError(ValueError):
    """Text that is not JSON (a reply body, an argument)."""


class CassetteError(ValueError):
    """An unreadable or malformed cassette; the message names the file and line."""


class TypeError(Error, builtins.TypeError):
    """A value of the wrong kind, such as null where a number is needed."""


class KeyError(Error, builtins.KeyError):
    """A record lacks a required key."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class IndexError(Error, builtins.IndexError):
    """A list lacks a position that is read."""


class AttributeError(Error, builtins.AttributeError):
    """A key looked up on a value that is not a record."""


class OverflowError(Error, builtins.OverflowError):
    """An integer too large for a float."""


class OSError(Error, builtins.OSError):
    """An operating-system or network failure."""


class TimeoutError(OSError, builtins.TimeoutError):
    """A reply that stalled."""


class FileExistsError(OSError, builtins.FileExistsError):
    """A file that was to be made new exists already."""


class URLError(OSError):
    """A request that failed before a reply arrived."""


class HTTPError(URLError):
    """A final HTTP status outside 200..299: ``code`` and ``headers`` (a list of (name, value))."""

    def __init__(self, message, code=0, headers=()):
        super().__init__(message)
        self.code = code
        self.headers = list(headers)

    def __str__(self):
        return self.args[0]


class CancelledError(Error):
    """The operation was cancelled (``Scanner.cancel`` or a progress callback that said stop)."""


KINDS = {cls.__name__: cls for cls in (
    ValueError, JSONDecodeError, CassetteError, TypeError, KeyError, IndexError, AttributeError,
    OverflowError, OSError, TimeoutError, FileExistsError, URLError, HTTPError, CancelledError)}

# They are the package's own: shown as poolsift.ValueError, and pickled so.
for _cls in (Error, *KINDS.values()):
    _cls.__module__ = "poolsift"
del _cls
