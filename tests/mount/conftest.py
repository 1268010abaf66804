"""Fixtures for the end-to-end tests of vork mount.

The simulator and the program come from the tool's own test fixtures
(tests/cli/conftest.py). Each test mounts a fresh simulated terminal in the
foreground and waits for the line the tool prints once the mount answers;
teardown always unmounts, also when the test failed, and waits for the
mount's process to end.
"""
import importlib.util
import os
import select
import shutil
import subprocess
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location(
    "cli_fixtures", Path(__file__).resolve().parent.parent / "cli" / "conftest.py")
cli = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cli)

VORK = cli.VORK
tool_env = cli.tool_env
write_tree = cli.write_tree
read_tree = cli.read_tree
# Sanitizer builds run several times slower; no mount takes this long.
READY_TIMEOUT = 60


def fuse_missing():
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is not installed (Debian package fuse3)"
    return None


def unmount(mountpoint: Path):
    if os.path.ismount(mountpoint):
        subprocess.run(["fusermount3", "-u", str(mountpoint)], capture_output=True)
    if os.path.ismount(mountpoint):  # still busy: take it away all the same
        subprocess.run(["fusermount3", "-uz", str(mountpoint)], capture_output=True)


class Mount:
    """A mounted simulator: its served folder, the mountpoint, the processes."""

    def __init__(self, terminal, path: Path, process, commands):
        self.terminal = terminal
        self.root = terminal.root
        self.path = path
        self.process = process
        self.commands = commands

    def fault(self, rule: str):
        """Makes the simulator misbehave from now on (e.g. 'ignore@*');
        returns once the simulator has taken the rule."""
        self.commands.write(f"fault {rule}\n")
        self.commands.flush()
        answers = self.terminal.process.stdout
        ready, _, _ = select.select([answers], [], [], 30)
        assert ready and answers.readline().strip() == "fault added"


def start_mount(terminal, mountpoint: Path, *options):
    mountpoint.mkdir(exist_ok=True)
    process = subprocess.Popen(
        [VORK, "-d", str(terminal.device), "mount", "-f", *options, str(mountpoint)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=tool_env())
    ready, _, _ = select.select([process.stderr], [], [], READY_TIMEOUT)
    line = process.stderr.readline() if ready else ""
    if " mounted on " not in line:
        process.kill()
        rest = process.communicate()[1]
        unmount(mountpoint)
        problem = line + rest
        if "fuse: " in problem and ("permitted" in problem or "denied" in problem):
            pytest.skip(f"mounting is not allowed here: {problem.strip()}")
        raise RuntimeError(f"the mount did not start: {problem!r}")
    return process


def stop_mount(process, mountpoint: Path):
    """Unmounts and waits for the mount's process; what it said on standard
    error after the ready line (a sanitizer's report, say) and its status."""
    unmount(mountpoint)
    try:
        process.wait(timeout=READY_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    said = "" if process.stderr.closed else process.stderr.read()
    process.stderr.close()
    return process.returncode, said


@pytest.fixture
def make_mount(tmp_path):
    """mount(*vork mount options): a simulator (served folder tmp/terminal,
    fault rules on its standard input) mounted at tmp/mnt."""
    reason = fuse_missing()
    if reason:
        pytest.skip(reason)
    started = []

    def make(*options, root=None):
        root = root or tmp_path / "terminal"
        root.mkdir(exist_ok=True)
        device = tmp_path / f"com{len(started)}"
        simulator = subprocess.Popen(
            [cli.TERMSIM, "--root", str(root), "--pty", str(device), "--commands"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([simulator.stdout], [], [], 30)
        if not (ready and simulator.stdout.readline().startswith("ready ")):
            simulator.kill()
            raise RuntimeError("the simulator did not start")
        terminal = cli.Terminal(root, device, simulator)
        mountpoint = tmp_path / f"mnt{len(started)}"
        entry = {"simulator": simulator, "mountpoint": mountpoint, "process": None}
        started.append(entry)
        entry["process"] = start_mount(terminal, mountpoint, *options)
        return Mount(terminal, mountpoint, entry["process"], simulator.stdin)

    yield make
    ended = []
    for entry in started:
        if entry["process"] is not None:
            ended.append(stop_mount(entry["process"], entry["mountpoint"]))
        else:
            unmount(entry["mountpoint"])
        simulator = entry["simulator"]
        if simulator.poll() is None:
            simulator.terminate()
        simulator.wait()
        for stream in (simulator.stdin, simulator.stdout, simulator.stderr):
            stream.close()
    # A mount ends cleanly: status 0 and nothing said (under the sanitizer
    # builds, no report).
    for status, said in ended:
        assert (status, said) == (0, ""), said


@pytest.fixture
def mounted(make_mount):
    return make_mount()
