"""Listing, looking at and changing the terminal's file system with vork."""
import json
import os
import time

import pytest

from conftest import read_tree, run_vork, tool_env, write_tree

TREE = {
    "a.txt": "hello\n",
    "scans/b.csv": "1,2\n",
    "scans/c.CSV": "3,4,5\n",
    "scans/notes.txt": "",
    "scans/deep/d.csv": "6\n",
    "scans/naïve file é.txt": "x" * 1500,
}


@pytest.fixture
def filled(terminal):
    write_tree(terminal.root, TREE)
    os.utime(terminal.root / "a.txt", (1700000000, 1700000000))
    return terminal


def lines(result):
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("args, expected", [
    (["ls"], ["a.txt", "scans"]),
    (["ls", "scans"], ["b.csv", "c.CSV", "deep", "naïve file é.txt", "notes.txt"]),
    (["ls", ":scans\\deep"], ["d.csv"]),
    (["ls", "QMT:scans/deep/"], ["d.csv"]),
    (["ls", "scans/*.csv"], ["scans/b.csv", "scans/c.CSV"]),
    (["ls", "scans/?.csv", "a.txt"], ["scans/b.csv", "scans/c.CSV", "a.txt"]),
    (["ls", "-R", "scans"],
     ["scans:", "b.csv", "c.CSV", "deep", "naïve file é.txt", "notes.txt", "",
      "scans/deep:", "d.csv"]),
])
def test_ls_lists_names(filled, args, expected):
    assert lines(filled.run(*args)) == expected


def test_ls_long_shows_attributes_size_and_time(filled):
    (filled.root / "scans" / "b.csv").chmod(0o444)
    os.utime(filled.root / "scans" / "b.csv", (1700000000, 1700000000))
    out = lines(filled.run("ls", "-l", "a.txt", "scans"))
    assert out[0].split() == ["----a", "6", "2023-11-14", "22:13", "a.txt"]
    assert "-r--a 4 2023-11-14 22:13 b.csv" in [" ".join(line.split()) for line in out]
    assert any(line.startswith("d----") and line.endswith(" deep") for line in out)
    assert any(line.endswith(" 1500  1970-01-01 00:00  naïve file é.txt") or
               (line.split()[1:2] == ["1500"] and line.endswith("naïve file é.txt"))
               for line in out)


def test_ls_json_is_one_object_per_entry(filled):
    result = filled.run("--json", "ls", "-R")
    objects = [json.loads(line) for line in lines(result)]
    assert {o["type"] for o in objects} == {"entry"}
    by_path = {o["path"]: o for o in objects}
    assert set(by_path) == {"a.txt", "scans", "scans/b.csv", "scans/c.CSV", "scans/notes.txt",
                            "scans/deep", "scans/deep/d.csv", "scans/naïve file é.txt"}
    assert by_path["a.txt"] == {"type": "entry", "path": "a.txt", "name": "a.txt",
                                "folder": False, "size": 6, "attributes": 0x20,
                                "modified": 1700000000}
    assert by_path["scans/deep"]["folder"] is True


def test_names_in_a_c_locale_are_utf8(filled):
    # The library takes a C locale as UTF-8; so does the tool.
    env = tool_env(LC_ALL="C")
    result = run_vork("-d", str(filled.device), "ls", "scans/na*", env=env)
    assert result.stdout == "scans/naïve file é.txt\n", result.stderr


@pytest.mark.parametrize("args, message", [
    (["ls", "nope"], "vork: ls nope: no such file on the terminal"),
    (["ls", "scans/*.doc"], "vork: ls scans/*.doc: nothing matches on the terminal"),
    (["stat", "scans/nope.csv"], "vork: stat scans/nope.csv: no such file on the terminal"),
    (["rm", "nope"], "vork: rm nope: no such file on the terminal"),
    (["rm", "scans"], "vork: rm scans: is a folder"),
    (["rmdir", "scans"], "vork: rmdir scans: the folder is not empty"),
    (["rmdir", "a.txt"], "vork: rmdir a.txt: not a folder"),
    (["mkdir", "scans"], "vork: mkdir scans: the folder exists"),
    (["mkdir", "x/y"], "vork: mkdir x/y: no such folder on the terminal: x"),
    (["ls", "../x"], "vork: ls ../x: not a terminal path"),
])
def test_failures_name_the_path_and_the_reason(filled, args, message):
    before = read_tree(filled.root)
    result = filled.run(*args)
    assert result.returncode == 1
    assert result.stderr.startswith(message), result.stderr
    assert len(result.stderr.splitlines()) == 1
    assert read_tree(filled.root) == before


def test_one_failure_does_not_stop_the_others(filled):
    result = filled.run("ls", "nope", "a.txt")
    assert result.returncode == 1
    assert result.stdout == "a.txt\n"


def test_stat_shows_size_attributes_and_times(filled):
    result = filled.run("stat", "a.txt", "scans")
    out = lines(result)
    assert out[:6] == ["a.txt", "  type:       file", "  size:       6 bytes",
                       "  attributes: ----a (0x20)",
                       "  modified:   2023-11-14 22:13:20 +0000",
                       "  accessed:   2023-11-14 22:13:20 +0000"]
    assert "  type:       folder" in out
    record = json.loads(filled.run("--json", "stat", "a.txt").stdout)
    assert record["modified"] == 1700000000 and record["size"] == 6
    assert "created" in record and "accessed" in record


