"""Copying files between the PC and the terminal with vork get, put and mv."""
import json
import os
import re
import select
import signal
import subprocess

import pytest

from conftest import VORK, read_tree, tool_env, write_tree

TREE = {
    "top.txt": "top\n",
    "scans/a.csv": "1,2,3\n" * 500,
    "scans/empty.dat": b"",
    "scans/with space é.bin": bytes(range(256)) * 13,
    "scans/inner/deeper/ü.txt": "deep\n",
    "scans/inner/big.bin": os.urandom(5000),
}


def ok(result):
    assert result.returncode == 0, result.stderr
    return result


def summary(result):
    return result.stdout.splitlines()[-1]


@pytest.mark.parametrize("source, target, expected", [
    ([":top.txt"], "top.txt", {"top.txt": "top\n"}),
    (["QMT:scans/a.csv"], ".", {"a.csv": "1,2,3\n" * 500}),
    ([":scans\\with space é.bin", ":scans/empty.dat"], ".",
     {"with space é.bin": bytes(range(256)) * 13, "empty.dat": b""}),
    ([":scans/*.csv"], "./", {"a.csv": "1,2,3\n" * 500}),
    ([":top.txt"], "renamed.txt", {"renamed.txt": "top\n"}),
])
def test_get_files(terminal, tmp_path, source, target, expected):
    write_tree(terminal.root, TREE)
    local = tmp_path / "pc"
    local.mkdir()
    result = ok(terminal.run("get", *source, target, cwd=local))
    assert read_tree(local) == {k: v if isinstance(v, bytes) else v.encode()
                                for k, v in expected.items()}
    assert summary(result).startswith(f"{len(expected)} file")


def test_get_and_put_trees_are_byte_identical(terminal, tmp_path):
    write_tree(terminal.root, TREE)
    (terminal.root / "scans" / "empty folder").mkdir()
    local = tmp_path / "pc"
    local.mkdir()
    result = ok(terminal.run("get", "-r", ":scans", str(local)))
    assert summary(result).startswith("5 files done, 0 skipped, 0 failed; ")
    assert read_tree(local / "scans") == read_tree(terminal.root / "scans")
    assert (local / "scans" / "empty folder").is_dir()
    # A target folder that does not exist becomes the copy itself, as with cp -r.
    ok(terminal.run("get", "-r", ":scans/inner", str(tmp_path / "copy")))
    assert read_tree(tmp_path / "copy") == read_tree(terminal.root / "scans" / "inner")

    ok(terminal.run("put", "-r", str(local / "scans"), ":back"))
    assert read_tree(terminal.root / "back") == read_tree(local / "scans")
    ok(terminal.run("put", "-r", str(local / "scans"), ":back"))  # into the folder now
    assert read_tree(terminal.root / "back" / "scans") == read_tree(local / "scans")
    ok(terminal.run("put", str(local / "scans" / "a.csv"), str(tmp_path / "pc" / "scans" / "empty.dat"), ":"))
    assert (terminal.root / "a.csv").read_bytes() == (local / "scans" / "a.csv").read_bytes()
    assert not any(p.name.endswith(".vork-part") for p in local.rglob("*"))


def test_put_names_the_file_on_the_terminal(terminal, tmp_path):
    (terminal.root / "data").mkdir()
    source = tmp_path / "prices.txt"
    source.write_text("1.00\n")
    ok(terminal.run("put", str(source), ":data/new name.txt"))
    ok(terminal.run("put", str(source), "QMT:\\data"))
    assert sorted(p.name for p in (terminal.root / "data").iterdir()) == [
        "new name.txt", "prices.txt"]


def test_get_no_clobber_and_update(terminal, tmp_path):
    write_tree(terminal.root, {"old.txt": "terminal old", "new.txt": "terminal new",
                               "fresh.txt": "terminal fresh"})
    os.utime(terminal.root / "old.txt", (1600000000, 1600000000))
    os.utime(terminal.root / "new.txt", (1700000000, 1700000000))
    local = tmp_path / "pc"
    write_tree(local, {"old.txt": "pc", "new.txt": "pc"})
    for name in ("old.txt", "new.txt"):
        os.utime(local / name, (1650000000, 1650000000))

    result = ok(terminal.run("get", "-n", ":*.txt", str(local)))
    assert summary(result).startswith("1 file done, 2 skipped, 0 failed")
    assert (local / "old.txt").read_text() == "pc" and (local / "new.txt").read_text() == "pc"
    assert (local / "fresh.txt").read_text() == "terminal fresh"

    result = ok(terminal.run("get", "-u", ":*.txt", str(local)))
    assert (local / "old.txt").read_text() == "pc"          # the terminal's is older
    assert (local / "new.txt").read_text() == "terminal new"  # the terminal's is newer


