"""The terminal over an open link: its device information, its file system,
and copies between it and the PC."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import io
import os
import signal
import threading
import weakref
from typing import Callable, Iterator, List, Optional, Tuple, Union

from . import _lib, errors
from ._lib import FindRecord
from .fileio import TerminalFile, open_mode
from .records import (CopyResult, DirEntry, LinkStatistics, Memory, Power, Store,
                      SystemInfo, Version, _copy_fields)

PathArg = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int], object]

DEFAULT_BAUD = 115200
DEFAULT_TIMEOUT = 5.0
DEFAULT_RETRIES = 3

# Refusals the terminal gives no reason for; the package tells them apart by
# asking what is at the path.
_MESSAGES = {
    errno.ENOENT: "no such file or folder on the terminal",
    errno.EEXIST: "already exists on the terminal",
    errno.EISDIR: "is a folder on the terminal",
    errno.ENOTDIR: "is not a folder on the terminal",
    errno.ENOTEMPTY: "the folder on the terminal is not empty",
    errno.EACCES: "read-only on the terminal",
}

_open_terminal: "Optional[weakref.ref[Terminal]]" = None
_open_lock = threading.Lock()


def connect(device: Optional[PathArg] = None, *, port: Optional[int] = None,
            baud: int = DEFAULT_BAUD, compress: bool = True,
            timeout: float = DEFAULT_TIMEOUT, retries: int = DEFAULT_RETRIES,
            fast_recovery: bool = False) -> "Terminal":
    """Opens the link to the terminal and returns it; use it in a ``with``
    block, which closes the link however the block ends.

    ``device``: the serial device ("/dev/ttyUSB0"); or ``port``: COM<n> with
    the library's mapping (the device in ``VORK_COM<n>``, else
    /dev/ttyS<n-1>). Neither: ``$VORK_DEVICE`` when set, else COM1.
    ``compress``: compress every request. ``timeout``: seconds one attempt
    waits for the answer; ``retries``: attempts after the first.
    ``fast_recovery``: end an attempt at once on a damaged answer and let
    data chunks wait only as long as the line needs (off: the terminal's
    standard timing).

    Opening only takes the port; the terminal is first asked something by
    the first call. The library holds one link per process: connecting
    while another :class:`Terminal` is open raises :class:`RuntimeError`.
    Raises :class:`PortError` when the port cannot be opened.
    """
    global _open_terminal
    if device is not None and port is not None:
        raise ValueError("give device or port, not both")
    if device is None and port is None:
        device = os.environ.get("VORK_DEVICE") or None
        if device is None:
            port = 1
    lib = _lib.library()
    with _open_lock:
        other = _open_terminal() if _open_terminal is not None else None
        if other is not None and not other.closed:
            raise RuntimeError("the library holds one link per process; "
                               "close the open terminal first")
        if not lib.QMT_SetTimeouts(int(round(timeout * 1000)), int(retries)):
            raise lib.error(f"time-out {timeout} s with {retries} retries")
        if device is not None:
            name = os.fspath(device)
            opened = lib.QMT_VorkInitDevice(os.fsencode(name), baud, int(bool(compress)))
        else:
            name = f"COM{port}"
            opened = lib.QMT_VorkInit(port, baud, int(bool(compress)))
        if not opened:
            error = lib.error("open", name)
            lib.QMT_VorkUninit()  # a device that refused its settings is still held
            raise error
        lib.QMT_SetFastRecovery(int(bool(fast_recovery)))
        terminal = Terminal(lib, name, baud, bool(compress))
        _open_terminal = weakref.ref(terminal)
    return terminal


def library_version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.library().QMT_LibraryVersion().decode("ascii")


class Terminal:
    r"""The terminal at the far end of an open link (made by :func:`connect`).

    Paths are written as people type them: ``scans/a.csv``, ``scans\a.csv``,
    ``/scans/a.csv`` and ``QMT:\scans\a.csv`` all name ``QMT:\scans\a.csv``;
    ``""`` is the root folder. Calls may come from several threads; the
    library runs them one at a time. Every failure raises a
    :class:`vork.Error`.
    """

    def __init__(self, lib: _lib.Library, device: str, baud: int, compress: bool) -> None:
        self._lib = lib
        self.device = device
        self.baud = baud
        self.compress = compress
        self._closed = False
        self._files: "weakref.WeakSet[io.IOBase]" = weakref.WeakSet()  # as open() gave them
        self._raw_files: "weakref.WeakSet[TerminalFile]" = weakref.WeakSet()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<vork.Terminal {self.device} {self.baud} baud, {state}>"

    # -- The link ---------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Closes the files still open on the terminal, then the link. Safe
        to call twice."""
        if self._closed:
            return
        try:
            for f in list(self._files):
                f.close()
        finally:
            self._release()

    def _release(self) -> None:
        """Closes the link without asking the terminal anything more."""
        if not self._closed:
            self._closed = True
            for f in list(self._raw_files):
                f._abandon()
            self._lib.QMT_VorkUninit()

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if kind is None:
            self.close()
        else:
            # The link may be what failed: close it without more exchanges.
            self._release()

    def __del__(self) -> None:
        try:
            self._release()
        except Exception:
            pass

    def _require_open(self) -> None:
        if self._closed:
            raise errors.make(errors.PortError, "the link is closed",
                              code=errors.ERROR_NOT_OPEN, errno=errno.ENOTCONN)

    def statistics(self) -> LinkStatistics:
        """The link's counters since it was opened."""
        record = _lib.LinkStatisticsRecord()
        if not self._lib.QMT_GetLinkStatistics(ctypes.byref(record), ctypes.sizeof(record)):
            raise self._lib.error("statistics")
        return _copy_fields(LinkStatistics, record)

    # -- Device information -----------------------------------------------------------

    def _record(self, call: str, record, *args):
        self._require_open()
        if not getattr(self._lib, call)(ctypes.byref(record), *args):
            raise self._lib.error(call)
        return record

    def version(self) -> Version:
        """The terminal's version."""
        return _copy_fields(Version, self._record("QMT_GetVersion", _lib.VersionRecord()))

    def memory(self) -> Memory:
        """The terminal's memory load and sizes."""
        return _copy_fields(Memory, self._record("QMT_GlobalMemoryStatus", _lib.MemoryRecord()))

    def power(self) -> Power:
        """The terminal's power status."""
        return Power._from(self._record("QMT_GetSystemPowerStatus", _lib.PowerRecord()))

    def store(self) -> Store:
        """The size of the terminal's file store and its free bytes."""
        r = self._record("QMT_GetStoreInformation", _lib.StoreRecord(), 0)
        return Store(r.store_size, r.free_size)

    def system_info(self) -> SystemInfo:
        """The terminal's processor and memory layout."""
        return _copy_fields(SystemInfo, self._record("QMT_GetSystemInfo", _lib.SystemInfoRecord()))

    def ring(self, text: str) -> int:
        """Hands the terminal a text (at most 259 bytes in the system code
        page); returns the terminal's answer word."""
        self._require_open()
        result = self._lib.QMT_RingW(_lib.wide(text))
        if result == 0 and self._lib.last_error() != errors.ERROR_NONE:
            raise self._lib.error("ring")
        return result

    # -- Paths --------------------------------------------------------------------------

    def terminal_path(self, path: PathArg) -> str:
        r"""The path in the form the terminal takes: ``scans/a.csv`` gives
        ``QMT:\scans\a.csv``."""
        return self._lib.terminal_path(os.fspath(path))

    def _wide(self, path: PathArg) -> bytes:
        return _lib.wide(self.terminal_path(path))

    def _attributes(self, path: PathArg) -> Optional[int]:
        """The attributes of what is at path, None when nothing is there."""
        result = self._lib.QMT_GetFileAttributesW(self._wide(path))
        if result == -1:
            if self._lib.last_error() != errors.ERROR_TERMINAL:
                raise self._lib.error("attributes", os.fspath(path))
            return None
        return result & 0xFFFFFFFF

    def _refused(self, error: errors.Error, path: PathArg, action: str) -> errors.Error:
        """A refusal by the terminal, told apart by what is at path.

        action says what the call expected there: "use" (anything), "file"
        (a file to read, write or delete), "create" (nothing, in an existing
        folder), "list" (a folder to list), "rmdir" (an empty folder).
        Other failures come back as they are.
        """
        if error.code != errors.ERROR_TERMINAL:
            return error
        name = os.fspath(path)
        attributes = self._attributes(path)
        is_dir = attributes is not None and bool(attributes & _lib.ATTRIBUTE_DIRECTORY)
        reason = None
        if attributes is None:
            if action != "create" or self._attributes(f"{name}/..") is None:
                reason = errno.ENOENT
        elif action == "create":
            reason = errno.EEXIST
        elif action == "list":
            reason = None if is_dir else errno.ENOTDIR
        elif action == "rmdir":
            reason = errno.ENOTEMPTY if is_dir else errno.ENOTDIR
        elif action == "file":
            if is_dir:
                reason = errno.EISDIR
            elif attributes & _lib.ATTRIBUTE_READONLY:
                reason = errno.EACCES
        if reason is None:
            return error
        return errors.make(errors.TerminalError, _MESSAGES[reason],
                           code=errors.ERROR_TERMINAL, filename=name, errno=reason)

    def _check(self, result: int, what: str, path: PathArg, action: str) -> None:
        if result == 0:
            raise self._refused(self._lib.error(what, os.fspath(path)), path, action)

    # -- The file system ------------------------------------------------------------------

    def exists(self, path: PathArg) -> bool:
        """Whether a file or folder is at path."""
        self._require_open()
        return self._attributes(path) is not None

    def isdir(self, path: PathArg) -> bool:
        """Whether path is a folder."""
        self._require_open()
        attributes = self._attributes(path)
        return attributes is not None and bool(attributes & _lib.ATTRIBUTE_DIRECTORY)

    def isfile(self, path: PathArg) -> bool:
        """Whether path is a file."""
        self._require_open()
        attributes = self._attributes(path)
        return attributes is not None and not attributes & _lib.ATTRIBUTE_DIRECTORY

    def _entry(self, record: FindRecord, path: str) -> DirEntry:
        unix = self._lib.unix_time
        return DirEntry(name=self._lib.find_name(record), path=path,
                        size=(record.size_high << 32) | record.size_low,
                        mtime=unix(record.write_time), attributes=record.attributes,
                        ctime=unix(record.creation_time), atime=unix(record.access_time))

    def _find(self, pattern: str, path: str, action: str,
              entry_path: Callable[[str], str]) -> List[DirEntry]:
        """Every entry the terminal finds for a pattern, each with the path
        entry_path(name). When it finds nothing: a refusal for path, told
        apart as action says, or no entries."""
        self._require_open()
        lib = self._lib
        record = FindRecord()
        handle = lib.QMT_FindFirstFileW(self._wide(pattern), ctypes.byref(record))
        if handle == -1:
            error = lib.error("find", path)
            refused = error.code == errors.ERROR_TERMINAL
            if refused and action == "pattern":
                return []
            error = self._refused(error, path, action)
            if refused and action == "list" and error.errno is None:
                return []  # an empty folder
            raise error
        found = []
        try:
            while True:
                name = lib.find_name(record)
                if name not in (".", ".."):
                    found.append(self._entry(record, entry_path(name)))
                if lib.QMT_FindNextFile(handle, ctypes.byref(record)) == 0:
                    if lib.last_error() != errors.ERROR_TERMINAL:
                        raise lib.error("find next", path)
                    break
        finally:
            lib.QMT_FindClose(handle)
        return found

    def scandir(self, path: PathArg = "") -> List[DirEntry]:
        """The entries of a folder (name, path, size, mtime, is_dir,
        attributes), in the terminal's order. With ``*`` or ``?`` in it, path
        is a pattern whose last part the terminal matches
        (``scandir("scans/*.csv")``); no match gives no entries."""
        path = os.fspath(path)
        if "*" in path or "?" in path:
            folder = _folder_of_pattern(path)
            return self._find(path, path, "pattern", lambda name: _join(folder, name))
        return self._find(f"{path}/*", path, "list", lambda name: _join(path, name))

    def listdir(self, path: PathArg = "") -> List[str]:
        """The names in a folder."""
        return [entry.name for entry in self.scandir(path)]

    def stat(self, path: PathArg) -> DirEntry:
        """The entry of one file or folder."""
        path = os.fspath(path)
        return self._find(path, path, "use", lambda name: path)[0]

    def walk(self, top: PathArg = "", topdown: bool = True,
             onerror: Optional[Callable[[errors.Error], object]] = None
             ) -> Iterator[Tuple[str, List[str], List[str]]]:
        """Walks a folder tree as os.walk() does: (folder, folder names, file
        names) for top and each folder below it."""
        top = os.fspath(top)
        try:
            entries = self.scandir(top)
        except errors.Error as e:
            if onerror is not None:
                onerror(e)
            return
        folders = [e.name for e in entries if e.is_dir]
        files = [e.name for e in entries if not e.is_dir]
        if topdown:
            yield top, folders, files
        for name in folders:  # a top-down caller may have pruned the list
            yield from self.walk(_join(top, name), topdown, onerror)
        if not topdown:
            yield top, folders, files

    def mkdir(self, path: PathArg, *, parents: bool = False, exist_ok: bool = False) -> None:
        """Makes a folder; with parents, the missing folders above it too;
        with exist_ok, an existing folder is no error."""
        self._require_open()
        try:
            self._check(self._lib.QMT_CreateDirectoryW(self._wide(path)), "mkdir", path,
                        "create")
        except FileNotFoundError:
            if not parents:
                raise
            self.mkdir(self.terminal_path(f"{os.fspath(path)}/.."), parents=True, exist_ok=True)
            self.mkdir(path, exist_ok=exist_ok)
        except FileExistsError:
            if not exist_ok or not self.isdir(path):
                raise

    def rmdir(self, path: PathArg) -> None:
        """Removes an empty folder."""
        self._require_open()
        self._check(self._lib.QMT_RemoveDirectoryW(self._wide(path)), "rmdir", path, "rmdir")

    def remove(self, path: PathArg) -> None:
        """Deletes a file."""
        self._require_open()
        self._check(self._lib.QMT_DeleteFileW(self._wide(path)), "remove", path, "file")

    def utime(self, path: PathArg, mtime: float) -> None:
        """Sets a terminal file's modification time (Unix seconds)."""
        self._require_open()
        when = ctypes.c_uint32(self._lib.terminal_time(int(mtime)))
        handle = self._lib.QMT_OpenFileW(self._wide(path), _lib.OPEN_READ_WRITE)
        if handle == -1:
            raise self._refused(self._lib.error("utime", os.fspath(path)), path, "file")
        try:
            if not self._lib.QMT_SetFileTime(handle, None, None, ctypes.byref(when)):
                raise self._lib.error("utime", os.fspath(path))
        finally:
            self._lib.QMT_CloseFile(handle)

    def rename(self, source: PathArg, target: PathArg) -> None:
        """Moves a file on the terminal: the library copies it, then deletes
        the source (an existing target is replaced). Folders cannot move."""
        self._require_open()
        result = self._lib.QMT_MoveFileW(self._wide(source), self._wide(target))
        self._check(result, "rename", source, "file")

    def open(self, path: PathArg, mode: str = "r", buffering: int = -1,
             encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None):
        """Opens a terminal file as the built-in open() opens a PC file
        (modes r, w, x, a, each with + and b or t). Binary unbuffered:
        a :class:`TerminalFile` (an io.RawIOBase); binary: a buffered
        reader, writer or random-access file around it; text: a
        TextIOWrapper (default encoding the locale's)."""
        self._require_open()
        flags = open_mode(mode, buffering, encoding, errors, newline)
        raw = self._open_raw(os.fspath(path), flags)
        try:
            f = raw.wrap(buffering, encoding, errors, newline)
        except BaseException:
            raw.close()
            raise
        self._files.add(f)
        return f

    def _open_raw(self, path: str, flags) -> TerminalFile:
        lib = self._lib
        wide = self._wide(path)
        access = _lib.GENERIC_READ | _lib.GENERIC_WRITE

        def refused(what: str, action: str) -> errors.Error:
            return self._refused(lib.error(what, path), path, action)

        handle = -1
        if flags.create or flags.truncate:
            # A new file in one exchange; an existing one is opened and cut.
            handle = lib.QMT_CreateFileW(wide, access)
            if handle == -1:
                error = refused("create", "create")
                if flags.create or error.errno != errno.EEXIST:
                    raise error
        if handle == -1:
            handle = lib.QMT_OpenFileW(wide, _lib.OPEN_READ_WRITE)
            if handle == -1:
                error = refused("open", "file")
                if not (flags.append and error.errno == errno.ENOENT):
                    raise error
                handle = lib.QMT_CreateFileW(wide, access)
                if handle == -1:
                    raise refused("create", "create")
            elif flags.truncate and not lib.QMT_SetEndOfFile(handle):
                error = refused("truncate", "file")
                lib.QMT_CloseFile(handle)
                raise error
        f = TerminalFile(self, handle, path, flags)
        self._raw_files.add(f)
        if flags.append:
            f.seek(0, io.SEEK_END)
        return f

    # -- Copies --------------------------------------------------------------------------

    def get(self, source: PathArg, target: PathArg, *, progress: Optional[Progress] = None,
            resume: bool = False, verify: bool = False, preserve: bool = False) -> CopyResult:
        """Copies a terminal file to the PC. A target that is a folder gets
        the source's name. The target is written under "<target>.vork-part"
        and renamed when whole, so a broken copy never leaves a file that
        looks whole; ``resume`` continues such a part (or a shorter target)
        from its length. ``verify`` reads both sides again afterwards (twice
        the time on the line); ``preserve`` gives the target the source's
        modification time. ``progress(done, total)`` is called once the
        files are open and after each 2048-byte block; an exception it
        raises cancels the copy and comes out of get()."""
        self._require_open()
        source_path = self.terminal_path(source)
        target = os.fspath(target)
        if os.path.isdir(target):
            target = os.path.join(target, source_path.rpartition("\\")[2])
        flags = _copy_flags(resume, verify, preserve) | _lib.COPY_PC_TEMPORARY
        return self._copy(source_path, target, flags, progress, os.fspath(source), "get")

    def put(self, source: PathArg, target: PathArg, *, progress: Optional[Progress] = None,
            resume: bool = False, verify: bool = False, preserve: bool = False) -> CopyResult:
        """Copies a PC file to the terminal. A target of "" or one ending in
        "/" is a folder: the file keeps its name. ``resume`` continues a
        shorter terminal file at its end; ``verify``, ``preserve`` and
        ``progress`` as for :meth:`get`."""
        self._require_open()
        source = os.fspath(source)
        target = os.fspath(target)
        if target == "" or target.endswith(("/", "\\")):
            target += os.path.basename(source)
        target_path = self.terminal_path(target)
        flags = _copy_flags(resume, verify, preserve)
        return self._copy(source, target_path, flags, progress, target, "put")

    def _copy(self, source: str, target: str, flags: int, progress: Optional[Progress],
              terminal_name: str, what: str) -> CopyResult:
        lib = self._lib
        raised: List[BaseException] = []
        interrupted: List[bool] = []

        def on_progress(context, phase, done, total):
            # Runs on this thread inside the library; nothing may escape.
            try:
                if progress is not None and phase == _lib.COPY_PHASE_COPY:
                    progress(done, total)
                return 1 if interrupted else 0
            except BaseException as e:  # the copy stops after its block
                raised.append(e)
                return 1

        callback = _lib.COPY_PROGRESS(on_progress)  # alive until the call returns
        options = _lib.CopyOptions(size=ctypes.sizeof(_lib.CopyOptions), flags=flags,
                                   progress=callback)
        with _interrupt_stops(lambda: interrupted.append(True)):
            ok = lib.QMT_CopyFileWithOptionsW(_lib.wide(source), _lib.wide(target),
                                              ctypes.byref(options))
        if raised:
            raise raised[0]
        if not ok:
            raise self._copy_error(what, terminal_name)
        return CopyResult(source, target, options.total, options.resumed_from, options.copied)

    def _copy_error(self, what: str, terminal_name: str) -> errors.Error:
        error = self._lib.error(what, terminal_name)
        return self._refused(error, terminal_name, "file")


