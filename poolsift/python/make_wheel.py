#!/usr/bin/env python3
"""Writes the wheel of the Python module: the package, its own copy of the
library and the libraries it loads, and the metadata pip reads. Offline, with
the standard library and the `wheel` module's WheelFile (Debian's python3-wheel),
which writes the RECORD of hashes.

  make_wheel.py --out DIR --version V --platform TAG --package SRC_DIR \
                --readme README.md --library FILE [--library FILE ...]

The first --library is the one the module loads; the others are what it needs
beside it (found there through RUNPATH $ORIGIN, or os.add_dll_directory on Windows).
Prints the path of the wheel it wrote.
"""
import argparse
import os
import sys
import time
import zipfile

from wheel.wheelfile import WheelFile

SUMMARY = "Scans BNB Smart Chain PancakeSwap pools and scores their tokens"
LICENSE = "Proprietary; all rights reserved"


# The wheel's command: `poolsift`, the same as `python -m poolsift`.
ENTRY_POINTS = "[console_scripts]\npoolsift = poolsift.__main__:main\n"

DESCRIBED_PART = "## Using the scanner"


def description(readme):
    """The README's part on the scanner, from its heading to the next part's."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    start = lines.index(DESCRIBED_PART + "\n")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return "".join(lines[start:end]).strip() + "\n"


def metadata(version, body):
    return "".join([
        "Metadata-Version: 2.1\n",
        "Name: poolsift\n",
        f"Version: {version}\n",
        f"Summary: {SUMMARY}\n",
        f"License: {LICENSE}\n",
        "Classifier: License :: Other/Proprietary License\n",
        "Classifier: Programming Language :: Python :: 3\n",
        "Requires-Python: >=3.9\n",
        "Description-Content-Type: text/markdown; charset=UTF-8\n",
        "\n",
        body,
    ])


def wheel_text(tag):
    return "".join([
        "Wheel-Version: 1.0\n",
        "Generator: poolsift make_wheel.py\n",
        "Root-Is-Purelib: false\n",
        f"Tag: {tag}\n",
    ])


def text_entry(arcname):
    """A file the wheel writes itself, readable by all like the copied ones."""
    entry = zipfile.ZipInfo(arcname, date_time=time.localtime()[:6])
    entry.external_attr = 0o100644 << 16  # a regular file, rw-r--r--
    entry.compress_type = zipfile.ZIP_DEFLATED
    return entry


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--platform", required=True, help="linux_x86_64, win_amd64, ...")
    parser.add_argument("--package", required=True, help="folder of the module's .py files")
    parser.add_argument("--readme", required=True, help="README.md, whose scanner part describes the wheel")
    parser.add_argument("--library", action="append", required=True)
    args = parser.parse_args()

    tag = f"py3-none-{args.platform}"
    dist_info = f"poolsift-{args.version}.dist-info"
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, f"poolsift-{args.version}-{tag}.whl")
    sources = sorted(name for name in os.listdir(args.package)
                     if name.endswith(".py") and name != "_location.py")
    loaded = os.path.basename(args.library[0])
    with WheelFile(path, "w") as wheel:
        for name in sources:
            wheel.write(os.path.join(args.package, name), f"poolsift/{name}")
        wheel.writestr(text_entry("poolsift/_location.py"),
                       "# Written by the wheel: the library beside this file.\n"
                       f"LIBRARY = \"{loaded}\"\n")
        for library in args.library:
            wheel.write(library, f"poolsift/{os.path.basename(library)}")
        wheel.writestr(text_entry(f"{dist_info}/METADATA"),
                       metadata(args.version, description(args.readme)).encode("utf-8"))
        wheel.writestr(text_entry(f"{dist_info}/entry_points.txt"), ENTRY_POINTS)
        wheel.writestr(text_entry(f"{dist_info}/WHEEL"), wheel_text(tag))
        wheel.writestr(text_entry(f"{dist_info}/top_level.txt"), "poolsift\n")
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
