"""Makes the release in OUT: NAME.zip, NAME's SBOM (NAME less "-win32" plus
".spdx.json"), any further files published beside them, and SHA256SUMS for
all of those, so that `sha256sum -c SHA256SUMS` passes in a folder that
holds just the published files.

    pack.py --source DIR --out DIR --stage DIR --name NAME --version X.Y
            --facts FILE --lua-tarball FILE --lua-version X.Y.Z --lua-url URL --lua-copyright TEXT
            --company TEXT [--sign-url URL] [--osslsigncode EXE]
            [--download-url URL [--homepage URL] [--winget-id ID]]
            MEMBER=FILE... [--publish FILE...]

The zip's bin/ members are copied to STAGE/bin first and, when the
environment asks for it (see sign.py), Authenticode-signed there; the zip
then carries them with bin/SHA256SUMS for them. Members are written in the
order given, each with the time of the source's last commit (or
SOURCE_DATE_EPOCH where it is set), fixed permissions and no extra fields,
so that one commit always gives the same bytes. OUT is removed first and
filled only once everything succeeded: a failed signing leaves no OUT.

With --download-url (the folder where the files are published), OUT also
gets the package managers' manifests for the zip, as it was signed, in
OUT/package-managers (manifests.py), and the version file that Scoop's
checkver reads, published beside the zip."""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import manifests  # noqa: E402
import sbom  # noqa: E402

# The earliest time a zip entry can carry.
ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z
NOT_ASKED = 3  # sign.py --check: no signing variables set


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
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)


def sums(named):
    """sha256sum's own format, which certutil's digests can be compared with."""
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in named).encode("ascii")


def sign(files, options):
    sign_py = [sys.executable, str(HERE / "sign.py"), "--osslsigncode", options.osslsigncode]
    if subprocess.run([*sign_py, "--check"]).returncode == NOT_ASKED:
        return False
    command = [*sign_py, "--name", "addin_load"]
    if options.sign_url:
        command += ["--url", options.sign_url]
    if subprocess.run([*command, *map(str, files)]).returncode != 0:
        sys.exit(1)
    return True


def main():
    parser = argparse.ArgumentParser()
    for name in ("--source", "--out", "--stage", "--facts", "--lua-tarball"):
        parser.add_argument(name, required=True, type=pathlib.Path)
    for name in ("--name", "--version", "--lua-version", "--lua-url", "--lua-copyright", "--company"):
        parser.add_argument(name, required=True)
    parser.add_argument("--sign-url", default="")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--download-url", default="")
    parser.add_argument("--homepage", default="")
    parser.add_argument("--winget-id", default=manifests.WINGET_ID)
    parser.add_argument("members", nargs="+", metavar="MEMBER=FILE")
    parser.add_argument("--publish", nargs="*", default=[])
    options = parser.parse_args()

    out, stage = options.out, options.stage
    for folder in (out, stage):
        if folder.exists():
            shutil.rmtree(folder)
    (stage / "bin").mkdir(parents=True)

    members = []
    for item in options.members:
        name, _, source = item.partition("=")
        if name.startswith("bin/"):
            staged = stage / name
            shutil.copyfile(source, staged)
            source = staged
        members.append((name, pathlib.Path(source)))
    binaries = [path for name, path in members if name.startswith("bin/")]
    sign(binaries, options)

    data = [(name, path.read_bytes()) for name, path in members]
    bin_sums = sums((name[len("bin/"):], content) for name, content in data if name.startswith("bin/"))
    last_bin = max(n for n, (name, _) in enumerate(data) if name.startswith("bin/"))
    data.insert(last_bin + 1, ("bin/SHA256SUMS", bin_sums))
    epoch = source_date_epoch(options.source)
    archive = stage / f"{options.name}.zip"
    write_zip(archive, data, epoch)

    published = [(archive.name, archive.read_bytes())]
    # An empty list comes from CMake as one empty argument.
    for path in (pathlib.Path(p) for p in options.publish if p):
        published.append((path.name, path.read_bytes()))
    origin = {"lua51.dll": "lua"}
    binary_info = [(name, content, origin.get(name[len("bin/"):], "addin_load")) for name, content in data
                   if name.startswith("bin/") and name != "bin/SHA256SUMS"]
    lua = {
        "version": options.lua_version,
        "url": options.lua_url,
        "file": options.lua_tarball.name,
        "sha256": hashlib.sha256(options.lua_tarball.read_bytes()).hexdigest(),
        "copyright": options.lua_copyright,
    }
    license_lines = (options.source / "LICENSE").read_text(encoding="utf-8").splitlines()
    document = sbom.document(
        name="addin_load", version=options.version, company=options.company, epoch=epoch,
        binaries=binary_info, published=published, facts=json.loads(options.facts.read_text(encoding="utf-8")),
        lua=lua, copyright_line=next(line for line in license_lines if line.startswith("Copyright ")),
    )
    sbom_name = f"addin_load-{options.version}.spdx.json"
    published.append((sbom_name, sbom.dumps(document).encode("utf-8")))

    # Only now the published folder: everything it holds is final.
    building = out.with_name(out.name + ".partial")
    if building.exists():
        shutil.rmtree(building)
    building.mkdir()
    for name, content in published:
        (building / name).write_bytes(content)
    (building / "SHA256SUMS").write_bytes(sums(published))
    if options.download_url:
        facts = manifests.facts_of(archive, options.version, options.download_url, options.company,
                                   options.homepage, options.winget_id)
        manifests.write(building / "package-managers", building / manifests.version_file_name(), facts)
    os.replace(building, out)


if __name__ == "__main__":
    main()