@contextlib.contextmanager
def _interrupt_stops(stop: Callable[[], None]) -> Iterator[None]:
    """Ctrl-C during a copy on the main thread: the copy stops after its
    block, then the interrupt takes its usual course. Python runs a signal's
    handler at the next function it enters, here the progress function called
    from inside the library, where an exception could not get out."""
    if threading.current_thread() is not threading.main_thread():
        yield  # signals reach the main thread only
        return
    previous = signal.getsignal(signal.SIGINT)
    if previous in (signal.SIG_IGN, None):
        yield
        return
    frames = []

    def on_interrupt(number, frame):
        frames.append(frame)
        stop()

    signal.signal(signal.SIGINT, on_interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if frames:
            if callable(previous):
                previous(signal.SIGINT, frames[0])  # Python's own raises KeyboardInterrupt
            else:
                signal.raise_signal(signal.SIGINT)


def _join(folder: str, name: str) -> str:
    """A folder's path as given and a name in it, as a person writes it."""
    if folder.strip("/\\") == "":
        return name
    return folder.rstrip("/\\") + "/" + name


def _folder_of_pattern(pattern: str) -> str:
    """The folder part of a pattern such as "scans/*.csv"."""
    cut = max(pattern.rfind("/"), pattern.rfind("\\"))
    return pattern[:cut] if cut >= 0 else ""


def _copy_flags(resume: bool, verify: bool, preserve: bool) -> int:
    return ((_lib.COPY_RESUME if resume else 0) | (_lib.COPY_VERIFY if verify else 0) |
            (_lib.COPY_PRESERVE_TIME if preserve else 0))
