"""Keeping files in step: --sync, --preserve, resume (-c) and --verify."""
import json
import os
import signal
import subprocess

from conftest import VORK, read_tree, tool_env, write_tree

# Fault tests give up on a lost answer after one second instead of 20 (not
# less: a busy machine may take some hundred ms over an answer that comes).
FAST_FAIL = ["--timeout", "1000", "--retries", "0"]


def objects(result):
    return [json.loads(line) for line in result.stdout.splitlines()]


def files_of(result):
    return [o for o in objects(result) if o["type"] == "file"]


def summary_of(result):
    return objects(result)[-1]


def test_sync_copies_nothing_the_second_time(terminal, tmp_path):
    local = tmp_path / "pc"
    write_tree(local, {"a.txt": "a" * 3000, "sub/b.txt": "b", "sub/deeper/c.txt": "c" * 10})
    first = terminal.run("--json", "put", "-r", "--sync", str(local), ":")
    assert summary_of(first)["done"] == 3, first.stderr
    again = terminal.run("--json", "put", "-r", "--sync", str(local), ":")
    assert (summary_of(again)["done"], summary_of(again)["skipped"]) == (0, 3)
    assert summary_of(again)["bytes"] == 0

    back = tmp_path / "back"
    back.mkdir()
    assert summary_of(terminal.run("--json", "get", "-r", "--sync", ":pc", str(back)))["done"] == 3
    again = terminal.run("--json", "get", "-r", "--sync", ":pc", str(back))
    assert (summary_of(again)["done"], summary_of(again)["skipped"]) == (0, 3)
    assert read_tree(back / "pc") == read_tree(local)

    # A changed file is copied again, the others are not.
    (local / "sub" / "b.txt").write_text("bb")
    changed = terminal.run("--json", "put", "-r", "--sync", str(local), ":")
    assert [f["source"].endswith("b.txt") for f in files_of(changed) if f["status"] == "done"] == [True]
    assert (terminal.root / "pc" / "sub" / "b.txt").read_text() == "bb"


def test_size_only_ignores_the_time(terminal, tmp_path):
    write_tree(terminal.root, {"a.txt": "terminal"})
    local = tmp_path / "pc"
    write_tree(local, {"a.txt": "pc-side!"})  # the same size, another time
    os.utime(local / "a.txt", (1500000000, 1500000000))
    result = terminal.run("--json", "get", "--sync", "--size-only", ":a.txt", str(local))
    assert summary_of(result)["skipped"] == 1
    assert (local / "a.txt").read_text() == "pc-side!"
    result = terminal.run("--json", "get", "--sync", ":a.txt", str(local))
    assert summary_of(result)["done"] == 1
    assert (local / "a.txt").read_text() == "terminal"


def test_preserve_carries_the_time_both_ways(terminal, tmp_path):
    write_tree(terminal.root, {"t.txt": "from the terminal"})
    os.utime(terminal.root / "t.txt", (1600000000, 1600000000))
    local = tmp_path / "pc"
    write_tree(local, {"p.txt": "from the pc"})
    os.utime(local / "p.txt", (1500000000, 1500000000))
    assert terminal.run("get", "--preserve", ":t.txt", str(local)).returncode == 0
    assert terminal.run("put", "--preserve", str(local / "p.txt"), ":").returncode == 0
    assert int(os.stat(local / "t.txt").st_mtime) == 1600000000
    assert int(os.stat(terminal.root / "p.txt").st_mtime) == 1500000000
    listed = json.loads(terminal.run("--json", "ls", "p.txt").stdout)
    assert listed["modified"] == 1500000000


