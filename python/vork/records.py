"""What the terminal reports, as small read-only records."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Optional

from . import _lib

_UNKNOWN_BYTE = 0xFF
_UNKNOWN_WORD = 0xFFFFFFFF


def _known_byte(value: int) -> Optional[int]:
    return None if value == _UNKNOWN_BYTE else value


def _known_word(value: int) -> Optional[int]:
    return None if value == _UNKNOWN_WORD else value


@dataclass(frozen=True)
class Version:
    """The terminal's version."""
    major: int
    minor: int
    build: int

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.build}"


@dataclass(frozen=True)
class Memory:
    """The terminal's memory: load in per cent, total and available bytes."""
    load_percent: int
    total_bytes: int
    available_bytes: int


@dataclass(frozen=True)
class Power:
    """The terminal's power status. None where the terminal reports the value
    as unknown. ``on_ac``: running on mains power. Flags and life times as
    the terminal gives them (life times in seconds)."""
    on_ac: Optional[bool]
    battery_flag: Optional[int]
    battery_life_percent: Optional[int]
    battery_life_time: Optional[int]
    battery_full_life_time: Optional[int]
    backup_battery_flag: Optional[int]
    backup_battery_life_percent: Optional[int]
    backup_battery_life_time: Optional[int]
    backup_battery_full_life_time: Optional[int]

    @classmethod
    def _from(cls, r: _lib.PowerRecord) -> "Power":
        on_ac = None if r.ac_line_status == _UNKNOWN_BYTE else bool(r.ac_line_status)
        return cls(on_ac, _known_byte(r.battery_flag), _known_byte(r.battery_life_percent),
                   _known_word(r.battery_life_time), _known_word(r.battery_full_life_time),
                   _known_byte(r.backup_battery_flag),
                   _known_byte(r.backup_battery_life_percent),
                   _known_word(r.backup_battery_life_time),
                   _known_word(r.backup_battery_full_life_time))


@dataclass(frozen=True)
class Store:
    """The terminal's file store: its size and free bytes."""
    total_bytes: int
    free_bytes: int


@dataclass(frozen=True)
class SystemInfo:
    """The terminal's processor and memory layout."""
    processor_architecture: int
    page_size: int
    minimum_address: int
    maximum_address: int
    active_processor_mask: int
    number_of_processors: int
    processor_type: int
    allocation_granularity: int
    processor_level: int
    processor_revision: int


@dataclass(frozen=True)
class LinkStatistics:
    """The link's counters since it was opened (see VorkLinkStatistics in
    vork.h for each one's meaning)."""
    frames_sent: int
    bytes_sent: int
    frames_received: int
    bytes_received: int
    answers_accepted: int
    answers_unmatched: int
    answers_wrong_length: int
    dropped_check: int
    dropped_length: int
    dropped_decompress: int
    dropped_body_length: int
    dropped_cut: int
    timeouts: int
    retries: int
    repositions: int
    damaged_answers: int
    early_attempts: int


def _copy_fields(cls, record):
    return cls(*(getattr(record, f.name) for f in fields(cls)))


@dataclass(frozen=True)
class DirEntry:
    """A file or folder on the terminal, as a listing or stat() gives it.

    ``path`` is the entry's path as given to the listing joined with its
    name ("scans/a.csv"). Times are Unix seconds, None where the terminal
    has no time. ``attributes`` holds the terminal's bits (``ATTRIBUTE_*``).
    """
    name: str
    path: str
    size: int
    mtime: Optional[int]
    attributes: int
    ctime: Optional[int] = None
    atime: Optional[int] = None

    @property
    def is_dir(self) -> bool:
        return bool(self.attributes & _lib.ATTRIBUTE_DIRECTORY)

    @property
    def is_file(self) -> bool:
        return not self.is_dir

    @property
    def is_readonly(self) -> bool:
        return bool(self.attributes & _lib.ATTRIBUTE_READONLY)


@dataclass(frozen=True)
class CopyResult:
    """What a get() or put() did: the source's size, the bytes of the target
    kept from an earlier run (resume), and the bytes this run moved."""
    source: str
    target: str
    total: int
    resumed_from: int
    copied: int
