"""The package managers' manifests that the release writes beside its zip
(release/manifests.py), for a small zip of the release's shape: each passes
its schema (tests/schemas: NuGet's nuspec.xsd; for winget and Scoop the
subsets written from their documented fields), and names the zip by its
address and digest. A manifest spoilt as a careless writer would spoil it
fails its schema, so that the check is seen to bite."""

import hashlib
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

import jsonschema
import yaml

from testing import runner

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCHEMAS = ROOT / "tests" / "schemas"
sys.path.insert(0, str(ROOT / "release"))
import manifests  # noqa: E402

VERSION = "1.0"
DOWNLOAD = "https://downloads.example.com/addin_load/"
COMPANY = "Example Vendor Ltd"
HOMEPAGE = "https://example.com/addin_load"
WINGET_ID = "ExampleVendor.addin_load"


def release_zip(path):
    """The members that the manifests point into: the exe beside its DLLs."""
    with zipfile.ZipFile(path, "w") as archive:
        for name in ("bin/addin_load.exe", "bin/lua51.dll", "bin/luacom.dll", "README.txt"):
            archive.writestr(name, name.encode())


def json_schema(name):
    return json.loads((SCHEMAS / name).read_text(encoding="utf-8"))


WINGET_FILES = (f"winget/{WINGET_ID}.yaml", f"winget/{WINGET_ID}.locale.en-US.yaml",
                f"winget/{WINGET_ID}.installer.yaml")


def winget_schema(name):
    """A winget file's schema, by the kind its name ends with."""
    for ending, kind in ((".installer.yaml", "installer"), (".locale.en-US.yaml", "defaultLocale"),
                         (".yaml", "version")):
        if name.endswith(ending):
            return f"winget-{kind}-1.12.0.subset.schema.json"


def schema_errors(name, text):
    """What the file's schema says of it: [] when it passes."""
    if name.startswith("winget/"):
        validator = jsonschema.Draft7Validator(json_schema(winget_schema(name)))
        return [e.message for e in validator.iter_errors(yaml.safe_load(text))]
    if name == "scoop/addin_load.json":
        validator = jsonschema.Draft7Validator(json_schema("scoop-manifest.subset.schema.json"),
                                               format_checker=jsonschema.FormatChecker())
        return [e.message for e in validator.iter_errors(json.loads(text))]
    if name.endswith(".nuspec"):
        # The schema is NuGet's template: the namespace goes in first.
        xsd = (SCHEMAS / "nuspec.xsd").read_text(encoding="utf-8").replace("{0}", manifests.NUSPEC_NAMESPACE)
        with tempfile.TemporaryDirectory() as folder:
            (pathlib.Path(folder) / "nuspec.xsd").write_text(xsd, encoding="utf-8")
            (pathlib.Path(folder) / "package.nuspec").write_text(text, encoding="utf-8")
            done = subprocess.run(["xmllint", "--noout", "--schema", "nuspec.xsd", "package.nuspec"], cwd=folder,
                                  capture_output=True, text=True)
        return [] if done.returncode == 0 else [done.stderr.strip()]
    return None