def test_a_broken_get_is_resumed_from_its_part(make_terminal, tmp_path):
    # The sixth read chunk is never answered: the first run breaks after
    # five, the second finds the answer again.
    terminal = make_terminal("--fault", "ignore:code=12#6")
    source = os.urandom(20_000)
    write_tree(terminal.root, {"scan.bin": source})
    local = tmp_path / "pc"
    local.mkdir()
    broken = terminal.run(*FAST_FAIL, "get", ":scan.bin", str(local))
    assert broken.returncode == 1
    assert "scan.bin.vork-part" in broken.stderr and "-c" in broken.stderr
    assert not (local / "scan.bin").exists()  # nothing that looks whole
    part = (local / "scan.bin.vork-part").read_bytes()
    assert 0 < len(part) < len(source) and source.startswith(part)

    # Plant a difference in the kept part: a resume copies only the rest,
    # so the planted byte stays; with --verify the kept part is compared
    # first and the file copied again.
    (local / "scan.bin.vork-part").write_bytes(b"\xff" + part[1:])
    resumed = terminal.run("--json", "get", "-c", ":scan.bin", str(local))
    assert resumed.returncode == 0, resumed.stderr
    [done] = files_of(resumed)
    assert (done["resumed_from"], done["bytes"]) == (len(part), len(source) - len(part))
    assert (local / "scan.bin").read_bytes() == b"\xff" + source[1:]
    assert not (local / "scan.bin.vork-part").exists()

    (local / "scan.bin").write_bytes(b"\xff" + source[1:len(part)])
    verified = terminal.run("--json", "get", "-c", "--verify", ":scan.bin", str(local))
    assert verified.returncode == 0, verified.stderr
    assert (local / "scan.bin").read_bytes() == source


def test_a_broken_put_says_so_and_is_resumed(make_terminal, tmp_path):
    terminal = make_terminal("--fault", "ignore:code=13#3")
    source = os.urandom(10_000)
    local = tmp_path / "big.bin"
    local.write_bytes(source)
    broken = terminal.run(*FAST_FAIL, "put", str(local), ":")
    assert broken.returncode == 1
    assert "the terminal keeps the part copied" in broken.stderr
    part = (terminal.root / "big.bin").read_bytes()
    assert 0 < len(part) < len(source) and source.startswith(part)

    resumed = terminal.run("--json", "put", "-c", str(local), ":")
    assert resumed.returncode == 0, resumed.stderr
    [done] = files_of(resumed)
    assert (done["resumed_from"], done["bytes"]) == (len(part), len(source) - len(part))
    assert (terminal.root / "big.bin").read_bytes() == source
    # A complete target is done at once.
    again = terminal.run("--json", "put", "-c", str(local), ":")
    assert files_of(again)[0]["bytes"] == 0


def test_verify_catches_a_planted_difference(make_terminal, tmp_path):
    # A put reads the terminal's copy back: its second read block comes
    # late, and meanwhile the test changes the terminal's file.
    terminal = make_terminal("--fault", "late=2000:code=12#3")
    source = os.urandom(8192)
    local = tmp_path / "v.bin"
    local.write_bytes(source)
    process = subprocess.Popen(
        [VORK, "-d", str(terminal.device), "--json", "put", "--verify", str(local), ":"],
        env=tool_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = []
    for line in process.stdout:
        seen.append(json.loads(line))
        if seen[-1]["type"] == "progress" and seen[-1]["phase"] == "verify":
            with open(terminal.root / "v.bin", "r+b") as planted:
                planted.seek(8000)
                planted.write(b"\x00" if source[8000] != 0 else b"\x01")
            break
    seen += [json.loads(line) for line in process.stdout]
    stderr = process.stderr.read()
    process.wait(timeout=60)
    process.stdout.close()
    process.stderr.close()
    assert process.returncode == 1
    assert "differs" in stderr
    assert [o["status"] for o in seen if o["type"] == "file"] == ["failed"]


def test_ctrl_c_keeps_the_part_for_a_resume(make_terminal, tmp_path):
    terminal = make_terminal("--fault", "late=1500:code=12#3")
    source = os.urandom(30_000)
    write_tree(terminal.root, {"a.bin": source})
    local = tmp_path / "pc"
    local.mkdir()
    process = subprocess.Popen([VORK, "-d", str(terminal.device), "--json", "get", "-c",
                                ":a.bin", str(local)], env=tool_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        if json.loads(line)["type"] == "progress":
            process.send_signal(signal.SIGINT)
            break
    rest = process.stdout.read()
    process.wait(timeout=60)
    process.stdout.close()
    assert process.returncode == 130
    assert json.loads(rest.splitlines()[-1])["type"] == "summary"
    assert not (local / "a.bin").exists()
    part = (local / "a.bin.vork-part").read_bytes()
    assert source.startswith(part)
    assert terminal.run("get", "-c", ":a.bin", str(local)).returncode == 0
    assert (local / "a.bin").read_bytes() == source
