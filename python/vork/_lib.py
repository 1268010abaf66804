"""The one place that knows the C library: finding and loading it, the
prototype of every export, the records it fills, the UTF-16 strings of the
wide calls, and the exception for a failed call."""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (POINTER, CFUNCTYPE, LittleEndianStructure, c_char, c_char_p,
                    c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import Optional

from . import errors

LIBRARY_NAME = "libvork.so.1"

# A wide string: UTF-16-LE bytes ending in a two-byte terminator, made by
# wide(). ctypes' c_wchar_p is 32 bits wide on Linux, so it cannot be used.
WSTR = c_char_p
_I32, _U32, _I64 = c_int32, c_uint32, c_int64
_PU32, _PI32, _PI64 = POINTER(c_uint32), POINTER(c_int32), POINTER(c_int64)

# ---- Records -------------------------------------------------------------


class FindRecord(LittleEndianStructure):
    _fields_ = [("attributes", c_uint32), ("creation_time", c_uint32),
                ("access_time", c_uint32), ("write_time", c_uint32),
                ("size_high", c_uint32), ("size_low", c_uint32), ("name", c_char * 96)]


class VersionRecord(LittleEndianStructure):
    _fields_ = [("major", c_uint32), ("minor", c_uint32), ("build", c_uint32)]


class MemoryRecord(LittleEndianStructure):
    _fields_ = [("load_percent", c_uint32), ("total_bytes", c_uint32),
                ("available_bytes", c_uint32)]


class PowerRecord(LittleEndianStructure):
    _fields_ = [("ac_line_status", c_uint8), ("battery_flag", c_uint8),
                ("battery_life_percent", c_uint8), ("reserved1", c_uint8),
                ("battery_life_time", c_uint32), ("battery_full_life_time", c_uint32),
                ("reserved2", c_uint8), ("backup_battery_flag", c_uint8),
                ("backup_battery_life_percent", c_uint8), ("reserved3", c_uint8),
                ("backup_battery_life_time", c_uint32),
                ("backup_battery_full_life_time", c_uint32)]


class StoreRecord(LittleEndianStructure):
    _fields_ = [("store_size", c_uint32), ("free_size", c_uint32)]


class SystemInfoRecord(LittleEndianStructure):
    _fields_ = [("processor_architecture", c_uint16), ("reserved", c_uint16),
                ("page_size", c_uint32), ("minimum_address", c_uint32),
                ("maximum_address", c_uint32), ("active_processor_mask", c_uint32),
                ("number_of_processors", c_uint32), ("processor_type", c_uint32),
                ("allocation_granularity", c_uint32), ("processor_level", c_uint16),
                ("processor_revision", c_uint16), ("rest", c_uint8 * 44)]


class LinkStatisticsRecord(ctypes.Structure):
    _fields_ = [("size", c_uint32), ("reserved", c_uint32)] + [
        (name, c_uint64) for name in (
            "frames_sent", "bytes_sent", "frames_received", "bytes_received",
            "answers_accepted", "answers_unmatched", "answers_wrong_length",
            "dropped_check", "dropped_length", "dropped_decompress", "dropped_body_length",
            "dropped_cut", "timeouts", "retries", "repositions", "damaged_answers",
            "early_attempts")]


COPY_PROGRESS = CFUNCTYPE(c_int32, c_void_p, c_int32, c_uint64, c_uint64)


class CopyOptions(ctypes.Structure):
    _fields_ = [("size", c_uint32), ("flags", c_uint32), ("progress", COPY_PROGRESS),
                ("context", c_void_p), ("total", c_uint64), ("resumed_from", c_uint64),
                ("copied", c_uint64)]


for _record, _size in ((FindRecord, 120), (VersionRecord, 12), (MemoryRecord, 12),
                       (PowerRecord, 24), (StoreRecord, 8), (SystemInfoRecord, 80),
                       (LinkStatisticsRecord, 8 + 17 * 8), (CopyOptions, 48)):
    assert ctypes.sizeof(_record) == _size, _record

ATTRIBUTE_READONLY = 0x01
ATTRIBUTE_HIDDEN = 0x02
ATTRIBUTE_SYSTEM = 0x04
ATTRIBUTE_DIRECTORY = 0x10
ATTRIBUTE_ARCHIVE = 0x20
ATTRIBUTE_NORMAL = 0x80
INVALID_ATTRIBUTES = 0xFFFFFFFF

FILE_BEGIN, FILE_CURRENT, FILE_END = 0, 1, 2
GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
OPEN_READ_WRITE = 2
CHUNK_BYTES = 1024
PATH_UNITS = 260  # a terminal path is at most 255 bytes, so at most 255 units
NAME_UNITS = 97  # the find record's 96-byte name and a terminator

COPY_PHASE_COPY = 0
COPY_PHASE_VERIFY = 1
COPY_RESUME = 0x01
COPY_VERIFY = 0x02
COPY_PRESERVE_TIME = 0x04
COPY_PC_TEMPORARY = 0x08

# ---- Prototypes ------------------------------------------------------------

PROTOTYPES = {
    # Link control and device information
    "QMT_VorkInit": (_I32, [_I32, _I32, _I32]),
    "QMT_VorkInitDevice": (_I32, [c_char_p, _I32, _I32]),
    "QMT_VorkUninit": (_I32, []),
    "QMT_SetBaudrate": (_I32, [_I32]),
    "QMT_SetTimeouts": (_I32, [_I32, _I32]),
    "QMT_SetFastRecovery": (_I32, [_I32]),
    "QMT_LibraryVersion": (c_char_p, []),
    "QMT_GetLastError": (_I32, []),
    "QMT_ErrorText": (c_char_p, [_I32]),
    "QMT_GetLinkStatistics": (_I32, [c_void_p, _U32]),
    "QMT_GetVersion": (_I32, [c_void_p]),
    "QMT_GlobalMemoryStatus": (_I32, [c_void_p]),
    "QMT_GetSystemPowerStatus": (_I32, [c_void_p]),
    "QMT_GetStoreInformation": (_I32, [c_void_p, _U32]),
    "QMT_GetSystemInfo": (_I32, [c_void_p]),
    "QMT_RingW": (_I32, [WSTR]),
    "QMT_Ring": (_I32, [c_char_p]),
    # Remote file handles
    "QMT_CreateFileW": (_I32, [WSTR, _U32]),
    "QMT_OpenFileW": (_I32, [WSTR, _U32]),
    "QMT_CreateFile": (_I32, [c_char_p, _U32]),
    "QMT_OpenFile": (_I32, [c_char_p, _U32]),
    "QMT_ReadFile": (_I32, [_U32, c_void_p, _U32, _PU32]),
    "QMT_WriteFile": (_I32, [_U32, c_void_p, _U32, _PU32]),
    "QMT_CloseFile": (_I32, [_U32]),
    "QMT_SetFilePointer": (_I32, [_U32, _I32, _U32]),
    "QMT_SetEndOfFile": (_I32, [_U32]),
    "QMT_GetFileSize": (_I32, [_U32]),
    "QMT_GetFileTime": (_I32, [_U32, _PU32, _PU32, _PU32]),
    "QMT_SetFileTime": (_I32, [_U32, _PU32, _PU32, _PU32]),
    "QMT_SetFilePosToPre": (_I32, [_U32, _U32, _PU32]),
    # Remote file system
    "QMT_FindFirstFileW": (_I32, [WSTR, c_void_p]),
    "QMT_FindFirstFile": (_I32, [c_char_p, c_void_p]),
    "QMT_FindNextFile": (_I32, [_U32, c_void_p]),
    "QMT_FindClose": (_I32, [_U32]),
    "QMT_FindRecordNameW": (_I32, [c_void_p, WSTR, _U32]),
    "QMT_GetFileAttributesW": (_I32, [WSTR]),
    "QMT_GetFileAttributes": (_I32, [c_char_p]),
    "QMT_SetFileAttributesW": (_I32, [WSTR, _U32]),
    "QMT_SetFileAttributes": (_I32, [c_char_p, _U32]),
    "QMT_CreateDirectoryW": (_I32, [WSTR]),
    "QMT_CreateDirectory": (_I32, [c_char_p]),
    "QMT_RemoveDirectoryW": (_I32, [WSTR]),
    "QMT_RemoveDirectory": (_I32, [c_char_p]),
    "QMT_DeleteFileW": (_I32, [WSTR]),
    "QMT_DeleteFile": (_I32, [c_char_p]),
    # Paths and times as people and the terminal write them
    "QMT_TerminalPathW": (_I32, [WSTR, WSTR, _U32]),
    "QMT_TerminalPath": (_I32, [c_char_p, c_char_p, _U32]),
    "QMT_TerminalTimeToUnix": (_I32, [_U32, _PI64]),
    "QMT_UnixToTerminalTime": (_I32, [_I64, _PU32]),
    # Copy and move
    "QMT_CopyFileW": (_I32, [WSTR, WSTR, _I32]),
    "QMT_CopyFile": (_I32, [c_char_p, c_char_p, _I32]),
    "QMT_CopyFileWithOptionsW": (_I32, [WSTR, WSTR, POINTER(CopyOptions)]),
    "QMT_CopyFileWithOptions": (_I32, [c_char_p, c_char_p, POINTER(CopyOptions)]),
    "QMT_MoveFileW": (_I32, [WSTR, WSTR]),
    "QMT_MoveFile": (_I32, [c_char_p, c_char_p]),
    "QMT_CopyFileExW": (_I32, [WSTR, WSTR, _I32, _PI32, _PI32, _I32]),
    "QMT_CopyFileEx": (_I32, [c_char_p, c_char_p, _I32, _PI32, _PI32, _I32]),
}


class Library:
    """The loaded library with every export's prototype set."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise OSError(f"{path} has no {name}: an older library") from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    # -- Failures --------------------------------------------------------------

    def error(self, what: str, filename: Optional[str] = None) -> errors.Error:
        """The exception for the calling thread's last failed call; what
        names the call when the library keeps no reason for it."""
        code = self.QMT_GetLastError()
        if code == errors.ERROR_NONE:
            return errors.Error(f"{what} failed", filename=filename)
        text = self.QMT_ErrorText(code).decode("utf-8", "replace")
        return errors.from_code(code, text, filename)

    def last_error(self) -> int:
        """The calling thread's last reason (VORK_ERROR_*)."""
        return self.QMT_GetLastError()

    # -- The library's conversions ------------------------------------------------

    def terminal_path(self, typed: str) -> str:
        """A terminal path as a person types it ("scans/a.csv") in the form
        the terminal takes ("QMT:\\scans\\a.csv")."""
        out = wide_buffer(PATH_UNITS)
        units = self.QMT_TerminalPathW(wide(typed), out, PATH_UNITS)
        if units < 0:
            raise self.error("terminal path", typed)
        return from_wide(out, units)

    def unix_time(self, terminal_time: int) -> Optional[int]:
        """A terminal file time in Unix seconds; None for "no time"."""
        seconds = c_int64()
        if not self.QMT_TerminalTimeToUnix(terminal_time, ctypes.byref(seconds)):
            return None
        return seconds.value

    def terminal_time(self, unix_seconds: int) -> int:
        """Unix seconds as a terminal file time."""
        out = c_uint32()
        if not self.QMT_UnixToTerminalTime(unix_seconds, ctypes.byref(out)):
            raise self.error("terminal time")
        return out.value

    def find_name(self, record: FindRecord) -> str:
        """The name in a find record."""
        out = wide_buffer(NAME_UNITS)
        units = self.QMT_FindRecordNameW(ctypes.byref(record), out, NAME_UNITS)
        if units < 0:
            raise self.error("find record name")
        return from_wide(out, units)


def wide(text: str) -> bytes:
    """text as a wide string for the library."""
    if "\0" in text:
        raise errors.make(errors.ArgumentError, "embedded NUL character",
                          code=errors.ERROR_ARGUMENT, filename=text)
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


def from_wide(buffer, units: int) -> str:
    """The first units UTF-16 units of a buffer the library filled."""
    return buffer.raw[:2 * units].decode("utf-16-le", "surrogatepass")


def wide_buffer(units: int):
    return ctypes.create_string_buffer(2 * units)


# ---- Finding the library --------------------------------------------------------


_loaded: Optional[Library] = None
_loading = threading.Lock()


def library() -> Library:
    """The library, loaded on first use: the file VORK_LIBRARY names, else
    libvork.so.1 where the dynamic loader finds it."""
    global _loaded
    with _loading:
        if _loaded is None:
            name = os.environ.get("VORK_LIBRARY") or LIBRARY_NAME
            try:
                _loaded = Library(name)
            except OSError as e:
                raise OSError(f"cannot load the Vork library {name} ({e}); install it "
                              "(libvork1) or set VORK_LIBRARY to its path") from None
        return _loaded
