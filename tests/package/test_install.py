"""`cmake --install` into a fresh prefix, as a user installs the tree: what
it puts there, that installed programs find the installed library and never
the build tree, that a program outside the tree builds against it with
pkg-config and with CMake and runs against the installed simulator, the
Python package, and Kelvra's settings in the user's folders."""
import filecmp
import os
import select
import signal
import subprocess
import tomllib
from pathlib import Path

import pytest

from conftest import (APP_ID, BUILD, CMAKE, LIBDIR, PYTHON_DIR, SOURCE, VERSION, environment,
                      files_below, package_files, resolved_library, run, runpaths, tool)

CONSUMER = Path(__file__).parent / "consumer"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    run(CMAKE, "--install", BUILD, "--prefix", root)
    return root


@pytest.fixture
def terminal(tmp_path, prefix, simulator):
    """The installed simulator serving a folder with two files."""
    root = tmp_path / "terminal"
    root.mkdir()
    (root / "readme.txt").write_text("hello from the terminal\n")
    (root / "scan-0001.csv").write_bytes(bytes(range(256)) * 40)
    return root, simulator(prefix / "bin" / "vork-termsim", root)


def test_installs_every_packages_files_and_nothing_else(prefix):
    expected = set().union(*package_files().values())
    assert files_below(prefix) == expected


def test_programs_find_the_installed_library_not_the_build_tree(prefix):
    library = (prefix / LIBDIR / f"libvork.so.{VERSION}").resolve()
    for program in ("vork", "kelvra"):
        binary = prefix / "bin" / program
        paths = runpaths(binary)
        assert paths and all(p.startswith("$ORIGIN/") for p in paths), (program, paths)
        assert resolved_library(binary, environment()) == library, program
    for program in ("vork-termsim", "vork-linesim"):  # no libvork: nothing to find
        assert runpaths(prefix / "bin" / program) == []
    assert runpaths(library) == []
    for program in ("vork", "vork-termsim", "vork-linesim", "kelvra"):
        result = run(prefix / "bin" / program, "--version", env=environment())
        assert VERSION in result.stdout.splitlines()[0], (program, result.stdout)


def test_a_program_builds_against_it_with_pkg_config_and_with_cmake(prefix, terminal, tmp_path):
    root, sim = terminal
    source = CONSUMER / "consumer.c"

    # pkg-config: the flags from vork.pc alone; the library is found at run
    # time through LD_LIBRARY_PATH, as for any library outside the system's.
    pkg_env = environment(PKG_CONFIG_PATH=prefix / LIBDIR / "pkgconfig")
    assert run(tool("pkg-config"), "--modversion", "vork", env=pkg_env).stdout.strip() == VERSION
    flags = run("pkg-config", "--cflags", "--libs", "vork", env=pkg_env).stdout.split()
    with_pkg_config = tmp_path / "consumer-pkg-config"
    run("cc", "-std=c11", "-Wall", "-Werror", source, *flags, "-o", with_pkg_config)

    # CMake: find_package(Vork) through CMAKE_PREFIX_PATH, target Vork::vork.
    build = tmp_path / "consumer-cmake"
    configured = run(CMAKE, "-S", CONSUMER, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                     env=environment())
    assert f"Vork {VERSION} from {prefix}/" in configured.stdout
    run(CMAKE, "--build", build, env=environment())
    with_cmake = build / "consumer"

    library = (prefix / LIBDIR / f"libvork.so.{VERSION}").resolve()
    run_env = environment(VORK_COM1=sim.device)
    for program, env in ((with_pkg_config, dict(run_env, LD_LIBRARY_PATH=prefix / LIBDIR)),
                         (with_cmake, run_env)):
        assert resolved_library(program, env) == library
        copy = tmp_path / f"{program.name}.csv"
        version, *listing = run(program, "QMT:\\scan-0001.csv", copy, env=env).stdout.splitlines()
        assert version == f"libvork {VERSION}"
        assert sorted(listing) == ["readme.txt", "scan-0001.csv"]
        assert filecmp.cmp(copy, root / "scan-0001.csv", shallow=False)


@pytest.mark.parametrize("wanted, compatible", [
    ("1", True), (VERSION, True), ("1.0", True), ("0.9", False), ("2", False),
    (f"{int(VERSION.split('.')[0])}.{int(VERSION.split('.')[1]) + 1}", False)])
