"""The Debian packages (CPack, as `./dev package` makes them): one per
component with its files, fields and dependencies; unpacked, their programs
start and find the packaged library, the Python package loads it; lintian
finds no errors."""
import os
import re
from pathlib import Path

import pytest

from conftest import (APP_ID, BUILD, PACKAGES, PROGRAMS, PYTHON_DIR, VERSION, environment,
                      package_files, resolved_library, run, runpaths, tool)

RELEASE = os.environ.get("VORK_DEBIAN_RELEASE", "1")
CPACK = os.environ.get("VORK_CPACK", "cpack")
FULL_VERSION = f"{VERSION}-{RELEASE}"
SECTIONS = {"libvork1": "libs", "libvork-dev": "libdevel", "vork-tools": "comm",
            "kelvra": "comm", "python3-vork": "python"}


def architecture():
    return run(tool("dpkg"), "--print-architecture").stdout.strip()


def multiarch():
    return run("gcc", "-print-multiarch").stdout.strip()


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """Package name -> .deb file, made into a fresh folder."""
    folder = tmp_path_factory.mktemp("debs")
    run(CPACK, "--config", BUILD / "CPackConfig.cmake", "-B", folder, env=environment())
    made = {}
    for deb in folder.glob("*.deb"):
        made[run("dpkg-deb", "-f", deb, "Package").stdout.strip()] = deb
    return made


@pytest.fixture(scope="module")
def unpacked(debs, tmp_path_factory):
    """Every package unpacked into one root, as apt would install them."""
    root = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        run("dpkg-deb", "-x", deb, root)
    return root


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def depends(deb):
    """The Depends field as {package: version constraint or ""}."""
    found = {}
    for item in field(deb, "Depends").split(","):
        match = re.fullmatch(r"\s*([a-z0-9.+-]+)\s*(?:\((.*)\))?\s*", item)
        assert match, item
        found[match.group(1)] = match.group(2) or ""
    return found


def test_one_package_per_component_named_as_debian_names_them(debs):
    assert sorted(debs) == sorted(PACKAGES)
    for name, deb in debs.items():
        arch = "all" if name == "python3-vork" else architecture()
        assert deb.name == f"{name}_{FULL_VERSION}_{arch}.deb"
        assert field(deb, "Version") == FULL_VERSION
        assert field(deb, "Architecture") == arch
        assert field(deb, "Section") == SECTIONS[name]
        assert re.fullmatch(r".+ <[^ @]+@[^ @]+>", field(deb, "Maintainer")), name
        summary, *rest = field(deb, "Description").splitlines()
        assert 0 < len(summary) <= 80 and not summary.lower().startswith(name), name
        assert len(rest) >= 2, f"{name} has no long description"


def test_each_package_holds_exactly_its_files(debs):
    expected = package_files(f"lib/{multiarch()}")
    for name, deb in debs.items():
        listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
        files = {line.split()[5].removeprefix("./usr/") for line in listing
                 if not line.startswith("d")}
        assert files == expected[name], name


def test_dependencies_are_computed_and_name_the_library_by_version(debs):
    library = f"= {FULL_VERSION}"
    found = {name: depends(deb) for name, deb in debs.items()}
    # From dpkg-shlibdeps: the system libraries each binary links.
    assert "libc6" in found["libvork1"] and "zlib1g" in found["libvork1"]
    assert "libqt6widgets6" in found["kelvra"] and "libqt6serialport6" in found["kelvra"]
    assert "libstdc++6" in found["vork-tools"]
    for name in ("libvork-dev", "vork-tools", "kelvra", "python3-vork"):
        assert found[name].get("libvork1") == library, name
    assert "python3" in found["python3-vork"]
    # vork mount links libfuse3 and runs fusermount3, which no library names.
    assert "libfuse3-3" in found["vork-tools"] and "fuse3" in found["vork-tools"]
    # libvork1 tells later packages how to depend on it, and refreshes the
    # loader's cache through libc's trigger.
    control = run("dpkg-deb", "--ctrl-tarfile", debs["libvork1"]).stdout
    assert "./shlibs" in control and "./triggers" in control
    info = run("dpkg-deb", "-I", debs["libvork1"], "shlibs", "triggers").stdout
    assert f"libvork 1 libvork1 (>= {FULL_VERSION})" in info
    assert "activate-noawait ldconfig" in info


def test_unpacked_programs_start_and_find_the_packaged_library(unpacked):
    libdir = unpacked / "usr" / "lib" / multiarch()
    env = environment(LD_LIBRARY_PATH=libdir, QT_QPA_PLATFORM="offscreen")
    library = (libdir / f"libvork.so.{VERSION}").resolve()
    for program in PROGRAMS["vork-tools"] + PROGRAMS["kelvra"]:
        binary = unpacked / "usr" / "bin" / program
        assert runpaths(binary) == [], program  # the system's search path only
        if program in ("vork", "kelvra"):
            assert resolved_library(binary, env) == library, program
        assert run(binary, "--version", env=env).stdout.split()[:2] == [program, VERSION]
        assert "Usage" in run(binary, "--help", env=env).stdout, program
    assert runpaths(library) == []


def test_the_python_package_loads_the_packaged_library(unpacked):
    libdir = unpacked / "usr" / "lib" / multiarch()
    env = environment(PYTHONPATH=unpacked / "usr" / PYTHON_DIR, LD_LIBRARY_PATH=libdir,
                      PYTHONDONTWRITEBYTECODE=1)
    probe = ("import vork, vork._lib as lib\n"
             "lib.library()\n"
             "print(vork.__file__)\n"
             "print(*sorted({p for p in open('/proc/self/maps').read().split()"
             " if 'libvork.so' in p}))\n")
    lines = run("/usr/bin/python3", "-c", probe, env=env).stdout.splitlines()
    assert lines == [str(unpacked / "usr" / PYTHON_DIR / "vork" / "__init__.py"),
                     str((libdir / f"libvork.so.{VERSION}").resolve())]


def test_the_desktop_entry_and_metainfo_are_valid(unpacked):
    run(tool("desktop-file-validate"),
        unpacked / "usr" / "share" / "applications" / f"{APP_ID}.desktop")
    run(tool("appstreamcli"), "validate-tree", "--no-net", unpacked / "usr")


def test_lintian_finds_no_errors(debs):
    result = run(tool("lintian"), "--no-tag-display-limit", *sorted(debs.values()),
                 check=False)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIXPO]: ", line)]
    print("\n".join(tags))  # the warnings, for whoever reads the log
    assert not [tag for tag in tags if tag.startswith("E: ")]
    assert result.returncode == 0, result.stderr
