"""get() and put() through the library's copy engine: byte-identical both
ways, progress, resume, verify, preserved times, cancelling."""

import os
import signal
import sys
import threading
import time

import pytest

import vork
from conftest import mtime, random_bytes


@pytest.mark.parametrize("size", [0, 1, 2048, 5000, 70001])
def test_get_and_put_are_byte_identical(term, root, pc, size):
    data = random_bytes(size, seed=size)
    (root / "src.bin").write_bytes(data)
    result = term.get("src.bin", pc / "got.bin")
    assert (pc / "got.bin").read_bytes() == data
    assert (result.total, result.copied, result.resumed_from) == (size, size, 0)
    assert not (pc / "got.bin.vork-part").exists()
    term.mkdir("back", exist_ok=True)
    term.put(pc / "got.bin", "back/put.bin")
    assert (root / "back" / "put.bin").read_bytes() == data


def test_a_folder_as_target_keeps_the_name(term, root, pc):
    (root / "scans").mkdir()
    (root / "scans" / "a.csv").write_bytes(b"1;2\n")
    assert term.get("scans/a.csv", pc).target == str(pc / "a.csv")
    assert (pc / "a.csv").read_bytes() == b"1;2\n"
    term.put(pc / "a.csv", "")
    term.put(pc / "a.csv", "scans/")
    assert sorted(os.listdir(root)) == ["a.csv", "scans"]


def test_progress_reports_each_block_up_to_the_total(term, root, pc):
    data = random_bytes(10000, seed=3)
    (pc / "p.bin").write_bytes(data)
    calls = []
    term.put(pc / "p.bin", "p.bin", progress=lambda done, total: calls.append((done, total)))
    assert calls == [(0, 10000), (2048, 10000), (4096, 10000), (6144, 10000), (8192, 10000),
                     (10000, 10000)]
    calls.clear()
    term.get("p.bin", pc / "q.bin", progress=lambda done, total: calls.append((done, total)))
    assert calls[0] == (0, 10000) and calls[-1] == (10000, 10000)


def test_an_exception_in_progress_cancels_the_copy(term, root, pc):
    (pc / "up.bin").write_bytes(random_bytes(9000, seed=4))

    def stop_at_4096(done, total):
        if done >= 4096:
            raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        term.put(pc / "up.bin", "up.bin", progress=stop_at_4096)
    assert (root / "up.bin").stat().st_size == 4096


def test_ctrl_c_stops_a_get_cleanly_and_resume_finishes_it(term, root, pc):
    data = random_bytes(200_000, seed=4)
    (root / "big.bin").write_bytes(data)
    main = threading.get_ident()
    returned = threading.Event()

    def interrupt_inside_the_library():
        # Once the main thread is back in the library's copy loop: its
        # handler then runs as the next progress call begins.
        while sys._current_frames()[main].f_code.co_name != "_copy":
            if returned.is_set():
                return
            time.sleep(0)
        os.kill(os.getpid(), signal.SIGINT)

    def start_interrupt(done, total):
        if done == 4096:
            threading.Thread(target=interrupt_inside_the_library, daemon=True).start()

    try:
        with pytest.raises(KeyboardInterrupt):
            term.get("big.bin", pc / "big.bin", progress=start_interrupt)
    finally:
        returned.set()
    assert not (pc / "big.bin").exists()  # never a target that looks whole
    part = (pc / "big.bin.vork-part").read_bytes()
    assert 4096 < len(part) < len(data) and part == data[:len(part)]
    result = term.get("big.bin", pc / "big.bin", resume=True)
    assert (result.resumed_from, result.copied) == (len(part), len(data) - len(part))
    assert (pc / "big.bin").read_bytes() == data
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_put_resume_continues_a_shorter_terminal_file(term, root, pc):
    data = random_bytes(7000, seed=5)
    (pc / "r.bin").write_bytes(data)
    (root / "r.bin").write_bytes(data[:3000])
    result = term.put(pc / "r.bin", "r.bin", resume=True, verify=True)
    assert (result.resumed_from, result.copied) == (3000, 4000)
    assert (root / "r.bin").read_bytes() == data


def test_verify_finds_a_difference_planted_after_the_copy(term, root, pc):
    data = random_bytes(6000, seed=6)
    (root / "v.bin").write_bytes(data)

    def plant(done, total):
        if done == total:  # the copy is whole; the verify reads the terminal file again
            (root / "v.bin").write_bytes(data[:5000] + b"changed" + data[5007:])

    with pytest.raises(vork.VerifyError):
        term.get("v.bin", pc / "v.bin", verify=True, progress=plant)
    assert term.get("v.bin", pc / "v.bin", verify=True).copied == 6000


def test_preserve_carries_the_modification_time_both_ways(term, root, pc):
    (root / "old.txt").write_bytes(b"old")
    os.utime(root / "old.txt", (1_500_000_000, 1_500_000_000))
    term.get("old.txt", pc / "old.txt", preserve=True)
    assert mtime(pc / "old.txt") == 1_500_000_000
    os.utime(pc / "old.txt", (1_400_000_000, 1_400_000_000))
    term.put(pc / "old.txt", "again.txt", preserve=True)
    assert mtime(root / "again.txt") == 1_400_000_000
    assert term.stat("again.txt").mtime == 1_400_000_000
    term.get("old.txt", pc / "now.txt")
    assert mtime(pc / "now.txt") != 1_500_000_000


def test_rename_moves_a_file_on_the_terminal(term, root):
    (root / "a.txt").write_bytes(b"moved")
    term.mkdir("archive")
    term.rename("a.txt", "archive/a.txt")
    assert os.listdir(root / "archive") == ["a.txt"] and not (root / "a.txt").exists()


def test_mkdir_rmdir_remove(term, root):
    term.mkdir("one/two/three", parents=True)
    assert (root / "one" / "two" / "three").is_dir()
    term.mkdir("one/two", exist_ok=True)
    with term.open("one/f.txt", "w") as f:
        f.write("x")
    term.remove("one/f.txt")
    term.rmdir("one/two/three")
    assert os.listdir(root / "one") == ["two"]
