"""The package managers' manifests for a published zip: a winget manifest set,
a Scoop manifest and a Chocolatey package's sources, each with the zip's
SHA-256 filled in, and the version file that Scoop's checkver reads.

    manifests.py --zip FILE --version X.Y --download-url URL --out DIR
                 --version-file FILE --company TEXT [--homepage URL] [--winget-id ID]

URL is the folder where each release's files are published, the same for
every release (the zip's versioned name keeps releases apart): the manifests
name the zip there, and Scoop's autoupdate finds the next release through the
version file there. DIR receives winget/, scoop/ and chocolatey/; the
version file goes where it is published, beside the zip.

The YAML is written by hand, every scalar quoted, so that the release needs
no YAML library and no value changes its type as YAML reads it: an all-digit
digest or a version like 1.0 would otherwise come back as a number."""

import argparse
import hashlib
import json
import pathlib

WINGET_SCHEMA = "1.12.0"
PACKAGE = "addin_load"
# The tool is the exe in the zip's bin\, beside the two DLLs it loads.
EXE = "bin\\addin_load.exe"
DESCRIPTION = "Switches a Microsoft Excel add-in on or off for the user who runs it, through COM automation."
LICENSE = "MIT"
TAGS = ["excel", "add-in", "addin", "deployment", "intune", "command-line"]
# Publisher.Package, as winget names a package; a vendor's build names its own.
WINGET_ID = "addin_load.addin_load"
NUSPEC_NAMESPACE = "http://schemas.microsoft.com/packaging/2015/06/nuspec.xsd"


def zip_name(version):
    return f"addin_load-{version}-win32.zip"


def version_file_name():
    return "addin_load-version.txt"


def scalar(value):
    """A YAML scalar that reads back as the same type: JSON's double-quoted
    string is YAML's too."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return json.dumps(str(value), ensure_ascii=False)


def yaml_lines(mapping, indent=0):
    lines = []
    pad = " " * indent
    for key, value in mapping.items():
        if isinstance(value, list):
            lines.append(f"{pad}{key}:")
            for item in value:
                if isinstance(item, dict):
                    first, *rest = yaml_lines(item, indent + 2)
                    lines.append(f"{pad}- {first.lstrip()}")
                    lines.extend(rest)
                else:
                    lines.append(f"{pad}- {scalar(item)}")
        elif isinstance(value, dict):
            lines.append(f"{pad}{key}:")
            lines.extend(yaml_lines(value, indent + 2))
        else:
            lines.append(f"{pad}{key}: {scalar(value)}")
    return lines


def yaml_document(manifest_type, mapping):
    schema = f"https://aka.ms/winget-manifest.{manifest_type}.{WINGET_SCHEMA}.schema.json"
    return "\n".join([f"# yaml-language-server: $schema={schema}", *yaml_lines(mapping), ""])


def winget(facts):
    """The multi-file set, by file name: version, default locale, installer."""
    identifier = facts["winget_id"]
    common = {"PackageIdentifier": identifier, "PackageVersion": facts["version"]}
    version = {**common, "DefaultLocale": "en-US", "ManifestType": "version", "ManifestVersion": WINGET_SCHEMA}
    locale = {
        **common,
        "PackageLocale": "en-US",
        "Publisher": facts["company"],
        "PackageName": PACKAGE,
        "License": LICENSE,
        "ShortDescription": DESCRIPTION,
        "Tags": TAGS,
        "ManifestType": "defaultLocale",
        "ManifestVersion": WINGET_SCHEMA,
    }
    if facts["homepage"]:
        locale["PackageUrl"] = facts["homepage"]
    installer = {
        **common,
        "InstallerType": "zip",
        "NestedInstallerType": "portable",
        "NestedInstallerFiles": [{"RelativeFilePath": EXE, "PortableCommandAlias": PACKAGE}],
        # The exe loads lua51.dll and luacom.dll from its own folder: winget
        # must leave the unpacked folder whole and put it on PATH rather than
        # link the exe alone.
        "ArchiveBinariesDependOnPath": True,
        "Scope": "user",
        "Installers": [{"Architecture": "x86", "InstallerUrl": facts["zip_url"], "InstallerSha256": facts["sha256"]}],
        "ManifestType": "installer",
        "ManifestVersion": WINGET_SCHEMA,
    }
    return {
        f"{identifier}.yaml": yaml_document("version", version),
        f"{identifier}.locale.en-US.yaml": yaml_document("defaultLocale", locale),
        f"{identifier}.installer.yaml": yaml_document("installer", installer),
    }


def scoop(facts):
    base = facts["download_url"]
    manifest = {
        "version": facts["version"],
        "description": DESCRIPTION,
        "homepage": facts["homepage"] or base,
        "license": LICENSE,
        "url": facts["zip_url"],
        "hash": facts["sha256"],
        # Scoop's shim runs the exe where it was unpacked, beside its DLLs.
        "bin": EXE,
        "checkver": {"url": f"{base}/{version_file_name()}", "regex": "^([\\d.]+)"},
        # SHA256SUMS names the zip beside its digest, as Scoop looks it up.
        "autoupdate": {"url": f"{base}/{zip_name('$version')}", "hash": {"url": f"{base}/SHA256SUMS"}},
    }
    return {f"{PACKAGE}.json": json.dumps(manifest, indent=4, ensure_ascii=False) + "\n"}


def xml_text(value):
    return str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def chocolatey(facts):
    """The package's sources, for `choco pack` on Windows: the .nuspec and
    tools\\chocolateyInstall.ps1, which unpacks the checked zip into the
    package's folder, where Chocolatey shims the exe it finds there."""
    url = f"\n    <projectUrl>{xml_text(facts['homepage'])}</projectUrl>" if facts["homepage"] else ""
    nuspec = f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="{NUSPEC_NAMESPACE}">
  <metadata>
    <id>{PACKAGE}</id>
    <version>{xml_text(facts['version'])}</version>
    <title>{PACKAGE}</title>
    <authors>{xml_text(facts['company'])}</authors>{url}
    <license type="expression">{LICENSE}</license>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <description>{xml_text(DESCRIPTION)}</description>
    <tags>{' '.join(TAGS)}</tags>
  </metadata>
  <files>
    <file src="tools\\**" target="tools" />
  </files>
