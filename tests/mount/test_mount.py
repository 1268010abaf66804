"""vork mount: ordinary programs on the terminal's files."""
import errno
import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import VORK, read_tree, stop_mount, tool_env, unmount, write_tree

TREE = {
    "empty.txt": b"",
    "one chunk.bin": os.urandom(1024),
    "scans/short.csv": b"a;b\n1;2\n",
    "scans/odd.bin": os.urandom(1025),
    "scans/2024/grün ñ €.dat": os.urandom(5000),
    # Larger than one request of the kernel: several reads and writes.
    "scans/2024/big.bin": os.urandom(300 * 1024 + 7),
}


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run(list(args), text=True, env=tool_env(), timeout=120, **kwargs)


def test_listing_and_copies_both_ways(mounted, tmp_path):
    write_tree(mounted.root, TREE)

    listing = run("ls", "-lR", str(mounted.path))
    assert listing.returncode == 0, listing.stderr
    assert "grün ñ €.dat" in listing.stdout
    assert str(300 * 1024 + 7) in listing.stdout
    assert os.stat(mounted.path / "scans/2024/big.bin").st_size == 300 * 1024 + 7

    fetched = tmp_path / "fetched"
    assert run("cp", "-r", str(mounted.path), str(fetched)).returncode == 0
    assert run("diff", "-r", str(mounted.root), str(fetched)).returncode == 0

    local = tmp_path / "local"
    write_tree(local, {f"up/{name}": data for name, data in TREE.items()})
    copied = run("cp", "-r", str(local / "up"), str(mounted.path / "up"))
    assert copied.returncode == 0, copied.stderr
    assert read_tree(mounted.root / "up") == TREE
    assert run("diff", "-r", str(local / "up"), str(mounted.path / "up")).returncode == 0


def test_changes_through_the_mount(mounted):
    write_tree(mounted.root, {"a.txt": b"0123456789", "keep/inner.txt": b"x", "old.bin": b"y" * 3000})
    m = mounted.path
    # With the default (long) cache, what the mount changes shows at once.
    assert sorted(os.listdir(m)) == ["a.txt", "keep", "old.bin"]

    (m / "new").mkdir()
    (m / "new" / "deeper").mkdir()
    assert (mounted.root / "new" / "deeper").is_dir()
    (m / "new" / "deeper").rmdir()
    (m / "new").rmdir()
    assert not (mounted.root / "new").exists()
    (m / "old.bin").unlink()
    assert not (mounted.root / "old.bin").exists()
    assert sorted(os.listdir(m)) == ["a.txt", "keep"]

    assert run("truncate", "-s", "4", str(m / "a.txt")).returncode == 0
    assert (mounted.root / "a.txt").read_bytes() == b"0123"
    assert run("truncate", "-s", "6", str(m / "a.txt")).returncode == 0
    assert (mounted.root / "a.txt").read_bytes() == b"0123\0\0"
    assert os.stat(m / "a.txt").st_size == 6

    assert run("touch", "-d", "2021-03-04 05:06:07 UTC", str(m / "a.txt")).returncode == 0
    stamp = 1614834367
    assert os.stat(m / "a.txt").st_mtime == stamp
    assert os.stat(mounted.root / "a.txt").st_mtime == stamp

    # mv within the mount: the file is copied on the terminal, keeps its
    # contents, and the old name is gone.
    assert run("mv", str(m / "a.txt"), str(m / "keep" / "b.txt")).returncode == 0
    assert (mounted.root / "keep" / "b.txt").read_bytes() == b"0123\0\0"
    assert os.stat(mounted.root / "keep" / "b.txt").st_mtime == stamp
    assert not (mounted.root / "a.txt").exists()
    assert sorted(os.listdir(m / "keep")) == ["b.txt", "inner.txt"]
    # Another case of the same name: the terminal takes both for one file.
    assert run("mv", str(m / "keep" / "b.txt"), str(m / "keep" / "B.txt")).returncode == 0
    assert sorted(os.listdir(mounted.root / "keep")) == ["B.txt", "inner.txt"]
    assert run("mv", str(m / "keep" / "B.txt"), str(m / "keep" / "b.txt")).returncode == 0
    # Opened for writing over a longer file: cut to what was written.
    (m / "keep" / "inner.txt").write_bytes(b"longer than before")
    (m / "keep" / "inner.txt").write_bytes(b"x")
    assert (mounted.root / "keep" / "inner.txt").read_bytes() == b"x"
    # A folder moves too (mv copies what the mount cannot rename).
    assert run("mv", str(m / "keep"), str(m / "kept")).returncode == 0
    assert read_tree(mounted.root) == {"kept/b.txt": b"0123\0\0", "kept/inner.txt": b"x"}

    # The read-only bit is the one mode the terminal keeps.
    os.chmod(m / "kept" / "inner.txt", 0o444)
    assert not os.stat(mounted.root / "kept" / "inner.txt").st_mode & 0o200
    os.chmod(m / "kept" / "inner.txt", 0o644)
    assert os.stat(mounted.root / "kept" / "inner.txt").st_mode & 0o200


