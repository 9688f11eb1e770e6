"""Packs the stand-in kit: OUT/NAME.zip, written as the release's zip is (the
same member times and permissions, so one commit gives the same bytes). The
release publishes it beside the tool's zip, in its SHA256SUMS and SBOM.

    pack.py --source DIR --out DIR --name NAME MEMBER=FILE..."""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent.parent / "release"))
import pack  # noqa: E402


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
        members.append((name, pathlib.Path(source).read_bytes()))
    options.out.mkdir(parents=True, exist_ok=True)
    archive = options.out / f"{options.name}.zip"
    pack.write_zip(archive, members, pack.source_date_epoch(options.source))

if __name__ == "__main__":
    main()
