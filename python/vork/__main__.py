"""python -m vork [-d DEVICE | -p N] [-b BAUD] [--no-compress] [PATH]: lists a
folder of the terminal."""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional

import vork


def _line(entry: vork.DirEntry) -> str:
    kind = "d" if entry.is_dir else "-"
    write = "-" if entry.is_readonly else "w"
    when = (time.strftime("%Y-%m-%d %H:%M", time.localtime(entry.mtime))
            if entry.mtime is not None else "-".center(16))
    name = entry.name + ("/" if entry.is_dir else "")
    return f"{kind}r{write} {entry.size:>10} {when} {name}"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m vork",
                                     description="List a folder of the terminal.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("-d", "--device", help="the serial device (default: $VORK_DEVICE, "
                       "else COM1)")
    where.add_argument("-p", "--port", type=int, help="COM<N> with the library's mapping")
    parser.add_argument("-b", "--baud", type=int, default=115200, help="default 115200")
    parser.add_argument("--no-compress", action="store_true", help="send requests plain")
    parser.add_argument("path", nargs="?", default="", help="a folder or pattern, "
                        "e.g. scans or scans/*.csv (default: the root)")
    args = parser.parse_args(argv)
    try:
        with vork.connect(args.device, port=args.port, baud=args.baud,
                          compress=not args.no_compress) as term:
            for entry in term.scandir(args.path):
                print(_line(entry))
    except vork.Error as e:
        print(f"python -m vork: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
