"""Fixtures: a folder served by the terminal simulator, and a link to it."""

import os

import pytest

import vork
from vork.testing import simulated_terminal


@pytest.fixture
def root(tmp_path):
    """The folder the simulator serves as the terminal's file system."""
    folder = tmp_path / "terminal"
    folder.mkdir()
    return folder


@pytest.fixture
def pc(tmp_path):
    """A folder on the PC side."""
    folder = tmp_path / "pc"
    folder.mkdir()
    return folder


@pytest.fixture
def device(root):
    with simulated_terminal(root) as path:
        yield path


@pytest.fixture
def term(device):
    with vork.connect(device=device) as terminal:
        yield terminal


def random_bytes(size, seed=0):
    """Reproducible bytes that do not compress."""
    import random
    return random.Random(seed).randbytes(size)


def mtime(path):
    return int(os.stat(path).st_mtime)

