"""What the package checks share: where the build tree is (CMake passes it
in the environment), running a program with a time limit, and the terminal
simulator on a virtual serial pair."""
import os
import select
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("VORK_BUILD_DIR", "build")).resolve()
SOURCE = Path(os.environ.get("VORK_SOURCE_DIR", ".")).resolve()
VERSION = os.environ.get("VORK_VERSION", "")
LIBDIR = os.environ.get("VORK_LIBDIR", "lib")  # below the prefix
APP_ID = os.environ.get("KELVRA_APP_ID", "")
CMAKE = os.environ.get("VORK_CMAKE", "cmake")
TIMEOUT = 120


def run(*command, env=None, check=True, **kwargs):
    """Runs a command (text output captured); fails the test with its output
    when it fails and check is set."""
    kwargs.setdefault("capture_output", True)
    result = subprocess.run([str(part) for part in command], env=env, text=True,
                            timeout=TIMEOUT, **kwargs)
    if check and result.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} exited with {result.returncode}\n"
                    f"{result.stdout}\n{result.stderr}")
    return result


def environment(**extra):
    """The environment without the tree's own pointers (VORK_*, library paths),
    so that nothing but what the test names is found."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VORK_") and k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    env["LC_ALL"] = "C.UTF-8"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def tool(name):
    """A Debian tool the checks need (./dev installs them)."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is missing (./dev installs it)")
    return path


def files_below(root: Path):
    """Every file and symbolic link below root, as paths relative to it."""
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def runpaths(binary: Path):
    """The RPATH and RUNPATH entries of an ELF file."""
    dynamic = run("readelf", "-d", binary).stdout
    found = []
    for line in dynamic.splitlines():
        if "(RPATH)" in line or "(RUNPATH)" in line:
            found += line.split("[", 1)[1].rstrip("]").split(":")
    return found


def resolved_library(binary: Path, env):
    """Where the dynamic loader finds libvork.so.1 for binary."""
    for line in run("ldd", binary, env=env).stdout.splitlines():
        if line.strip().startswith("libvork.so.1"):
            return Path(line.split("=>")[1].split("(")[0].strip()).resolve()
    return None


class Simulator:
    """vork-termsim serving a folder on a virtual serial pair."""

    def __init__(self, program: Path, root: Path, device: Path, env):
        self.device = device
        self.process = subprocess.Popen(
            [str(program), "--root", str(root), "--pty", str(device)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("ready "):
            self.stop()
            pytest.fail(f"the simulator did not start: {line!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def simulator(tmp_path):
    """Starts a simulator from a given program on a folder; stopped after the test."""
    started = []

    def start(program: Path, root: Path, env=None):
        sim = Simulator(program, root, tmp_path / f"com{len(started)}", env or environment())
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


PYTHON_DIR = os.environ.get("VORK_PYTHON_DIR", "lib/python3/dist-packages")
BUILD_TYPE = os.environ.get("VORK_BUILD_TYPE", "RelWithDebInfo")
PACKAGES = ("libvork1", "libvork-dev", "vork-tools", "kelvra", "python3-vork")
PROGRAMS = {"vork-tools": ("vork", "vork-termsim", "vork-linesim"), "kelvra": ("kelvra",)}


def package_files(libdir=LIBDIR):
    """What each package (install component) puts below the prefix."""
    def man_pages(package):
        return {f"share/man/man1/{program}.1.gz" for program in PROGRAMS[package]}

    modules = {p.name for p in (SOURCE / "python" / "vork").iterdir()
               if p.suffix == ".py" or p.name == "py.typed"}
    cmake = f"{libdir}/cmake/Vork"
    files = {
        "libvork1": {f"{libdir}/libvork.so.1", f"{libdir}/libvork.so.{VERSION}"},
        "libvork-dev": {"include/vork.h", f"{libdir}/libvork.so", f"{libdir}/pkgconfig/vork.pc",
                        f"{cmake}/VorkConfig.cmake", f"{cmake}/VorkConfigVersion.cmake",
                        f"{cmake}/VorkTargets.cmake",
                        f"{cmake}/VorkTargets-{BUILD_TYPE.lower()}.cmake"},
        "vork-tools": {f"bin/{program}" for program in PROGRAMS["vork-tools"]}
        | man_pages("vork-tools"),
        "kelvra": {"bin/kelvra", f"share/applications/{APP_ID}.desktop",
                   f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                   f"share/metainfo/{APP_ID}.metainfo.xml", "share/kelvra/installed"}
        | man_pages("kelvra"),
        "python3-vork": {f"{PYTHON_DIR}/vork/{name}" for name in modules}
        | {f"{PYTHON_DIR}/vork-{VERSION}.dist-info/METADATA"},
    }
    for package, listed in files.items():
        listed |= {f"share/doc/{package}/copyright", f"share/doc/{package}/changelog.Debian.gz"}
    return files
