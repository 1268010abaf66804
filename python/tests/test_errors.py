"""Each failure raises its exception, also Python's own class where one fits;
the link closes however a with block ends."""

import errno
import fcntl
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import vork
from vork.testing import simulated_terminal


@pytest.fixture
def tree(root, pc):
    (root / "scans").mkdir()
    (root / "scans" / "a.csv").write_bytes(b"1;2\n")
    (root / "a.txt").write_bytes(b"a")
    (pc / "folder").mkdir()
    return root


# (what the call does, the package's class, Python's class or errno)
REFUSALS = [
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
    (lambda t, pc: t.put(pc / "missing.txt", "m.txt"), vork.PCFileError,
     FileNotFoundError),
    (lambda t, pc: t.get("a.txt", pc / "no" / "such" / "a.txt"), vork.PCFileError,
     FileNotFoundError),
    (lambda t, pc: t.put(pc / "folder", "f"), vork.RefusedError, None),
    (lambda t, pc: t.open("x" * 300), vork.ArgumentError, ValueError),
    (lambda t, pc: t.scandir("../outside"), vork.ArgumentError, ValueError),
]


@pytest.mark.parametrize("call, package_class, python_class", REFUSALS)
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


def test_a_missing_device_is_a_port_error_and_file_not_found(tmp_path):
    with pytest.raises(vork.PortError) as caught:
        vork.connect(device=tmp_path / "no-such-device")
    assert isinstance(caught.value, FileNotFoundError)
    assert "no-such-device" in str(caught.value)


def test_a_device_held_by_another_program_is_busy(device):
    with open(device, "rb", buffering=0) as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(vork.PortError) as caught:
            vork.connect(device=device)
    assert caught.value.errno == errno.EBUSY


def test_a_device_without_permission_is_a_permission_error():
    folder = tempfile.mkdtemp()  # a folder anyone may enter: the device alone is refused
    try:
        os.chmod(folder, 0o755)
        locked = os.path.join(folder, "ttyLOCKED")
        open(locked, "wb").close()
        os.chmod(locked, 0)
        check = ("import vork\n"
                 f"try: vork.connect(device={locked!r})\n"
                 "except vork.PortError as e: print(type(e).__mro__[3].__name__, e)\n"
                 "except OSError as e: print('unreadable', e)")
        command = [sys.executable, "-c", check]
        if os.geteuid() == 0:  # root may open any device: the check runs as nobody
            if shutil.which("setpriv") is None:
                pytest.skip("root, and no setpriv to run as another user")
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        package = os.path.dirname(os.path.dirname(vork.__file__))
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=package))
        if done.stdout.startswith("unreadable") or "ModuleNotFoundError" in done.stderr:
            pytest.skip("nobody may not read the package or the library here")
        assert done.stdout.startswith("PermissionError"), done.stdout + done.stderr
        assert locked in done.stdout
    finally:
        shutil.rmtree(folder)


def test_a_silent_terminal_is_no_answer_within_the_time_out(root):
    with simulated_terminal(root, faults=["ignore@*"]) as device:
        with vork.connect(device=device, timeout=0.2, retries=1) as term:
            started = time.monotonic()
            with pytest.raises(vork.NoAnswer) as caught:
                term.version()
            assert time.monotonic() - started < 2
    assert isinstance(caught.value, TimeoutError)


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


def test_a_library_that_cannot_be_loaded_is_named(tmp_path):
    check = ("import vork\n"
             "try: vork.connect(device='/dev/null')\n"
             "except OSError as e: print(e)")
    package = os.path.dirname(os.path.dirname(vork.__file__))
    done = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=package,
                                               VORK_LIBRARY=str(tmp_path / "libvork.so.1")))
    assert f"cannot load the Vork library {tmp_path}/libvork.so.1" in done.stdout


def test_statistics_count_a_lost_answer_and_its_repeat(root):
    with simulated_terminal(root, faults=["drop:code=0#1"]) as device:
        with vork.connect(device=device, timeout=0.2, retries=1) as term:
            term.version()  # the first answer is lost, the repeat is answered
            term.memory()
            counts = term.statistics()
    assert (counts.frames_sent, counts.answers_accepted) == (3, 2)
    assert (counts.timeouts, counts.retries, counts.frames_received) == (1, 1, 2)
    assert counts.bytes_sent > 3 * 5 and counts.bytes_received > 2 * 5


def test_fast_recovery_ends_an_attempt_at_a_damaged_answer(root):
    with simulated_terminal(root, faults=["corrupt:code=0#1"]) as device:
        with vork.connect(device=device, timeout=10.0, retries=1, fast_recovery=True) as term:
            started = time.monotonic()
            term.version()  # the first answer is damaged; the repeat goes out at once
            assert time.monotonic() - started < 5
            counts = term.statistics()
    assert (counts.damaged_answers, counts.retries, counts.timeouts) == (1, 1, 0)
