#!/usr/bin/env bash
# Throughput on a real-speed serial line: Vork against the terminal
# simulator, and ZMODEM (sz/rz), over the line simulator at 115200 and 9600
# baud. Prints a markdown table and the command that made it.
#
#   bench/line_bench.sh [--quick] [--cli | --mount | --noise [--skip-strict]] [--out FILE]
#                       [--build-dir DIR]
#
# --quick      64 KiB at 115200 baud and 8 KiB at 9600 (a few minutes)
#              instead of 1 MiB and 64 KiB (about 25 minutes)
# --cli        the command-line tool instead: vork get and put of 1 MiB against
#              QMT_CopyFile, and a tree of 200 small files each way (about 12
#              minutes; with --quick 64 KiB and 50 files)
# --mount      vork mount instead: cp of 1 MiB out of the mount and into it
#              against vork get and put, and ls -l of a folder of 200 files with
#              its exchanges (about 7 minutes; with --quick 64 KiB and 50 files).
#              Needs /dev/fuse and fusermount3 (Debian package fuse3)
# --noise      only the noisy lines: 1 MiB of random data at 115200 baud with
#              seeded bit flips at 1e-5 and 1e-4 per byte each way, Vork with
#              fast recovery off and on (compression off and on) against
#              ZMODEM (sz/rz and sz -w 4096), both directions, and a clean line
#              with fast recovery off and on (hours; with --quick 256 KiB, about
#              40 minutes)
# --skip-strict  with --noise: Vork without fast recovery left out on the noisy
#              lines (each lost chunk waits out the 5-s time-out); about an
#              hour
# --out FILE   also write the table to FILE
# --build-dir  the CMake build tree to use (default: build); made when
#              missing, and vork-bench-line built in it when missing or stale
#
# Installs the Debian packages it needs when they are missing (lrzsz for
# sz/rz, and the compiler, cmake and zlib for a fresh machine), as root or
# through sudo. Exit status 1 when any transfer failed or a file arrived
# different from the one sent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command="bench/line_bench.sh${*:+ $*}"

build="$root/build"
driver_args=()
targets=(vork-bench-line)
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) driver_args+=(--quick) ;;
    --cli) targets+=(vork-cli); cli=1 ;;
    --mount) targets+=(vork-cli); mount=1 ;;
    --noise) driver_args+=(--noise) ;;
    --skip-strict) driver_args+=(--skip-strict) ;;
    --out)
      [ $# -ge 2 ] || { echo "line_bench.sh: --out needs a file" >&2; exit 2; }
      driver_args+=(--out "$2"); shift ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "line_bench.sh: --build-dir needs a folder" >&2; exit 2; }
      build=$2; shift ;;
    *) echo "usage: bench/line_bench.sh [--quick] [--cli | --mount | --noise [--skip-strict]] [--out FILE] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

install_missing() {
  local missing=()
  for package in lrzsz cmake make g++ zlib1g-dev pkg-config libfuse3-dev fuse3; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing
if [ ! -f "$build/CMakeCache.txt" ]; then
  # A tree of its own for the benchmark: neither the desktop program nor the
  # tests, so a fresh machine needs neither Qt nor GoogleTest.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVORK_BUILD_KELVRA=OFF -DVORK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >&2
[ -z "${cli:-}" ] || driver_args+=(--cli "$build/cli/vork")
[ -z "${mount:-}" ] || driver_args+=(--mount "$build/cli/vork")

echo "1-minute load average before the run: $(cut -d' ' -f1 /proc/loadavg)" >&2
exec "$build/bench/vork-bench-line" --command "$command" "${driver_args[@]}"
