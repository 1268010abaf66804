"""Terminal files as Python file objects: read, readinto, write, seek, tell,
truncate, the open modes, text mode."""

import io

import pytest

import vork
from conftest import mtime, random_bytes

DATA = random_bytes(5000, seed=1)  # more than four 1024-byte chunks


@pytest.fixture
def data_file(root):
    (root / "data.bin").write_bytes(DATA)
    return root / "data.bin"


def test_open_gives_the_layers_the_builtin_open_gives(term, data_file):
    with term.open("data.bin", "rb", buffering=0) as raw:
        assert isinstance(raw, io.RawIOBase) and isinstance(raw, vork.TerminalFile)
    with term.open("data.bin", "rb") as f:
        assert isinstance(f, io.BufferedReader)
    with term.open("data.bin", "r+b") as f:
        assert isinstance(f, io.BufferedRandom)
    with term.open("new.bin", "wb") as f:
        assert isinstance(f, io.BufferedWriter)
    with term.open("data.bin", "r", encoding="latin-1") as f:
        assert isinstance(f, io.TextIOWrapper) and f.mode == "r"


@pytest.mark.parametrize("buffering", [0, -1])
def test_read_whole_and_in_pieces(term, data_file, buffering):
    with term.open("data.bin", "rb", buffering=buffering) as f:
        assert f.read() == DATA
        assert f.read() == b""
    with term.open("data.bin", "rb", buffering=buffering) as f:
        pieces = []
        while piece := f.read(777):
            pieces.append(piece)
        assert b"".join(pieces) == DATA
        assert f.tell() == len(DATA)


def test_readinto_fills_the_callers_buffer(term, data_file):
    with term.open("data.bin", "rb", buffering=0) as f:
        buffer = bytearray(3000)
        assert f.readinto(buffer) == 3000 and buffer == DATA[:3000]
        assert f.readinto(memoryview(buffer)[:2500]) == 2000
        assert buffer[:2000] == DATA[3000:]
        assert f.readinto(buffer) == 0


# (offset, whence, position after the seek); each seek is followed by a
# read of 100 bytes
SEEKS = [(1500, io.SEEK_SET, 1500), (-600, io.SEEK_CUR, 1000), (300, io.SEEK_CUR, 1400),
         (-10, io.SEEK_END, 4990), (0, io.SEEK_END, 5000), (0, io.SEEK_SET, 0),
         (6000, io.SEEK_SET, 6000)]


@pytest.mark.parametrize("buffering", [0, -1])
def test_seek_and_tell_follow_the_terminal(term, data_file, buffering):
    with term.open("data.bin", "rb", buffering=buffering) as f:
        for offset, whence, position in SEEKS:
            assert f.seek(offset, whence) == position
            assert f.tell() == position
            assert f.read(100) == DATA[position:position + 100]
            assert f.tell() == min(position + 100, max(position, len(DATA)))
    with term.open("data.bin", "rb") as f:
        with pytest.raises(ValueError):
            f.seek(-1)
        with pytest.raises(vork.TerminalError):
            f.seek(-len(DATA) - 1, io.SEEK_END)


def test_write_then_the_file_on_the_terminal_holds_it(term, root):
    with term.open("out.bin", "wb") as f:
        assert f.write(DATA[:1000]) == 1000
        f.write(memoryview(DATA)[1000:])
        assert f.tell() == len(DATA)
    assert (root / "out.bin").read_bytes() == DATA


def test_w_replaces_x_refuses_a_appends(term, root):
    (root / "f.txt").write_bytes(b"a much longer old content")
    with term.open("f.txt", "wb") as f:
        f.write(b"new")
    assert (root / "f.txt").read_bytes() == b"new"
    with pytest.raises(FileExistsError):
        term.open("f.txt", "xb")
    with term.open("g.txt", "xb") as f:
        f.write(b"made")
    with term.open("f.txt", "ab") as f:
        f.write(b"+1")
        f.seek(0)
        f.write(b"+2")  # appends, wherever the position was
    with term.open("h.txt", "a") as f:
        f.write("made by append")
    assert [(root / n).read_bytes() for n in ("f.txt", "g.txt", "h.txt")] == \
        [b"new+1+2", b"made", b"made by append"]


def test_read_and_write_in_place(term, data_file):
    with term.open("data.bin", "r+b") as f:
        f.seek(2000)
        f.write(b"XYZ")
        f.seek(1998)
        assert f.read(7) == DATA[1998:2000] + b"XYZ" + DATA[2003:2005]
        f.truncate(3000)
        assert f.tell() == 2005
        assert f.seek(0, io.SEEK_END) == 3000
    assert data_file.read_bytes() == DATA[:2000] + b"XYZ" + DATA[2003:3000]


def test_text_mode_encodes_and_splits_lines(term, root):
    lines = ["Artikel;Menge\n", "Grüße;3\n", "€uro;1\n"]
    with term.open("t.csv", "w", encoding="utf-8", newline="\r\n") as f:
        f.writelines(lines)
    assert (root / "t.csv").read_bytes() == "".join(lines).replace("\n", "\r\n").encode()
    with term.open("t.csv", encoding="utf-8") as f:
        assert list(f) == lines
        f.seek(0)
        f.readline()
        position = f.tell()
        assert f.readline() == lines[1]
        f.seek(position)
        assert f.read() == "".join(lines[1:])


def test_utime_sets_the_modification_time(term, data_file):
    term.utime("data.bin", 1_234_567_890)
    assert mtime(data_file) == 1_234_567_890
    assert term.stat("data.bin").mtime == 1_234_567_890


def test_a_file_refuses_what_its_mode_does_not_allow(term, data_file):
    with term.open("data.bin", "rb") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    with term.open("w.bin", "wb") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    with pytest.raises(ValueError):
        f.write(b"after close")
    for mode in ["rw", "rbt", "q", "rr"]:
        with pytest.raises(ValueError):
            term.open("data.bin", mode)


def test_closing_the_terminal_flushes_and_closes_its_files(term, root):
    f = term.open("pending.txt", "w")
    f.write("still in the buffer")
    term.close()
    assert f.closed
    assert (root / "pending.txt").read_text() == "still in the buffer"