</package>
"""
    install = f"""$ErrorActionPreference = 'Stop'
$toolsDir = Split-Path -Parent $MyInvocation.MyCommand.Definition
# Unpacked whole into the package's folder: the exe loads its two DLLs from
# its own folder, and Chocolatey shims bin\\addin_load.exe onto PATH.
Install-ChocolateyZipPackage -PackageName $env:ChocolateyPackageName `
  -Url '{facts['zip_url']}' `
  -Checksum '{facts['sha256']}' -ChecksumType 'sha256' `
  -UnzipLocation $toolsDir
"""
    # PowerShell reads a script without a byte order mark in the system's
    # code page: CR LF and ASCII only.
    return {
        f"{PACKAGE}.nuspec": nuspec.replace("\n", "\r\n"),
        "tools/chocolateyInstall.ps1": install.replace("\n", "\r\n"),
    }


def facts_of(zip_path, version, download_url, company, homepage, winget_id=WINGET_ID):
    base = download_url.rstrip("/")
    return {
        "version": version,
        "download_url": base,
        "zip_url": f"{base}/{zip_path.name}",
        "sha256": hashlib.sha256(zip_path.read_bytes()).hexdigest().upper(),
        "company": company,
        "winget_id": winget_id,
        "homepage": homepage,
    }


def manifests(facts):
    """{relative path: text} of every file written under DIR."""
    written = {}
    for folder, files in (("winget", winget(facts)), ("scoop", scoop(facts)), ("chocolatey", chocolatey(facts))):
        for name, text in files.items():
            written[f"{folder}/{name}"] = text
    return written


def write(out, version_file, facts):
    for name, text in manifests(facts).items():
        path = out / name
        path.parent.mkdir(parents=True, exist_ok=True)
        # Written as bytes, so that the line ends stay what each format wants.
        path.write_bytes(text.encode("utf-8"))
    version_file.write_bytes(f"{facts['version']}\n".encode("ascii"))


def main():
    parser = argparse.ArgumentParser()
    for name in ("--zip", "--out", "--version-file"):
        parser.add_argument(name, required=True, type=pathlib.Path)
    for name in ("--version", "--download-url", "--company"):
        parser.add_argument(name, required=True)
    parser.add_argument("--homepage", default="")
    parser.add_argument("--winget-id", default=WINGET_ID)
    options = parser.parse_args()
    facts = facts_of(options.zip, options.version, options.download_url, options.company, options.homepage,
                     options.winget_id)
    write(options.out, options.version_file, facts)


if __name__ == "__main__":
    main()
