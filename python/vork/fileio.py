"""A terminal file as a Python file object."""

from __future__ import annotations

import ctypes
import errno
import io
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

from . import _lib, errors

if TYPE_CHECKING:
    from .terminal import Terminal

_I32_MAX = 2**31 - 1
_U32_MAX = 2**32 - 1


@dataclass(frozen=True)
class OpenFlags:
    mode: str        # the raw file's mode ("rb", "wb", "xb", "ab", with "+")
    readable: bool
    writable: bool
    create: bool     # x: a new file only
    truncate: bool   # w
    append: bool     # a
    binary: bool


def open_mode(mode: str, buffering: int, encoding: Optional[str], errors_: Optional[str],
              newline: Optional[str]) -> OpenFlags:
    """Checks open()'s arguments as the built-in open() does."""
    letters = set(mode)
    if letters - set("rwxabt+") or len(mode) > len(letters):
        raise ValueError(f"invalid mode: {mode!r}")
    kinds = [c for c in "rwxa" if c in letters]
    if len(kinds) != 1:
        raise ValueError("must have exactly one of read, write, create or append mode")
    if "b" in letters and "t" in letters:
        raise ValueError("can't have text and binary mode at once")
    binary = "b" in letters
    if binary and (encoding is not None or errors_ is not None or newline is not None):
        raise ValueError("binary mode doesn't take an encoding, errors or newline argument")
    if binary and buffering == 1:
        raise ValueError("line buffering is not supported in binary mode")
    if not binary and buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    kind = kinds[0]
    plus = "+" in letters
    return OpenFlags(mode=kind + "b" + ("+" if plus else ""),
                     readable=kind == "r" or plus, writable=kind != "r" or plus,
                     create=kind == "x", truncate=kind == "w", append=kind == "a",
                     binary=binary)


