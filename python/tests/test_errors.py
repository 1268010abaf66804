"""Each failure raises its exception, also Python's own class where one fits;
the link closes however a with block ends."""

import errno
import fcntl
import os
import pickle
import time

import pytest

import vork
from vork.testing import simulated_terminal
from conftest import needs

REASONS = needs("QMT_GetLastError")


@pytest.fixture
def tree(root, pc):
    (root / "scans").mkdir()
    (root / "scans" / "a.csv").write_bytes(b"1;2\n")
    (root / "a.txt").write_bytes(b"a")
    (pc / "folder").mkdir()
    return root


# (what the call does, the package's class, Python's class or errno)
TERMINAL_REFUSALS = [
    (lambda t, pc: t.open("missing.txt"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.open("scans", "rb"), vork.TerminalError, IsADirectoryError),
    (lambda t, pc: t.open("a.txt", "x"), vork.TerminalError, FileExistsError),
    (lambda t, pc: t.open("no/such/folder.txt", "w"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.stat("missing.txt"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.listdir("missing"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.listdir("a.txt"), vork.TerminalError, NotADirectoryError),
    (lambda t, pc: t.mkdir("scans"), vork.TerminalError, FileExistsError),
    (lambda t, pc: t.mkdir("no/such"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.rmdir("scans"), vork.TerminalError, errno.ENOTEMPTY),
    (lambda t, pc: t.rmdir("a.txt"), vork.TerminalError, NotADirectoryError),
    (lambda t, pc: t.remove("missing.txt"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.remove("scans"), vork.TerminalError, IsADirectoryError),
    (lambda t, pc: t.get("missing.csv", pc / "m.csv"), vork.TerminalError, FileNotFoundError),
    (lambda t, pc: t.put(pc / "a.txt", "no/such/a.txt"), vork.TerminalError, FileNotFoundError),
    pytest.param(lambda t, pc: t.put(pc / "missing.txt", "m.txt"), vork.PCFileError,
                 FileNotFoundError, marks=REASONS),
    pytest.param(lambda t, pc: t.get("a.txt", pc / "no" / "such" / "a.txt"), vork.PCFileError,
                 FileNotFoundError, marks=REASONS),
    pytest.param(lambda t, pc: t.put(pc / "folder", "f"), vork.RefusedError, None,
                 marks=REASONS),
    pytest.param(lambda t, pc: t.open("x" * 300), vork.ArgumentError, ValueError,
                 marks=REASONS),
    pytest.param(lambda t, pc: t.scandir("../outside"), vork.ArgumentError, ValueError,
                 marks=REASONS),
]


@pytest.mark.parametrize("call, package_class, python_class", TERMINAL_REFUSALS)
def test_each_refusal_raises_its_classes(term, tree, pc, call, package_class, python_class):
    (pc / "a.txt").write_bytes(b"a")
    with pytest.raises(package_class) as caught:
        call(term, pc)
    error = caught.value
    assert isinstance(error, vork.Error) and isinstance(error, OSError)
    if isinstance(python_class, int):
        assert error.errno == python_class
    elif python_class is not None:
        assert isinstance(error, python_class)
    assert error.code is not None and error.strerror
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error) and str(copy) == str(error)


@REASONS
def test_a_missing_device_is_a_port_error_and_file_not_found(tmp_path):
    with pytest.raises(vork.PortError) as caught:
        vork.connect(device=tmp_path / "no-such-device")
    assert isinstance(caught.value, FileNotFoundError)
    assert "no-such-device" in str(caught.value)


@REASONS
def test_a_device_held_by_another_program_is_busy(device):
    with open(device, "rb", buffering=0) as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(vork.PortError) as caught:
            vork.connect(device=device)
    assert caught.value.errno == errno.EBUSY


@pytest.mark.skipif(os.geteuid() == 0, reason="root may open any device")
@REASONS
def test_a_device_without_permission_is_a_permission_error(tmp_path):
    locked = tmp_path / "ttyLOCKED"
    locked.write_bytes(b"")
    locked.chmod(0)
    with pytest.raises(vork.PortError) as caught:
        vork.connect(device=locked)
    assert isinstance(caught.value, PermissionError)


@needs("QMT_GetLastError", "QMT_SetTimeouts")
def test_a_silent_terminal_is_no_answer_within_the_time_out(root):
    with simulated_terminal(root, faults=["ignore@*"]) as device:
        with vork.connect(device=device, timeout=0.2, retries=1) as term:
            started = time.monotonic()
            with pytest.raises(vork.NoAnswer) as caught:
                term.version()
            assert time.monotonic() - started < 2
    assert isinstance(caught.value, TimeoutError)


@needs("QMT_GetLastError", "QMT_SetTimeouts")
def test_an_answer_of_the_wrong_length_is_a_bad_answer(root):
    with simulated_terminal(root, faults=["wronglen:code=0"]) as device:
        with vork.connect(device=device, timeout=0.2, retries=0) as term:
            with pytest.raises(vork.BadAnswer):
                term.version()
            assert term.memory().load_percent == 37  # the link goes on


def test_the_link_closes_when_a_with_block_raises(device, root):
    (root / "a.txt").write_bytes(b"a")
    with pytest.raises(ZeroDivisionError):
        with vork.connect(device=device) as term:
            f = term.open("a.txt", "rb")
            1 / 0
    assert term.closed and f.closed
    with open(device, "rb", buffering=0) as probe:  # the port is free again
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(probe, fcntl.LOCK_UN)
    with pytest.raises(vork.PortError):
        term.version()
    with vork.connect(device=device) as again:
        assert again.listdir() == ["a.txt"]


def test_one_link_per_process(device):
    with vork.connect(device=device):
        with pytest.raises(RuntimeError):
            vork.connect(device=device)
