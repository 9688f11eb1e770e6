"""The release, as a fresh clone makes it: two `cmake --workflow --preset
release` runs of the committed HEAD, from two clone folders one after the
other, give the same bytes; the zip holds what it must; SHA256SUMS checks in
a bare download folder; the SBOM is complete SPDX and matches the files; the
notices cover the runtime code that is linked in; the binaries carry their
identity; unzipped under a fresh Wine prefix the tool installs an add-in in
the stand-in Excel.

    release_test.py --first-build --source DIR --cmake CMAKE --lua-tarball FILE --work DIR
    release_test.py --source DIR --cmake CMAKE --lua-tarball FILE --work DIR --version X.Y
                    --server excel_standin.exe --lua-h lua.h

The first builds the first clone in the shared folder (--work), which the
signing tests go on to use, and saves its dist/ before anything signs there;
the second builds the second clone and tests the two. Uncommitted changes are
not in what they build."""

import argparse
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

import admin_guide_test
import pe_test
from testing import runner, scenario_table, wine

ROOT = pathlib.Path(__file__).resolve().parent.parent
BINARIES = ["bin/addin_load.exe", "bin/lua51.dll", "bin/luacom.dll"]
TEXTS = ["LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "README.txt"]
JOURNAL = ["start", "get Hwnd", "get Application", "get AddIns", "lookup Solver Add-in", "get Count", "lookup 1", "get Title",
           "lookup 2", "get Title", "lookup 3", "get Title", "lookup 4", "get Title", "get FullName", "get Version",
           "get Installed", "put Installed true", "get IsOpen", "quit"]
COMPANY = "the addin_load project"  # ADDIN_LOAD_COMPANY's default


def members(source, commit):
    """What the zip must hold, in its order: the binaries with their digests,
    the texts, the guide, the signing script that its signing example runs
    and the committed recipes."""
    examples = sorted(git("ls-files", "examples", cwd=source, commit=commit).splitlines())
    return [*BINARIES, "bin/SHA256SUMS", *TEXTS, "docs/admin-guide.md", "release/sign.py", *examples]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def git(*args, cwd, commit=None):
    if commit and args[0] == "ls-files":
        args = ("ls-tree", "-r", "--name-only", commit, "--", *args[1:])
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def build_release(source, commit, clone, options, env=None):
    """Clones `commit` of `source` into `clone` and runs the release workflow
    there; returns its dist/ folder."""
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(source), str(clone)], check=True)
    git("checkout", "--quiet", "--detach", commit, cwd=clone)
    (clone / "third_party").mkdir()
    shutil.copyfile(options.lua_tarball, clone / "third_party" / "lua-5.1.5.tar.gz")
    done = workflow(clone, options, env)
    if done.returncode != 0:
        raise RuntimeError(f"the release build in {clone} failed:\n{done.stdout}\n{done.stderr}")
    return clone / "build" / "release" / "dist"


def workflow(clone, options, env=None):
    if env is None:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ADDIN_LOAD_")}
    env = {k: v for k, v in env.items() if k != "SOURCE_DATE_EPOCH"}
    return subprocess.run([options.cmake, "--workflow", "--preset", "release"], cwd=clone, env=env,
                          capture_output=True, text=True)


class Shared:
    """What the release tests share, in one folder: the first clone of the
    commit, built unsigned; a copy of its dist/, saved before anything signs
    in that clone; and the commit."""

    def __init__(self, work):
        self.work = pathlib.Path(work)
        self.clone = self.work / "first clone"
        self.unsigned_dist = self.work / "first dist"
        self.commit_file = self.work / "commit"

    @property
    def commit(self):
        return self.commit_file.read_text(encoding="ascii").strip()

    def build(self, options):
        """Clones HEAD of the source and builds it unsigned, from nothing."""
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        commit = git("rev-parse", "HEAD", cwd=options.source)
        dist = build_release(pathlib.Path(options.source), commit, self.clone, options)
        shutil.copytree(dist, self.unsigned_dist)
        self.commit_file.write_text(commit + "\n", encoding="ascii")


# The steps that every build of the release runs, whatever changed: CMake's
# check of its globs, and the packing, which reads the signing variables.
PACKING = "Packing dist/"
EVERY_BUILD = ("Re-checking globbed directories", PACKING)