def test_rm_mkdir_rmdir_change_the_tree(filled):
    root = filled.root
    assert filled.run("mkdir", "-p", "new/inner/most").returncode == 0
    assert (root / "new" / "inner" / "most").is_dir()
    assert filled.run("mkdir", "-p", "new/inner").returncode == 0  # exists: fine with -p
    assert filled.run("mkdir", "new/other").returncode == 0
    assert filled.run("rmdir", "new/other").returncode == 0
    assert not (root / "new" / "other").exists()

    assert filled.run("rm", "scans/*.csv").returncode == 0  # the terminal ignores case
    assert sorted(p.name for p in (root / "scans").iterdir()) == [
        "deep", "naïve file é.txt", "notes.txt"]
    assert filled.run("rm", "-r", "scans", "new").returncode == 0
    assert sorted(p.name for p in root.iterdir()) == ["a.txt"]
    assert filled.run("rm", "-f", "gone", "scans").returncode == 0
    assert filled.run("rm", "a.txt").returncode == 0
    assert list(root.iterdir()) == []


def test_rm_refuses_the_root(filled):
    result = filled.run("rm", "-r", "/")
    assert result.returncode == 1 and "root" in result.stderr
    assert (filled.root / "a.txt").exists()


def test_info_shows_the_terminal(filled):
    out = "\n".join(lines(filled.run("info")))
    assert "Version:    1.2.20261211" in out
    assert "Memory:     64.0 MiB, 40.0 MiB available (37% in use)" in out
    assert f"Link:       {filled.device} at 115200 baud, compression on" in out
    record = json.loads(filled.run("--json", "--no-compress", "info").stdout)
    assert record["type"] == "info" and record["version"] == "1.2.20261211"
    assert record["power"]["battery_life_percent"] == 87
    assert record["system"]["page_size"] == 4096
    assert record["link"].endswith("compression off")


def test_ring_hands_over_the_text(filled):
    assert filled.run("ring", "hello", "there").returncode == 0
    result = filled.run("ring", "x" * 300)
    assert result.returncode == 1 and result.stderr.startswith("vork: ring: ")


# ---- The link ---------------------------------------------------------------------------


def test_a_missing_device_is_named(tmp_path):
    result = run_vork("-d", str(tmp_path / "ttyUSB9"), "ls")
    assert result.returncode == 3
    assert result.stderr.startswith(f"vork: no such serial device: {tmp_path / 'ttyUSB9'}")
    assert "plugged in" in result.stderr


def test_a_missing_com_port_is_named(tmp_path):
    result = run_vork("-p", "77", "ls", env=tool_env(VORK_COM77=str(tmp_path / "gone")))
    assert result.returncode == 3
    assert result.stderr.startswith(f"vork: COM77: no such serial device: {tmp_path / 'gone'}")


def test_a_silent_terminal_is_reported_within_two_seconds():
    master, slave = os.openpty()
    try:
        started = time.monotonic()
        result = run_vork("-d", os.ttyname(slave), "-b", "9600", "ls")
        elapsed = time.monotonic() - started
    finally:
        os.close(master)
        os.close(slave)
    assert result.returncode == 3
    assert result.stderr.startswith("vork: no answer from the terminal on /dev/pts/")
    assert "at 9600 baud" in result.stderr and "cable" in result.stderr
    assert elapsed < 3.5, elapsed


def test_device_from_the_environment(filled):
    result = run_vork("ls", env=tool_env(VORK_DEVICE=str(filled.device)))
    assert result.stdout.split() == ["a.txt", "scans"]


# ---- The command line -------------------------------------------------------------------


@pytest.mark.parametrize("args", [
    [], ["frobnicate"], ["ls", "-x"], ["-b"], ["-b", "fast", "ls"], ["--timeout", "0", "ls"],
    ["stat"], ["rm"], ["mkdir"], ["rmdir"], ["ring"], ["-d", "/dev/null", "-p", "2", "ls"],
])
def test_usage_errors_exit_2(args):
    result = run_vork(*args)
    assert result.returncode == 2
    assert result.stderr.startswith("vork: ") and "--help" in result.stderr


@pytest.mark.parametrize("command", ["info", "ls", "stat", "rm", "mkdir", "rmdir", "ring"])
def test_every_command_has_help(command):
    result = run_vork(command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("Usage: vork ")
    assert command in result.stdout.splitlines()[0]
    assert command in run_vork("--help").stdout


def test_version_does_not_open_the_port():
    result = run_vork("-d", "/nonexistent/port", "--version")
    assert result.returncode == 0
    assert result.stdout.startswith("vork ") and "libvork" in result.stdout


def test_verbose_traces_the_wire_on_standard_error(filled):
    traced = filled.run("-v", "ls")
    assert traced.returncode == 0 and traced.stdout.split() == ["a.txt", "scans"]
    assert "-> code 0 " in traced.stderr and "<- code 5 " in traced.stderr
    assert filled.run("ls").stderr == ""
