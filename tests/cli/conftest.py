"""Fixtures for the end-to-end tests of the vork tool.

Each test gets its own terminal simulator serving a fresh folder over a
virtual serial pair, and runs the built program against it. CMake passes
the program and the simulator in VORK_CLI and VORK_TERMSIM.
"""
import os
import select
import signal
import subprocess
from pathlib import Path

import pytest

VORK = os.path.abspath(os.environ.get("VORK_CLI", "build/cli/vork"))
TERMSIM = os.path.abspath(os.environ.get("VORK_TERMSIM", "build/tools/termsim/vork-termsim"))
# Sanitizer builds run several times slower; no test waits this long.
RUN_TIMEOUT = 120


def tool_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LC_", "VORK_")) and k != "LANG"}
    env["LC_ALL"] = "C.UTF-8"
    env["TZ"] = "UTC"
    env.update(extra)
    return env


class Terminal:
    """A running simulator: its served folder and the device to open."""

    def __init__(self, root: Path, device: Path, process):
        self.root = root
        self.device = device
        self.process = process

    def run(self, *args, env=None, **kwargs):
        """Runs vork -d DEVICE ARGS; returns the CompletedProcess (text)."""
        return run_vork("-d", str(self.device), *args, env=env, **kwargs)


def run_vork(*args, env=None, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", RUN_TIMEOUT)
    return subprocess.run([VORK, *args], env=env or tool_env(), text=True, **kwargs)


def start_simulator(root: Path, device: Path, *options):
    process = subprocess.Popen(
        [TERMSIM, "--root", str(root), "--pty", str(device), *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline() if ready else ""
    if not line.startswith("ready "):
        process.kill()
        raise RuntimeError(f"the simulator did not start: {line!r} {process.stderr.read()}")
    return process


def stop_simulator(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()
    process.stderr.close()


@pytest.fixture
def make_terminal(tmp_path):
    """Starts simulators (with extra options such as --fault RULE) on demand."""
    processes = []

    def make(*options, root=None):
        root = root or tmp_path / "terminal"
        root.mkdir(exist_ok=True)
        device = tmp_path / f"com{len(processes)}"
        process = start_simulator(root, device, *options)
        processes.append(process)
        return Terminal(root, device, process)

    yield make
    for process in processes:
        stop_simulator(process)


@pytest.fixture
def terminal(make_terminal):
    return make_terminal()


def write_tree(root: Path, files: dict):
    """Makes files from {relative path: bytes or text}."""
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())


def read_tree(root: Path) -> dict:
    """{relative path: bytes} of every file under root."""
    return {str(p.relative_to(root)): p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file()}
