"""The handheld terminal's file system and device information from Python.

::

    import vork

    with vork.connect(device="/dev/ttyUSB0", baud=115200) as term:
        print(term.version(), term.store())
        for entry in term.scandir("scans"):
            print(entry.name, entry.size, entry.mtime, entry.is_dir)
        with term.open("scans/a.csv", "rb") as f:
            data = f.read()
        term.get("scans/a.csv", "a.csv", progress=lambda done, total: print(done, total))

A thin layer over the Vork library (``libvork.so.1``, or the file named by
``VORK_LIBRARY``) through ctypes: every failure raises a :class:`vork.Error`.
"""

from ._lib import (ATTRIBUTE_ARCHIVE, ATTRIBUTE_DIRECTORY, ATTRIBUTE_HIDDEN,
                   ATTRIBUTE_NORMAL, ATTRIBUTE_READONLY, ATTRIBUTE_SYSTEM)
from .errors import (ArgumentError, BadAnswer, BusyError, CancelledError, Error, NoAnswer,
                     PCFileError, PortError, RefusedError, TerminalError, VerifyError)
from .fileio import TerminalFile
from .records import (CopyResult, DirEntry, LinkStatistics, Memory, Power, Store, SystemInfo,
                      Version)
from .terminal import Terminal, connect, library_version

__version__ = "1.0.0"

__all__ = [
    "connect", "library_version", "Terminal", "TerminalFile",
    "Version", "Memory", "Power", "Store", "SystemInfo", "LinkStatistics", "DirEntry",
    "CopyResult",
    "Error", "ArgumentError", "PortError", "NoAnswer", "BadAnswer", "TerminalError",
    "PCFileError", "RefusedError", "BusyError", "CancelledError", "VerifyError",
    "ATTRIBUTE_READONLY", "ATTRIBUTE_HIDDEN", "ATTRIBUTE_SYSTEM", "ATTRIBUTE_DIRECTORY",
    "ATTRIBUTE_ARCHIVE", "ATTRIBUTE_NORMAL",
]