class Written(runner.Case):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        work = pathlib.Path(cls.folder.name)
        cls.zip = work / manifests.zip_name(VERSION)
        release_zip(cls.zip)
        cls.sha256 = hashlib.sha256(cls.zip.read_bytes()).hexdigest()
        cls.out = work / "package-managers"
        cls.version_file = work / manifests.version_file_name()
        done = subprocess.run([sys.executable, str(ROOT / "release" / "manifests.py"), "--zip", str(cls.zip),
                               "--version", VERSION, "--download-url", DOWNLOAD, "--out", str(cls.out),
                               "--version-file", str(cls.version_file), "--company", COMPANY,
                               "--homepage", HOMEPAGE, "--winget-id", WINGET_ID], capture_output=True, text=True)
        cls.done = done
        cls.files = {str(p.relative_to(cls.out)): p.read_bytes() for p in sorted(cls.out.rglob("*")) if p.is_file()}

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def text(self, name):
        return self.files[name].decode("utf-8")

    def test_the_set_is_what_each_manager_reads(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(set(self.files), {*WINGET_FILES, "scoop/addin_load.json", "chocolatey/addin_load.nuspec",
                                           "chocolatey/tools/chocolateyInstall.ps1"})
        self.assertEqual(self.version_file.read_bytes(), b"1.0\n")

    def test_each_passes_its_schema(self):
        for name in self.files:
            errors = schema_errors(name, self.text(name))
            if errors is None:
                continue
            with self.subTest(file=name):
                self.assertEqual(errors, [])

    def test_winget_installs_the_zip_as_a_portable_exe_beside_its_dlls(self):
        installer = yaml.safe_load(self.text(f"winget/{WINGET_ID}.installer.yaml"))
        self.assertEqual(installer["InstallerType"], "zip")
        self.assertEqual(installer["NestedInstallerType"], "portable")
        self.assertIs(installer["ArchiveBinariesDependOnPath"], True)
        self.assertEqual(installer["NestedInstallerFiles"],
                         [{"RelativeFilePath": "bin\\addin_load.exe", "PortableCommandAlias": "addin_load"}])
        self.assertEqual(installer["Installers"], [{
            "Architecture": "x86", "InstallerUrl": "https://downloads.example.com/addin_load/addin_load-1.0-win32.zip",
            "InstallerSha256": self.sha256.upper()}])
        with zipfile.ZipFile(self.zip) as archive:
            self.assertIn(installer["NestedInstallerFiles"][0]["RelativeFilePath"].replace("\\", "/"),
                          archive.namelist())
        # One package, one version, across the three files; a version read
        # as text, not as the number 1.0.
        for name in WINGET_FILES:
            document = yaml.safe_load(self.text(name))
            with self.subTest(file=name):
                self.assertEqual((document["PackageIdentifier"], document["PackageVersion"]), (WINGET_ID, "1.0"))
                self.assertEqual(document["ManifestVersion"], "1.12.0")

    def test_scoop_finds_this_release_and_the_next(self):
        manifest = json.loads(self.text("scoop/addin_load.json"))
        self.assertEqual((manifest["version"], manifest["hash"], manifest["bin"]),
                         ("1.0", self.sha256.upper(), "bin\\addin_load.exe"))
        self.assertEqual(manifest["url"], "https://downloads.example.com/addin_load/addin_load-1.0-win32.zip")
        # checkver reads the version file that the release publishes beside
        # the zip; autoupdate's address for this version is this zip's.
        self.assertEqual(manifest["checkver"]["url"],
                         "https://downloads.example.com/addin_load/" + manifests.version_file_name())
        self.assertEqual(re.search(manifest["checkver"]["regex"], self.version_file.read_text()).group(1), "1.0")
        self.assertEqual(manifest["autoupdate"]["url"].replace("$version", VERSION), manifest["url"])
        self.assertEqual(manifest["autoupdate"]["hash"]["url"], "https://downloads.example.com/addin_load/SHA256SUMS")

    def test_chocolatey_unpacks_the_checked_zip_into_its_folder(self):
        script = self.text("chocolatey/tools/chocolateyInstall.ps1")
        self.assertIn("-Url 'https://downloads.example.com/addin_load/addin_load-1.0-win32.zip'", script)
        self.assertIn(f"-Checksum '{self.sha256.upper()}' -ChecksumType 'sha256'", script)
        self.assertIn("-UnzipLocation $toolsDir", script)
        self.assertNotIn("\n", script.replace("\r\n", ""), "CR LF, as PowerShell on Windows reads it")
        self.assertTrue(script.isascii())
        nuspec = self.text("chocolatey/addin_load.nuspec")
        self.assertIn("<version>1.0</version>", nuspec)
        self.assertIn('<file src="tools\\**" target="tools" />', nuspec)


class Spoilt(runner.Case):
    """Each schema refuses what it must: a table of careless manifests."""

    def facts(self, **changed):
        facts = {"version": VERSION, "download_url": DOWNLOAD.rstrip("/"),
                 "zip_url": DOWNLOAD + manifests.zip_name(VERSION), "sha256": "1234567890" * 6 + "1234",
                 "company": COMPANY, "winget_id": WINGET_ID, "homepage": HOMEPAGE}
        facts.update(changed)
        return facts

    def test_an_all_digit_digest_stays_a_string(self):
        written = manifests.manifests(self.facts())
        installer = yaml.safe_load(written[f"winget/{WINGET_ID}.installer.yaml"])
        self.assertEqual(installer["Installers"][0]["InstallerSha256"], "1234567890" * 6 + "1234")
        self.assertEqual(schema_errors(f"winget/{WINGET_ID}.installer.yaml",
                                       written[f"winget/{WINGET_ID}.installer.yaml"]), [])

    def test_each_spoilt_manifest_fails_its_schema(self):
        written = manifests.manifests(self.facts())
        installer = f"winget/{WINGET_ID}.installer.yaml"
        digest = "1234567890" * 6 + "1234"
        cases = [
            ("a digest written bare, which YAML reads as a number", installer,
             written[installer].replace(f'"{digest}"', digest)),
            ("a version written bare, which YAML reads as 1.0 the number", f"winget/{WINGET_ID}.yaml",
             written[f"winget/{WINGET_ID}.yaml"].replace('PackageVersion: "1.0"', "PackageVersion: 1.0")),
            ("another schema version", f"winget/{WINGET_ID}.locale.en-US.yaml",
             written[f"winget/{WINGET_ID}.locale.en-US.yaml"].replace('"1.12.0"', '"1.9.0"')),
            ("an architecture winget does not know", installer, written[installer].replace('"x86"', '"i686"')),
            ("a short digest in Scoop's", "scoop/addin_load.json",
             written["scoop/addin_load.json"].replace(digest, digest[:60])),
            ("Scoop's checkver without its regex", "scoop/addin_load.json",
             written["scoop/addin_load.json"].replace('"regex"', '"re"')),
            ("a .nuspec without its id", "chocolatey/addin_load.nuspec",
             written["chocolatey/addin_load.nuspec"].replace("<id>addin_load</id>", "")),
            ("a .nuspec element NuGet does not know", "chocolatey/addin_load.nuspec",
             written["chocolatey/addin_load.nuspec"].replace("<tags>", "<keywords>x</keywords><tags>")),
        ]
        for what, name, text in cases:
            with self.subTest(what):
                self.assertNotEqual(schema_errors(name, text), [])

    def test_winget_takes_the_identifiers_it_allows(self):
        """The default and a vendor's pass; what winget refuses fails."""
        for identifier, allowed in (("addin_load.addin_load", True), ("Contoso.Tools.addin_load", True),
                                    ("addin_load", False), ("Contoso Ltd.addin_load", False),
                                    ("Contoso..addin_load", False), ("x" * 33 + ".addin_load", False)):
            written = manifests.manifests(self.facts(winget_id=identifier))
            for kind in ("", ".locale.en-US", ".installer"):
                name = f"winget/{identifier}{kind}.yaml"
                with self.subTest(identifier=identifier, file=name):
                    errors = schema_errors(name, written[name])
                    self.assertEqual(errors == [], allowed, errors)

if __name__ == "__main__":
    runner.main(runner.suite(None, Written, Spoilt))