def test_put_no_clobber_and_default_replace(terminal, tmp_path):
    write_tree(terminal.root, {"up/a.txt": "terminal"})
    local = tmp_path / "up"
    write_tree(local, {"a.txt": "pc a", "b.txt": "pc b"})
    result = ok(terminal.run("put", "-r", "-n", str(local), ":"))
    assert summary(result).startswith("1 file done, 1 skipped")
    assert (terminal.root / "up" / "a.txt").read_text() == "terminal"
    ok(terminal.run("put", "-r", str(local), ":"))
    assert read_tree(terminal.root / "up") == read_tree(local)


def test_json_reports_each_file_and_a_summary(terminal, tmp_path):
    write_tree(terminal.root, {"a.txt": "a" * 3000, "b.txt": "b"})
    result = terminal.run("--json", "get", ":a.txt", ":b.txt", ":nope.txt", str(tmp_path))
    assert result.returncode == 1
    objects = [json.loads(line) for line in result.stdout.splitlines()]
    files = [o for o in objects if o["type"] == "file"]
    assert [(f["source"], f["status"]) for f in files] == [("a.txt", "done"), ("b.txt", "done")]
    assert files[0]["size"] == 3000 and files[0]["bytes"] == 3000
    assert any(o["type"] == "error" and o["what"] == "get nope.txt" for o in objects)
    assert objects[-1]["type"] == "summary"
    assert (objects[-1]["done"], objects[-1]["failed"], objects[-1]["bytes"]) == (2, 1, 3001)
    assert any(o["type"] == "progress" for o in objects)


def test_a_missing_file_fails_alone(terminal, tmp_path):
    write_tree(terminal.root, {"scans/b.csv": "b"})
    result = terminal.run("get", ":scans/a.csv", ":scans/b.csv", str(tmp_path))
    assert result.returncode == 1
    assert result.stderr == "vork: get scans/a.csv: no such file on the terminal\n"
    assert (tmp_path / "b.csv").read_text() == "b"
    assert summary(result).startswith("1 file done, 0 skipped, 1 failed")
    result = terminal.run("put", str(tmp_path / "nope.txt"), ":")
    assert result.returncode == 1
    assert result.stderr.startswith(f"vork: put {tmp_path / 'nope.txt'}: ")