def rebuilt(done):
    """What a workflow run (`done`) built beyond the steps of every build, by
    the descriptions that ninja prints for them."""
    steps = re.findall(r"^\[\d+/\d+\] (.+)$", done.stdout, re.M)
    if not any(step.startswith(PACKING) for step in steps):
        raise AssertionError(f"the workflow's output shows no packing step:\n{done.stdout}")
    return [step for step in steps if not step.startswith(EVERY_BUILD)]


def published(dist):
    """The download folder's files, by name: SHA256SUMS and what it lists (and
    the version file beside them where the package managers' manifests are
    written, in a folder of their own)."""
    return {path.name: path.read_bytes() for path in dist.iterdir() if path.is_file()}


def check_sbom(test, document, files, published_files):
    """The fields SPDX 2.3 requires, references that resolve, and digests
    that are the files' own. files: {zip path: bytes} of the binaries."""
    for key in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"):
        test.assertIn(key, document)
    test.assertEqual(document["spdxVersion"], "SPDX-2.3")
    test.assertEqual(document["dataLicense"], "CC0-1.0")
    test.assertEqual(document["SPDXID"], "SPDXRef-DOCUMENT")
    test.assertRegex(document["documentNamespace"], r"^https?://[^#]+$")
    test.assertRegex(document["creationInfo"]["created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
    test.assertTrue(document["creationInfo"]["creators"])
    ids = {"SPDXRef-DOCUMENT"}
    for package in document["packages"]:
        for key in ("SPDXID", "name", "downloadLocation"):
            test.assertIn(key, package, package.get("name"))
        if package.get("filesAnalyzed", True):
            test.assertIn("packageVerificationCode", package, package["name"])
        for key in ("licenseConcluded", "licenseDeclared"):
            if key in package:
                test.assertRegex(package[key], r"^[A-Za-z0-9.+() -]+$", package["name"])
        ids.add(package["SPDXID"])
    for entry in document["files"]:
        for key in ("SPDXID", "fileName", "checksums"):
            test.assertIn(key, entry)
        ids.add(entry["SPDXID"])
    test.assertEqual(len(ids), 1 + len(document["packages"]) + len(document["files"]), "SPDXIDs are not unique")
    refs = {info["licenseId"] for info in document.get("hasExtractedLicensingInfos", [])}
    used = set()
    for element in document["packages"] + document["files"]:
        for key in ("licenseConcluded", "licenseDeclared"):
            used |= set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", element.get(key, "")))
    test.assertEqual(used, refs, "each LicenseRef needs its extracted text")
    for relation in document["relationships"]:
        test.assertIn(relation["spdxElementId"], ids)
        test.assertIn(relation["relatedSpdxElement"], ids)
    test.assertTrue(any(r["relationshipType"] == "DESCRIBES" for r in document["relationships"]))

    def sums(entry):
        return {c["algorithm"]: c["checksumValue"] for c in entry["checksums"]}

    # SPDX 2.3 asks a file for its SHA1; the SHA-256 is what users compare.
    by_name = {entry["fileName"]: sums(entry) for entry in document["files"]}
    test.assertEqual(set(by_name), {f"./{name}" for name in files})
    for name, data in files.items():
        test.assertEqual(by_name[f"./{name}"], {"SHA1": hashlib.sha1(data).hexdigest(),
                                                  "SHA256": digest(data)}, name)
    by_file = {p["packageFileName"]: sums(p) for p in document["packages"] if "checksums" in p and
               p.get("packageFileName", "").endswith(".zip")}
    for name, data in published_files.items():
        test.assertEqual(by_file.get(name, {}).get("SHA256"), digest(data), name)
    names = {p["name"]: p for p in document["packages"]}
    for wanted in ("addin_load", "Lua", "GCC runtime libraries", "mingw-w64 runtime"):
        test.assertIn(wanted, names)
        test.assertTrue(names[wanted].get("versionInfo"), wanted)
    test.assertEqual(names["Lua"]["licenseDeclared"], "MIT")
    test.assertEqual(names["addin_load"]["licenseDeclared"], "MIT")
    test.assertEqual(names["GCC runtime libraries"]["licenseDeclared"], "GPL-3.0-or-later WITH GCC-exception-3.1")
    test.assertIn("ZPL-2.1", names["mingw-w64 runtime"]["licenseDeclared"])


def installs_from(case, server, zip_path):
    """The tool unzipped from `zip_path` in a fresh Wine prefix, with the
    stand-in `server` registered, installs an add-in."""
    prefix = wine.Prefix(server)
    try:
        prefix.boot()
        unzipped = prefix.root / "unzipped"
        with zipfile.ZipFile(zip_path) as archive:
            archive.extractall(unzipped)
        prefix.reset_world(None)
        # README.txt's example, as printed, from the zip's root.
        readme = (unzipped / "README.txt").read_text(encoding="utf-8")
        case.assertIn('\n  bin\\addin_load.exe "Solver Add-in" install\n', readme.replace("\r\n", "\n"))
        done = prefix.wine("bin\\addin_load.exe", "Solver Add-in", "install", cwd=unzipped)
        journal = scenario_table.read_journal(prefix.world_dir / "journal")
        prefix.kill_servers()
    finally:
        prefix.close()
    case.assertEqual(done.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
    case.assertEqual(done.returncode, 0)
    case.assertEqual(journal, JOURNAL)


class Release(runner.Case):
    """The fixture: the options the program was given."""

    builds = []  # the dist/ folders of the two builds
    commit_time = None

    @classmethod
    def setUpClass(cls):
        options = cls.fixture
        source = pathlib.Path(options.source)
        shared = Shared(options.work)
        commit = shared.commit
        cls.commit_time = int(git("log", "-1", "--format=%ct", commit, cwd=source))
        cls.commit = commit
        cls.members = members(source, commit)
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="addin_load-release-"))
        time.sleep(2)  # other seconds, however soon after the first build this starts
        second = build_release(source, commit, cls.work / "second/clone at another depth", options)
        cls.builds = [shared.unsigned_dist, second]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @property
    def dist(self):
        return self.builds[0]

    @property
    def zip_path(self):
        return self.dist / f"addin_load-{self.fixture.version}-win32.zip"

    def member(self, name):
        with zipfile.ZipFile(self.zip_path) as archive:
            return archive.read(name)

    @property
    def kit_path(self):
        """The stand-in kit, published beside the zip (release_publish)."""
        return self.dist / f"addin_load-{self.fixture.version}-standin-win32.zip"

    @property
    def sbom_path(self):
        return self.dist / f"addin_load-{self.fixture.version}.spdx.json"

    def test_two_builds_are_byte_identical(self):
        first, second = (published(dist) for dist in self.builds)
        self.assertEqual(set(first), {self.zip_path.name, self.kit_path.name, self.sbom_path.name, "SHA256SUMS"})
        # Without a download address, no manifests and no version file.
        self.assertEqual({path.name for path in self.dist.iterdir()}, set(first))
        self.assertEqual(set(first), set(second))
        for name in first:
            with self.subTest(file=name):
                self.assertEqual(digest(first[name]), digest(second[name]))

    def test_the_zip_holds_exactly_the_release_in_a_fixed_order_and_time(self):
        with zipfile.ZipFile(self.zip_path) as archive:
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos], self.members)
            # Zip times are in steps of two seconds.
            stamp = time.gmtime(self.commit_time - self.commit_time % 2)[:6]
            self.assertEqual({i.date_time for i in infos}, {stamp})
            # The guide and the recipes as committed, byte for byte.
            for name in self.members[len(BINARIES) + 1 + len(TEXTS):]:
                committed = subprocess.run(["git", "show", f"{self.commit}:{name}"], cwd=self.fixture.source,
                                           capture_output=True, check=True).stdout
                self.assertEqual(archive.read(name), committed, name)

    def test_sha256sums_check_in_a_bare_download_folder(self):
        """The published files alone, as a user downloads them; and the
        binaries' own digests inside the zip."""
        sums = (self.dist / "SHA256SUMS").read_text(encoding="ascii")
        self.assertEqual([line.split("  ", 1)[1] for line in sums.splitlines()],
                         [self.zip_path.name, self.kit_path.name, self.sbom_path.name])
        with tempfile.TemporaryDirectory() as download:
            for name in (self.zip_path.name, self.kit_path.name, self.sbom_path.name, "SHA256SUMS"):
                shutil.copyfile(self.dist / name, pathlib.Path(download) / name)
            done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=download, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with zipfile.ZipFile(self.zip_path) as archive:
                archive.extractall(download)
            done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=pathlib.Path(download) / "bin",
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(sorted(line.split(": ")[0] for line in done.stdout.splitlines()),
                             sorted(name[len("bin/"):] for name in BINARIES))

    def test_the_readmes_check_of_a_download_of_the_zip_alone(self):
        """The README's checksum command, as printed, where the tool's zip and
        SHA256SUMS were downloaded and nothing else."""
        readme = (pathlib.Path(self.fixture.source) / "README.md").read_text(encoding="utf-8")
        command = next(line.strip() for line in readme.splitlines() if line.strip().startswith("sha256sum -c"))
        with tempfile.TemporaryDirectory() as download:
            for name in (self.zip_path.name, "SHA256SUMS"):
                shutil.copyfile(self.dist / name, pathlib.Path(download) / name)
            done = subprocess.run(command, shell=True, cwd=download, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(done.stdout.strip(), f"{self.zip_path.name}: OK")

    def test_the_sbom_is_spdx_and_matches_the_files(self):
        document = json.loads(self.sbom_path.read_text(encoding="utf-8"))
        binaries = {name: self.member(name) for name in BINARIES}
        check_sbom(self, document, binaries, {path.name: path.read_bytes() for path in (self.zip_path, self.kit_path)})
        self.assertEqual(document["creationInfo"]["created"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.commit_time)))
        lua = next(p for p in document["packages"] if p["name"] == "Lua")
        self.assertEqual(lua["versionInfo"], "5.1.5")
        self.assertEqual(lua["downloadLocation"], "https://www.lua.org/ftp/lua-5.1.5.tar.gz")
        self.assertEqual(lua["checksums"], [{"algorithm": "SHA256", "checksumValue": digest(
            pathlib.Path(self.fixture.lua_tarball).read_bytes())}])
        gcc = next(p for p in document["packages"] if p["name"] == "GCC runtime libraries")
        compiler = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "gcc-mingw-w64-i686-win32"],
                                  capture_output=True, text=True).stdout
        self.assertTrue(compiler.startswith(gcc["versionInfo"] + "-"), (compiler, gcc["versionInfo"]))

    def test_texts_are_crlf_and_carry_the_licences(self):
        for name in ("LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "README.txt"):
            with self.subTest(file=name):
                self.assertNotRegex(self.member(name), rb"(?<!\r)\n", "a line ending without CR")
        license_text = (pathlib.Path(self.fixture.source) / "LICENSE").read_text(encoding="utf-8")
        self.assertEqual(self.member("LICENSE.txt").decode("utf-8"), license_text.replace("\n", "\r\n"))
        # Lua's notice is the tarball's own COPYRIGHT file, whole.
        with tarfile.open(self.fixture.lua_tarball) as tarball:
            notice = tarball.extractfile("lua-5.1.5/COPYRIGHT").read().decode("latin-1")
        self.assertIn(notice.replace("\n", "\r\n"), self.member("THIRD-PARTY-NOTICES.txt").decode("latin-1"))

    def test_the_notices_cover_the_linked_runtimes(self):
        """The runtime code in the binaries, each part with its notice as its
        Debian package's copyright file gives it."""
        notices = self.member("THIRD-PARTY-NOTICES.txt").decode("utf-8").replace("\r\n", "\n")
        mingw = pathlib.Path("/usr/share/doc/mingw-w64-i686-dev/copyright").read_text(encoding="utf-8")
        gcc = pathlib.Path("/usr/share/doc/gcc-mingw-w64-base/copyright").read_text(encoding="utf-8")
        # The ZPL's second condition, which asks for the notice in binaries.
        zpl = re.search(r"2\. Redistributions in binary form.*?distribution\.", mingw, re.S).group(0)
        self.assertIn(" ".join(zpl.split()), " ".join(notices.split()))
        exception = re.search(r"GCC RUNTIME LIBRARY EXCEPTION.*?license of GCC\.", gcc, re.S).group(0)
        self.assertIn(exception, notices)
        # Code that the binaries visibly carry, and the source it comes from.
        for name in BINARIES:
            with self.subTest(file=name):
                self.assertIn(b"Mingw-w64 runtime failure:", self.member(name))
        self.assertIn("mingw-w64-crt/crt/pseudo-reloc.c", notices)
        for archive in ("libgcc.a", "libstdc++.a"):
            self.assertIn(archive, notices)
        # The SBOM names the same sources.
        document = json.loads(self.sbom_path.read_text(encoding="utf-8"))
        mingw_package = next(p for p in document["packages"] if p["name"] == "mingw-w64 runtime")
        for source in re.findall(r"mingw-w64-crt/\S+?(?=[,.]\s|\.$|,$)", mingw_package["comment"]):
            self.assertIn(source, notices)

    def test_readme_has_the_version_the_common_messages_and_the_zip_as_it_is(self):
        readme = self.member("README.txt").decode("utf-8").replace("\r\n", "\n")
        self.assertTrue(readme.startswith(f"addin_load {self.fixture.version}\n"))
        # Its list of files is the zip's: every member under an entry, every entry in the zip.
        listing = readme.split("\nFiles\n-----\n", 1)[1].split("\n\n\n", 1)[0]
        entries = [line.split()[0].replace("\\", "/") for line in listing.splitlines()
                   if line.startswith("  ") and not line.startswith("   ")]
        for member in self.members:
            self.assertTrue(any(member == e or (e.endswith("/") and member.startswith(e)) for e in entries), member)
        for entry in entries:
            self.assertTrue(any(m == entry or m.startswith(entry) for m in self.members), entry)
        self.assertIn("docs\\admin-guide.md in this zip lists\nevery message", readme)
        self.assertIn("\nReport problems at the project's issue tracker, where this zip was published.\n", readme)
        # The common ones, as the tables of messages hold them.
        texts = dict(admin_guide_test.cpp_messages() + admin_guide_test.script_messages())
        common = [piece for name in ("usage", "invalid", "not_found", "not_closed")
                  for piece in admin_guide_test.pieces_of(texts[name])]
        messages = [*common, "Add-In Load Successfully installed", "Add-In Load Successfully uninstalled",
                    "stayed busy for 30 seconds", "Invalid class string (0x800401F3)"]
        for message in messages:
            with self.subTest(message=message):
                self.assertIn(message, readme)
        for section in ("Usage", "Exit status", "Messages", "Per-user state", "Reporting problems"):
            self.assertIn(f"\n{section}\n", readme)

    def test_binaries_carry_their_identity(self):
        result = unittest.TestResult()
        with tempfile.TemporaryDirectory() as unzipped:
            with zipfile.ZipFile(self.zip_path) as archive:
                archive.extractall(unzipped)
            pe_test.suite(str(pathlib.Path(unzipped) / "bin"), self.fixture.version,
                          pathlib.Path(self.fixture.source) / "LICENSE", self.fixture.lua_h, COMPANY).run(result)
        self.assertTrue(result.wasSuccessful(), [text for _, text in result.failures + result.errors])

    def test_the_shipped_tool_waits_by_the_real_bounds(self):
        """A test build reads variables that shorten its bounds
        (ADDIN_LOAD_TEST_BOUNDS); what ships reads none of them, and so
        waits by the bounds that the sources set."""
        for folder, member in (("host", "bin/addin_load.exe"), ("luacom", "bin/luacom.dll")):
            sources = (pathlib.Path(self.fixture.source) / folder).rglob("*.cpp")
            names = {n for f in sources for n in re.findall(r'getenv\("(ADDIN_LOAD_TEST_\w+)"\)', f.read_text())}
            self.assertTrue(names, f"{folder} reads no test variable: this check has lost its subject")
            image = self.member(member)
            for name in sorted(names):
                with self.subTest(variable=name, image=member):
                    self.assertNotIn(name.encode(), image)
                    self.assertNotIn(name.encode("utf-16-le"), image)

    def test_unzipped_under_a_fresh_wine_prefix_it_installs_an_add_in(self):
        installs_from(self, self.fixture.server, self.zip_path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--first-build", action="store_true", help="build the shared first clone, and test nothing")
    for name in ("--source", "--cmake", "--lua-tarball", "--work"):
        parser.add_argument(name, required=True)
    for name in ("--version", "--server", "--lua-h"):
        parser.add_argument(name)
    options = parser.parse_args()
    if subprocess.run(["git", "-C", options.source, "rev-parse", "HEAD"], capture_output=True).returncode:
        print("not a git checkout: the release is built from a commit", file=sys.stderr)
        sys.exit(1)
    if options.first_build:
        Shared(options.work).build(options)
        return
    for name in ("version", "server", "lua_h"):
        if getattr(options, name) is None:
            parser.error(f"--{name.replace('_', '-')} is required to test the release")
    runner.main(runner.suite(options, Release))


if __name__ == "__main__":
    main()
