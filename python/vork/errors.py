"""The exceptions of the package.

Every failure of the library becomes one of these, built from the reason the
library keeps for the calling thread (``QMT_GetLastError``) and its text
(``QMT_ErrorText``). All derive from :class:`Error`, itself an
:class:`OSError`, so code that handles file errors handles these too.

Where a failure has an ``errno`` (a missing terminal file, a PC file the
library could not open, a port without permission), the exception is also an
instance of Python's own class for it: ``except FileNotFoundError`` catches a
missing file on the terminal as it catches one on the PC, and
``except vork.TerminalError`` catches it too.
"""

from __future__ import annotations

import errno as _errno
import functools
import os
from typing import Optional

# The library's reasons (VORK_ERROR_* in vork.h).
ERROR_NONE = 0
ERROR_ARGUMENT = 1
ERROR_NO_DEVICE = 2
ERROR_PORT_ACCESS = 3
ERROR_PORT_BUSY = 4
ERROR_PORT_SETUP = 5
ERROR_NOT_OPEN = 6
ERROR_NO_ANSWER = 7
ERROR_BAD_ANSWER = 8
ERROR_TERMINAL = 9
ERROR_PC_FILE = 10
ERROR_REFUSED = 11
ERROR_BUSY = 12
ERROR_CANCELLED = 13
ERROR_VERIFY = 14
ERROR_INTERNAL = 15


class Error(OSError):
    """A call into the library failed.

    Attributes: ``code`` (the library's reason, one of the ``ERROR_*``
    constants, or None when the failure was found on the Python side),
    ``strerror`` (the library's text), ``filename`` (the path as it was
    given, when the failure concerns one) and ``errno`` (when one fits).
    """

    def __init__(self, message: str, *, code: Optional[int] = None,
                 filename: Optional[str] = None,
                 errno: Optional[int] = None) -> None:
        super().__init__(errno, message, filename)
        self.code = code

    def __str__(self) -> str:
        if self.filename is None or str(self.filename) in str(self.strerror):
            return str(self.strerror)
        return f"{self.strerror}: {self.filename}"

    def __reduce__(self):
        base = next(c for c in type(self).__mro__ if c in _BASES)
        return (_rebuild, (base, self.strerror, self.code, self.filename, self.errno))


class ArgumentError(Error, ValueError):
    """The library refused an argument before sending anything: a path or
    text over its limit, a value out of range."""


class PortError(Error):
    """The serial port: it names no device (also a FileNotFoundError), may
    not be opened (also a PermissionError), is held by another program, or
    refused the line settings; or no link is open."""


class NoAnswer(Error, TimeoutError):
    """The terminal did not answer: every attempt ran out of time."""


class BadAnswer(Error):
    """The terminal answered with a length the call cannot take."""


class TerminalError(Error):
    """The terminal answered that the operation failed. Where the package
    could tell why (no such file, it exists, it is a folder, ...), the
    exception is also Python's class for that reason."""


class PCFileError(Error):
    """A file on the PC could not be opened, read, written or deleted; also
    Python's class for the ``errno`` the library kept."""


class RefusedError(Error):
    """The copy engine refused before touching anything: source and target
    are one file, the source is 4 GiB or more, or it is not a regular file."""


class BusyError(Error):
    """A background copy is running."""


class CancelledError(Error):
    """A copy was cancelled."""


class VerifyError(Error):
    """Reading both sides back after a copy found a difference; the target is
    kept."""


_BASES = (Error, ArgumentError, PortError, NoAnswer, BadAnswer, TerminalError,
          PCFileError, RefusedError, BusyError, CancelledError, VerifyError)

_BY_CODE = {
    ERROR_ARGUMENT: (ArgumentError, _errno.EINVAL),
    ERROR_NO_DEVICE: (PortError, _errno.ENOENT),
    ERROR_PORT_ACCESS: (PortError, _errno.EACCES),
    ERROR_PORT_BUSY: (PortError, _errno.EBUSY),
    ERROR_PORT_SETUP: (PortError, None),
    ERROR_NOT_OPEN: (PortError, _errno.ENOTCONN),
    ERROR_NO_ANSWER: (NoAnswer, _errno.ETIMEDOUT),
    ERROR_BAD_ANSWER: (BadAnswer, _errno.EPROTO),
    ERROR_TERMINAL: (TerminalError, None),
    ERROR_PC_FILE: (PCFileError, None),
    ERROR_REFUSED: (RefusedError, None),
    ERROR_BUSY: (BusyError, _errno.EBUSY),
    ERROR_CANCELLED: (CancelledError, _errno.ECANCELED),
    ERROR_VERIFY: (VerifyError, None),
}


@functools.lru_cache(maxsize=None)
def _with_builtin(base: type, builtin: type) -> type:
    """base with Python's class for an errno mixed in, under base's name."""
    if issubclass(base, builtin):
        return base
    mixed = type(base.__name__, (base, builtin), {"__module__": base.__module__})
    mixed.__qualname__ = base.__qualname__
    mixed.__doc__ = base.__doc__
    return mixed


def make(base: type, message: str, *, code: Optional[int] = None,
         filename: Optional[str] = None, errno: Optional[int] = None) -> Error:
    """An exception of class base, also of Python's class for errno."""
    cls = base
    if errno is not None:
        builtin = type(OSError(errno, ""))
        if builtin is not OSError:
            cls = _with_builtin(base, builtin)
    return cls(message, code=code, filename=filename, errno=errno)


def _rebuild(base, message, code, filename, errno):
    return make(base, message, code=code, filename=filename, errno=errno)


def _errno_in(text: str) -> Optional[int]:
    """The errno whose system text the library's detail carries."""
    best = None
    for number in _errno.errorcode:
        message = os.strerror(number)
        if message in text and (best is None or len(message) > len(os.strerror(best))):
            best = number
    return best


def from_code(code: int, text: str, filename: Optional[str] = None) -> Error:
    """The exception for the library's reason code and its text."""
    base, number = _BY_CODE.get(code, (Error, None))
    if code == ERROR_PC_FILE:  # the text names the PC file and its errno
        number = _errno_in(text)
        filename = None
    return make(base, text, code=code, filename=filename, errno=number)

# Shown and pickled as the package's own names (vork.TerminalError, ...).
for _cls in _BASES:
    _cls.__module__ = "vork"