@pytest.mark.parametrize("args", [
    ["get", ":a.txt"], ["get", ":a.txt", ":b.txt"], ["put", "a.txt"],
    ["put", ":a.txt", ":"], ["get", "-n", "-u", ":a", "."], ["get", "--size-only", ":a", "."],
    ["get", ":a.txt", ":b.txt", "/nonexistent-folder/"], ["mv", "a.txt"],
])
def test_transfer_usage_errors(args):
    result = subprocess.run([VORK, "-d", "/nonexistent", *args], env=tool_env(),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr


def test_mv_moves_files_and_folders(terminal):
    write_tree(terminal.root, {"a.txt": "a", "dir/b.txt": "b", "dir/sub/c.txt": "c",
                               "dest/keep.txt": "k"})
    os.utime(terminal.root / "a.txt", (1600000000, 1600000000))
    ok(terminal.run("mv", "a.txt", "renamed.txt"))
    ok(terminal.run("mv", "dir", "dest"))
    assert read_tree(terminal.root) == {
        "renamed.txt": b"a", "dest/keep.txt": b"k", "dest/dir/b.txt": b"b",
        "dest/dir/sub/c.txt": b"c"}
    result = terminal.run("mv", "nope", "x")
    assert result.returncode == 1
    assert result.stderr == "vork: mv nope: no such file on the terminal\n"


def read_all(fd):
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        data += chunk
    return data


def test_progress_is_drawn_on_a_terminal_only(terminal, tmp_path):
    write_tree(terminal.root, {"big.bin": os.urandom(200_000)})
    master, slave = os.openpty()
    try:
        process = subprocess.Popen([VORK, "-d", str(terminal.device), "get", ":big.bin",
                                    str(tmp_path / "a.bin")], env=tool_env(),
                                   stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        drawn = read_all(master)
        process.wait(timeout=60)
        process.stdout.close()
    finally:
        os.close(master)
    assert process.returncode == 0
    assert b"\r" in drawn and b"big.bin" in drawn and b"100%" in drawn
    assert drawn.endswith(b"\r\x1b[K"), drawn[-40:]  # the line is gone at the end

    piped = terminal.run("get", ":big.bin", str(tmp_path / "b.bin"))
    assert piped.returncode == 0 and piped.stderr == ""
    assert "\r" not in piped.stdout and len(piped.stdout.splitlines()) == 1
    quiet = terminal.run("-q", "get", ":big.bin", str(tmp_path / "c.bin"))
    assert quiet.stdout == "" and quiet.stderr == ""


def test_ctrl_c_ends_the_current_file_cleanly(make_terminal, tmp_path):
    # The first read chunk of the first file answers late, so that the
    # interrupt meets a file in the middle of its copy.
    terminal = make_terminal("--fault", "late=1500:code=12#1")
    write_tree(terminal.root, {"a.bin": os.urandom(50_000), "b.bin": os.urandom(50_000)})
    local = tmp_path / "pc"
    local.mkdir()
    process = subprocess.Popen([VORK, "-d", str(terminal.device), "--json", "get", ":*.bin",
                                str(local)], env=tool_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    objects = []
    for line in process.stdout:
        objects.append(json.loads(line))
        if objects[-1]["type"] == "progress":
            process.send_signal(signal.SIGINT)
            break
    objects += [json.loads(line) for line in process.stdout]
    process.wait(timeout=60)
    process.stderr.close()
    process.stdout.close()
    assert process.returncode == 130
    assert objects[-1]["type"] == "summary" and objects[-1]["done"] <= 1
    assert not (local / "b.bin").exists()
    # Nothing that looks whole and is not: the file is complete or absent.
    names = [p.name for p in local.iterdir()]
    assert names in ([], ["a.bin"])
    if names:
        assert (local / "a.bin").read_bytes() == (terminal.root / "a.bin").read_bytes()


@pytest.mark.parametrize("strict, link", [
    ([], "; link: 2 repeats, 1 time-out, 1 damaged frame"),
    (["--strict"], "; link: 2 repeats, 2 time-outs, 1 damaged frame"),
])
def test_the_summary_tells_what_the_link_went_through(make_terminal, tmp_path, strict, link):
    # A lost answer costs a time-out; a damaged one ends its attempt at once
    # (fast recovery, the default), or waits its time-out too with --strict.
    terminal = make_terminal("--fault", "drop:code=12#2", "--fault", "corrupt:code=12#4")
    write_tree(terminal.root, {"a.bin": os.urandom(8000)})
    result = ok(terminal.run(*strict, "--timeout", "300", "get", ":a.bin", str(tmp_path)))
    assert (tmp_path / "a.bin").read_bytes() == (terminal.root / "a.bin").read_bytes()
    line = summary(result)
    assert line.startswith("1 file done, 0 skipped, 0 failed; 7.8 KiB in ")
    assert line.endswith(link), line
    clean = ok(terminal.run("--json", "get", ":a.bin", str(tmp_path / "again.bin")))
    counts = json.loads(clean.stdout.splitlines()[-1])["link"]
    assert counts == {"repeats": 0, "timeouts": 0, "damaged_frames": 0}
    assert "link:" not in summary(ok(terminal.run("get", ":a.bin", str(tmp_path / "x.bin"))))


def test_a_terminal_gone_mid_run_ends_it_with_status_3(make_terminal, tmp_path):
    terminal = make_terminal("--fault", "late=1500:code=12#1")
    write_tree(terminal.root, {"a.bin": os.urandom(20_000), "b.bin": os.urandom(20_000)})
    process = subprocess.Popen([VORK, "-d", str(terminal.device), "--json", "--timeout", "500",
                                "get", ":*.bin", str(tmp_path)], env=tool_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in process.stdout:
        if json.loads(line)["type"] == "progress":
            terminal.process.kill()  # the device hangs up under the copy
            break
    rest = process.stdout.read()
    stderr = process.stderr.read()
    process.wait(timeout=60)
    process.stdout.close()
    process.stderr.close()
    assert process.returncode == 3, stderr
    assert json.loads(rest.splitlines()[-1])["failed"] == 1  # b.bin was not tried
    assert not any(tmp_path.glob("*.bin"))
