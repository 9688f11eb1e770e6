"""Packs the release: OUT/NAME.zip, the shipped binaries beside it in OUT/bin,
and OUT/SHA256SUMS for the zip and those binaries (`sha256sum -c SHA256SUMS`
in OUT checks them all).

    pack.py --source DIR --out DIR --name NAME MEMBER=FILE...

Members are written in the order given, each with the time of the source's
last commit (or SOURCE_DATE_EPOCH where it is set), fixed permissions and no
extra fields, so that one commit always gives the same bytes."""

import argparse
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import time
import zipfile

# The earliest time a zip entry can carry.
ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z


def source_date_epoch(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        done = subprocess.run(
            ["git", "-C", str(source), "log", "-1", "--format=%ct"], capture_output=True, text=True, check=True
        )
        return int(done.stdout.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit(f"{source} is not a git checkout: set SOURCE_DATE_EPOCH to the release's date (seconds since 1970)")


def write_zip(path, members, epoch):
    date_time = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(path, "w") as archive:
        for name, source in members:
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, source.read_bytes(), compresslevel=9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--name", required=True)
    parser.add_argument("members", nargs="+", metavar="MEMBER=FILE")
    options = parser.parse_args()

    members = []
    for item in options.members:
        name, _, source = item.partition("=")
        members.append((name, pathlib.Path(source)))

    out = options.out
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    archive = out / f"{options.name}.zip"
    write_zip(archive, members, source_date_epoch(options.source))

    summed = [archive.name]
    for name, source in members:
        if name.startswith("bin/"):
            (out / name).parent.mkdir(exist_ok=True)
            shutil.copyfile(source, out / name)
            summed.append(name)
    lines = [f"{hashlib.sha256((out / name).read_bytes()).hexdigest()}  {name}\n" for name in summed]
    (out / "SHA256SUMS").write_text("".join(lines), encoding="ascii", newline="\n")


if __name__ == "__main__":
    main()