def test_the_cmake_package_accepts_its_own_major_version(prefix, tmp_path, wanted, compatible):
    parts = (wanted.split(".") + ["0", "0"])[:3]
    script = tmp_path / "check.cmake"
    script.write_text(
        f'set(PACKAGE_FIND_VERSION "{wanted}")\n'
        f'set(PACKAGE_FIND_VERSION_MAJOR {parts[0]})\n'
        f'set(PACKAGE_FIND_VERSION_MINOR {parts[1]})\n'
        f'set(PACKAGE_FIND_VERSION_PATCH {parts[2]})\n'
        f'set(PACKAGE_FIND_VERSION_COUNT {len(wanted.split("."))})\n'
        'set(CMAKE_SIZEOF_VOID_P 8)\n'
        f'include("{prefix}/{LIBDIR}/cmake/Vork/VorkConfigVersion.cmake")\n'
        'message("compatible=${PACKAGE_VERSION_COMPATIBLE}")\n')
    result = run(CMAKE, "-P", script)
    assert f"compatible={'TRUE' if compatible else 'FALSE'}" in result.stderr


def test_the_python_package_loads_the_installed_library(prefix, terminal):
    _, sim = terminal
    env = environment(PYTHONPATH=prefix / PYTHON_DIR, LD_LIBRARY_PATH=prefix / LIBDIR,
                      PYTHONDONTWRITEBYTECODE=1)
    probe = ("import importlib.metadata, vork, vork._lib as lib\n"
             "lib.library()\n"
             "maps = open('/proc/self/maps').read().split()\n"
             "print(vork.__file__)\n"
             "print(importlib.metadata.version('vork'), vork.__version__,"
             " vork.library_version())\n"
             "print(*sorted({p for p in maps if 'libvork.so' in p}))\n")
    lines = run("/usr/bin/python3", "-c", probe, env=env).stdout.splitlines()
    assert lines[0] == str(prefix / PYTHON_DIR / "vork" / "__init__.py")
    assert lines[1] == f"{VERSION} {VERSION} {VERSION}"
    # pip's copy of the version, kept in step with the project's by hand.
    with open(SOURCE / "python" / "pyproject.toml", "rb") as pyproject:
        assert tomllib.load(pyproject)["project"]["version"] == VERSION
    assert lines[2] == str((prefix / LIBDIR / f"libvork.so.{VERSION}").resolve())
    listing = run("/usr/bin/python3", "-m", "vork", "-d", sim.device, env=env).stdout
    assert "readme.txt" in listing and "scan-0001.csv" in listing


def test_an_installed_kelvra_keeps_its_settings_in_the_users_folders(prefix, tmp_path):
    # Run as root, the program folder can be written; being installed decides.
    assert os.access(prefix / "bin", os.W_OK)
    env = environment(HOME=tmp_path / "home", XDG_CONFIG_HOME=tmp_path / "config",
                      XDG_DATA_HOME=tmp_path / "data", QT_QPA_PLATFORM="offscreen",
                      VORK_COM1=tmp_path / "no-such-device")
    kelvra = subprocess.Popen([str(prefix / "bin" / "kelvra")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        said = ""
        while "settings in" not in said or not said.endswith("\n"):
            ready, _, _ = select.select([kelvra.stdout], [], [], 30)
            chunk = os.read(kelvra.stdout.fileno(), 4096).decode() if ready else ""
            assert chunk, f"Kelvra ended or said nothing more: {said!r}"
            said += chunk
    finally:
        kelvra.send_signal(signal.SIGTERM)
        kelvra.wait(timeout=30)
        kelvra.stdout.close()
    assert f"settings in {tmp_path}/config/kelvra/setup.ini\n" in said
    assert (tmp_path / "config" / "kelvra" / "setup.ini").is_file()
    assert (tmp_path / "data" / "kelvra" / "Upload").is_dir()
    assert (tmp_path / "data" / "kelvra" / "Download").is_dir()
    assert sorted(p.name for p in (prefix / "bin").iterdir()) == [
        "kelvra", "vork", "vork-linesim", "vork-termsim"]


def test_the_desktop_entry_and_metainfo_are_valid(prefix):
    run(tool("desktop-file-validate"), prefix / "share" / "applications" / f"{APP_ID}.desktop")
    # The metainfo, its desktop entry and the entry's launchable together.
    run(tool("appstreamcli"), "validate-tree", "--no-net", prefix)
    entry = (prefix / "share" / "applications" / f"{APP_ID}.desktop").read_text().splitlines()
    assert f"Icon={APP_ID}" in entry and "Exec=kelvra" in entry
