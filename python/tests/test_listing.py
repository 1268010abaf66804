"""Listing the terminal's folders, one entry's details, the device records,
and python -m vork."""

import os
import subprocess
import sys

import pytest

import vork
from conftest import mtime, random_bytes


@pytest.fixture
def tree(root):
    (root / "a.txt").write_bytes(b"hello\n")
    (root / "name with spaces.txt").write_bytes(b"")
    (root / "Grüße €.txt").write_bytes(b"x" * 3)
    (root / "scans" / "deep").mkdir(parents=True)
    (root / "scans" / "b.csv").write_bytes(random_bytes(2500))
    (root / "scans" / "c.CSV").write_bytes(b"1;2\n")
    (root / "scans" / "deep" / "d.txt").write_bytes(b"d")
    (root / "empty").mkdir()
    (root / "locked.txt").write_bytes(b"r")
    os.chmod(root / "locked.txt", 0o444)
    os.utime(root / "a.txt", (1_600_000_000, 1_700_000_000))
    return root


def test_scandir_gives_each_entry_as_on_disk(term, tree):
    entries = {e.name: e for e in term.scandir()}
    assert set(entries) == set(os.listdir(tree))
    for name, entry in entries.items():
        on_disk = tree / name
        assert entry.path == name
        assert entry.is_dir == on_disk.is_dir()
        assert entry.mtime == mtime(on_disk)
        if not entry.is_dir:
            assert entry.size == on_disk.stat().st_size
    assert entries["a.txt"].mtime == 1_700_000_000
    assert entries["locked.txt"].is_readonly and not entries["a.txt"].is_readonly
    assert entries["scans"].attributes & vork.ATTRIBUTE_DIRECTORY


@pytest.mark.parametrize("spelling", ["scans/deep", "scans\\deep", "/scans/deep/",
                                      "QMT:\\scans\\deep", "scans/./x/../deep"])
def test_a_folder_has_one_listing_however_it_is_written(term, tree, spelling):
    assert term.listdir(spelling) == ["d.txt"]


def test_entries_carry_their_path_for_the_next_call(term, tree):
    [entry] = term.scandir("scans/deep")
    assert entry.path == "scans/deep/d.txt"
    assert term.stat(entry.path).size == 1


def test_an_empty_folder_lists_nothing(term, tree):
    assert term.scandir("empty") == []


def test_a_pattern_matches_the_last_part_without_regard_to_case(term, tree):
    assert sorted(e.path for e in term.scandir("scans/*.csv")) == ["scans/b.csv", "scans/c.CSV"]
    assert term.scandir("scans/*.none") == []


def test_stat_of_a_file_and_a_folder(term, tree):
    info = term.stat("scans/b.csv")
    assert (info.name, info.size, info.is_file) == ("b.csv", 2500, True)
    assert info.mtime == mtime(tree / "scans" / "b.csv")
    assert term.stat("scans").is_dir


def test_exists_isdir_isfile(term, tree):
    assert [term.exists("a.txt"), term.exists("scans"), term.exists("nothing")] == \
        [True, True, False]
    assert [term.isdir("scans"), term.isdir("a.txt")] == [True, False]
    assert [term.isfile("a.txt"), term.isfile("scans"), term.isfile("nothing")] == \
        [True, False, False]


def test_walk_visits_the_tree_as_os_walk_does(term, tree):
    def normal(walk):
        return sorted((top, sorted(dirs), sorted(files)) for top, dirs, files in walk)
    expected = [(os.path.relpath(top, tree).replace(".", "", 1) if top == str(tree)
                 else os.path.relpath(top, tree), dirs, files)
                for top, dirs, files in os.walk(tree)]
    assert normal(term.walk("")) == normal(expected)
    bottom_up = [top for top, _, _ in term.walk("scans", topdown=False)]
    assert bottom_up == ["scans/deep", "scans"]


def test_device_records_carry_the_terminals_fields(term, tree):
    assert term.version() == vork.Version(1, 2, 20261211)
    assert str(term.version()) == "1.2.20261211"
    assert term.memory() == vork.Memory(37, 64 << 20, 40 << 20)
    power = term.power()
    assert (power.on_ac, power.battery_life_percent, power.battery_life_time,
            power.backup_battery_life_percent) == (True, 87, None, 100)
    info = term.system_info()
    assert (info.page_size, info.number_of_processors, info.processor_type) == (4096, 1, 2577)
    store = term.store()
    assert 0 < store.free_bytes <= store.total_bytes
    assert term.ring("Lager 3 fertig") == 1


def run_module(*args):
    return subprocess.run([sys.executable, "-m", "vork", *args], capture_output=True,
                          text=True, timeout=60)


def test_python_m_vork_lists_a_folder(device, tree):
    done = run_module("-d", device, "scans")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[-1] for line in lines] == ["b.csv", "c.CSV", "deep/"]
    assert lines[0].split()[:2] == ["-rw", "2500"]
    missing = run_module("-d", device, "nothing")
    assert missing.returncode == 1
    assert "nothing" in missing.stderr