@pytest.mark.parametrize("action, expected", [
    (lambda m: (m / "missing.txt").read_bytes(), errno.ENOENT),
    (lambda m: (m / "missing.txt").unlink(), errno.ENOENT),
    (lambda m: (m / "full").mkdir(), errno.EEXIST),
    (lambda m: (m / "full").rmdir(), errno.ENOTEMPTY),
    (lambda m: (m / "file.txt").rmdir(), errno.ENOTDIR),
    (lambda m: os.chmod(m / "file.txt", 0o600), errno.EPERM),
    (lambda m: os.chown(m / "file.txt", 4321, 4321), errno.EPERM),
    (lambda m: os.link(m / "file.txt", m / "hard"), errno.EPERM),
    (lambda m: os.symlink("file.txt", m / "soft"), errno.EPERM),
    (lambda m: (m / "back\\slash").write_bytes(b""), errno.EINVAL),
    (lambda m: (m / ("n" * 96)).write_bytes(b""), errno.ENAMETOOLONG),
    (lambda m: open(m / "locked.txt", "wb"), errno.EACCES),
], ids=["read missing", "rm missing", "mkdir existing", "rmdir full", "rmdir file",
        "chmod 600", "chown", "link", "symlink", "backslash", "long name", "write read-only"])
def test_refusals_give_the_usual_errno(mounted, action, expected):
    write_tree(mounted.root, {"full/inside.txt": b"1", "file.txt": b"2", "locked.txt": b"3"})
    os.chmod(mounted.root / "locked.txt", 0o444)
    with pytest.raises(OSError) as raised:
        action(mounted.path)
    assert raised.value.errno == expected
    assert read_tree(mounted.root) == {"full/inside.txt": b"1", "file.txt": b"2",
                                       "locked.txt": b"3"}


def test_a_failed_write_is_reported_not_left_short(make_mount):
    mount = make_mount("-o", "timeout=300,retries=0")
    mount.fault("ignore:code=13#3")  # the third write chunk is never answered
    with pytest.raises(OSError) as raised:
        with open(mount.path / "cut.bin", "wb") as out:
            out.write(os.urandom(10 * 1024))
    assert raised.value.errno == errno.EIO


@pytest.mark.parametrize("silence", ["ignore", "kill"])
def test_a_silent_terminal_fails_with_eio_in_time(make_mount, silence):
    mount = make_mount("-o", "timeout=300,retries=1,ttl=0")
    write_tree(mount.root, {"a.txt": b"hello", "sub/b.txt": b"x"})
    assert sorted(os.listdir(mount.path)) == ["a.txt", "sub"]
    if silence == "ignore":
        mount.fault("ignore@*")
    else:
        mount.terminal.process.kill()
        mount.terminal.process.wait()
    for action in (lambda: os.listdir(mount.path / "sub"),
                   lambda: (mount.path / "a.txt").read_bytes()):
        started = time.monotonic()
        with pytest.raises(OSError) as raised:
            action()
        assert raised.value.errno == errno.EIO
        # Two attempts of 300 ms per call, a few calls: seconds, never the
        # default twenty seconds per call.
        assert time.monotonic() - started < 10
    unmounted = run(VORK, "umount", str(mount.path))
    assert unmounted.returncode == 0, unmounted.stderr
    assert not os.path.ismount(mount.path)
    assert mount.process.wait(timeout=60) == 0


def test_detached_mount_returns_once_it_answers(make_mount, tmp_path):
    # The simulator of a foreground mount, unmounted, serves a detached one.
    first = make_mount()
    stop_mount(first.process, first.path)
    write_tree(first.root, {"a.txt": b"detached"})
    mountpoint = tmp_path / "detached"
    mountpoint.mkdir()
    try:
        started = run(VORK, "-d", str(first.terminal.device), "mount", str(mountpoint))
        assert started.returncode == 0, started.stderr
        assert os.path.ismount(mountpoint)
        assert (mountpoint / "a.txt").read_bytes() == b"detached"
        assert run(VORK, "umount", str(mountpoint)).returncode == 0
        assert not os.path.ismount(mountpoint)
    finally:
        unmount(mountpoint)


def test_a_mount_that_cannot_start_says_why(make_mount, tmp_path):
    first = make_mount()
    stop_mount(first.process, first.path)
    first.fault("ignore@*")
    mountpoint = tmp_path / "never"
    mountpoint.mkdir()
    try:
        # Detached: the status of the process that could not mount.
        silent = run(VORK, "-d", str(first.terminal.device), "--timeout", "300", "mount",
                     str(mountpoint))
        assert silent.returncode == 3
        assert "no answer" in silent.stderr
        assert not os.path.ismount(mountpoint)
        not_a_folder = run(VORK, "-d", str(first.terminal.device), "mount",
                           str(tmp_path / "nowhere"))
        assert not_a_folder.returncode == 2
    finally:
        unmount(mountpoint)
