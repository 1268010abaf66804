"""The terminal simulator for your own tests.

::

    from vork.testing import simulated_terminal

    def test_upload(tmp_path):
        (tmp_path / "a.txt").write_text("hello")
        with simulated_terminal(tmp_path) as device, vork.connect(device=device) as term:
            assert term.listdir() == ["a.txt"]

``vork-termsim`` serves a PC folder as the terminal's file system on one end
of a virtual serial pair. It is found through ``VORK_TERMSIM``, then on
``PATH``, then in the build tree of a checkout.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import selectors
import shutil
import subprocess
import tempfile
from typing import Iterable, Iterator, Optional, Union

PathArg = Union[str, "os.PathLike[str]"]

_READY_SECONDS = 10.0


def termsim_program() -> str:
    """The simulator program: $VORK_TERMSIM, vork-termsim on PATH, or the
    one in the build tree of a checkout."""
    override = os.environ.get("VORK_TERMSIM")
    if override:
        return override
    found = shutil.which("vork-termsim")
    if found:
        return found
    checkout = pathlib.Path(__file__).resolve().parent.parent.parent
    if (checkout / "python" / "pyproject.toml").is_file():
        for candidate in sorted((checkout / "build").glob("**/vork-termsim")):
            if os.access(candidate, os.X_OK) and candidate.is_file():
                return str(candidate)
    raise FileNotFoundError("vork-termsim not found: set VORK_TERMSIM to its path")


@contextlib.contextmanager
def simulated_terminal(root: PathArg, *, faults: Iterable[str] = (),
                       compress_answers: Optional[str] = None,
                       program: Optional[str] = None) -> Iterator[str]:
    """Starts the terminal simulator serving the folder root and yields the
    path of the virtual serial device to pass to :func:`vork.connect`.

    ``faults``: the simulator's fault rules (e.g. ``"ignore@*"``: answer
    nothing; ``"drop:code=13#2"``: lose the answer to the second write
    chunk). ``compress_answers``: "mirror" (default), "never" or "always".
    The simulator stops when the block ends.
    """
    command = [program or termsim_program(), "--root", os.fspath(root)]
    for rule in faults:
        command += ["--fault", rule]
    if compress_answers is not None:
        command += ["--compress-answers", compress_answers]
    with tempfile.TemporaryDirectory(prefix="vork-termsim-") as folder:
        link = os.path.join(folder, "terminal")
        process = subprocess.Popen(command + ["--pty", link], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            _wait_ready(process)
            yield link
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()


def _wait_ready(process: subprocess.Popen) -> None:
    """Waits for the simulator's "ready" line."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(_READY_SECONDS):
            raise RuntimeError(f"vork-termsim did not start within {_READY_SECONDS} s")
    line = process.stdout.readline().decode(errors="replace")
    if not line.startswith("ready "):
        process.wait()
        problem = process.stderr.read().decode(errors="replace").strip()
        raise RuntimeError(f"vork-termsim did not start: {problem or line.strip()}")