class TerminalFile(io.RawIOBase):
    """An open file on the terminal: read, readinto, write, seek, tell,
    truncate. Made by :meth:`Terminal.open`.

    The position is kept here and moved by what the library reports, so
    tell() costs no exchange. A read or write that fails part-way returns
    what it moved; the failure is raised by the next call.
    """

    def __init__(self, terminal: "Terminal", handle: int, name: str, flags: OpenFlags) -> None:
        super().__init__()
        self._terminal = terminal
        self._lib = terminal._lib
        self._handle: Optional[int] = handle
        self._flags = flags
        self._position = 0
        self._pending: Optional[errors.Error] = None
        self.name = name
        self.mode = flags.mode

    def __repr__(self) -> str:
        return f"<vork.TerminalFile name={self.name!r} mode={self.mode!r}>"

    # -- io.RawIOBase --------------------------------------------------------------

    def readable(self) -> bool:
        self._checkClosed()
        return self._flags.readable

    def writable(self) -> bool:
        self._checkClosed()
        return self._flags.writable

    def seekable(self) -> bool:
        self._checkClosed()
        return True

    def readinto(self, buffer) -> int:
        handle = self._ready(self._flags.readable, "read")
        view = memoryview(buffer).cast("B")
        count = min(len(view), _U32_MAX)
        if count == 0:
            return 0
        into = (ctypes.c_char * count).from_buffer(view)
        got = ctypes.c_uint32()
        ok = self._lib.QMT_ReadFile(handle, into, count, ctypes.byref(got))
        return self._moved(ok, got.value, "read")

    def readall(self) -> bytes:
        """The rest of the file, in one call to the library."""
        self._ready(self._flags.readable, "read")
        remaining = max(self._size() - self._position, 0)
        data = bytearray(remaining)
        done = 0
        while done < remaining:
            got = self.readinto(memoryview(data)[done:])
            if not got:
                break
            done += got
        del data[done:]
        return bytes(data)

    def write(self, data) -> int:
        handle = self._ready(self._flags.writable, "write")
        payload = bytes(memoryview(data).cast("B")[:_U32_MAX])
        if not payload:
            return 0
        if self._flags.append:
            self.seek(0, io.SEEK_END)
        put = ctypes.c_uint32()
        ok = self._lib.QMT_WriteFile(handle, payload, len(payload), ctypes.byref(put))
        moved = self._moved(ok, put.value, "write")
        if moved == 0:
            raise self._terminal._refused(self._lib.error("write", self.name), self.name, "file")
        return moved

    def tell(self) -> int:
        self._checkClosed()
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        handle = self._ready(True, "seek")
        if whence == io.SEEK_CUR:
            offset, whence = self._position + offset, io.SEEK_SET
        if whence == io.SEEK_SET:
            if offset < 0:
                raise ValueError(f"negative seek position {offset}")
            # The distance is 32-bit signed: a far position in steps.
            self._position = self._move(handle, min(offset, _I32_MAX), _lib.FILE_BEGIN)
            while self._position < offset:
                step = min(offset - self._position, _I32_MAX)
                self._position = self._move(handle, step, _lib.FILE_CURRENT)
        elif whence == io.SEEK_END:
            if not -2**31 <= offset <= _I32_MAX:
                return self.seek(self._size() + offset)
            self._position = self._move(handle, offset, _lib.FILE_END)
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        return self._position

    def truncate(self, size: Optional[int] = None) -> int:
        handle = self._ready(self._flags.writable, "truncate")
        position = self._position
        if size is not None:
            self.seek(size)
        try:
            if not self._lib.QMT_SetEndOfFile(handle):
                raise self._lib.error("truncate", self.name)
            return self._position
        finally:
            if size is not None:
                self.seek(position)

    def close(self) -> None:
        """Closes the file on the terminal."""
        if self.closed:
            return
        try:
            super().close()
        finally:
            handle, self._handle = self._handle, None
            self._terminal._raw_files.discard(self)
            if handle is not None and not self._terminal.closed:
                if not self._lib.QMT_CloseFile(handle):
                    raise self._lib.error("close", self.name)

    # -- Inside --------------------------------------------------------------------

    def _abandon(self) -> None:
        """The link closed under the file: it is closed without an exchange."""
        self._handle = None
        io.RawIOBase.close(self)

    def _ready(self, allowed: bool, what: str) -> int:
        """The handle for an operation; raises what stands in its way."""
        self._checkClosed()
        self._terminal._require_open()
        if not allowed:
            raise io.UnsupportedOperation(f"file not open for {what}ing")
        if self._pending is not None:
            pending, self._pending = self._pending, None
            raise pending
        assert self._handle is not None
        return self._handle

    def _moved(self, ok: int, moved: int, what: str) -> int:
        """The bytes a read or write moved; a short read with the terminal's
        consent is the end of the file."""
        self._position += moved
        if ok:
            return moved
        if self._lib.last_error() in (errors.ERROR_NONE, errors.ERROR_TERMINAL):
            return moved
        error = self._lib.error(what, self.name)
        if moved:
            self._pending = error
            return moved
        raise error

    def _move(self, handle: int, distance: int, method: int) -> int:
        """Moves the terminal's file pointer; the new position."""
        position = self._lib.QMT_SetFilePointer(handle, distance, method) & _U32_MAX
        self._raise_failure("seek", errno.EINVAL)
        return position

    def _size(self) -> int:
        size = self._lib.QMT_GetFileSize(self._ready(True, "size")) & _U32_MAX
        self._raise_failure("size")
        return size

    def _raise_failure(self, what: str, refusal_errno: Optional[int] = None) -> None:
        """Raises the reason of the last call, if it failed; a refusal by the
        terminal with refusal_errno."""
        if self._lib.last_error() == errors.ERROR_NONE:
            return
        error = self._lib.error(what, self.name)
        if error.code == errors.ERROR_TERMINAL and refusal_errno is not None:
            error = errors.make(errors.TerminalError, error.strerror, code=error.code,
                                filename=self.name, errno=refusal_errno)
        raise error

    def wrap(self, buffering: int, encoding: Optional[str], errors_: Optional[str],
             newline: Optional[str]):
        """The file object open() returns for this raw file."""
        line_buffering = buffering == 1 and not self._flags.binary
        if buffering in (-1, 1):
            buffering = _lib.CHUNK_BYTES  # one exchange a fill; a read() takes all at once
        if buffering == 0:
            return self
        if self._flags.readable and self._flags.writable:
            buffered = io.BufferedRandom(self, buffering)
        elif self._flags.writable:
            buffered = io.BufferedWriter(self, buffering)
        else:
            buffered = io.BufferedReader(self, buffering)
        if self._flags.binary:
            return buffered
        text = io.TextIOWrapper(buffered, io.text_encoding(encoding), errors_, newline,
                                line_buffering)
        text.mode = self.mode.replace("b", "")
        return text
