"""The release, as a fresh clone makes it: two `cmake --workflow --preset
release` runs of the committed HEAD, from two clone folders one after the
other, give the same bytes; the zip holds what it must; SHA256SUMS checks;
the binaries carry their identity; unzipped under a fresh Wine prefix the
tool installs an add-in in the stand-in Excel.

    release_test.py --source DIR --cmake CMAKE --lua-tarball FILE --version X.Y
                    --server excel_standin.exe --lua-h lua.h

Uncommitted changes are not in what it builds."""

import argparse
import hashlib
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

import pe_test
import scenario_table
import wine

MEMBERS = ["bin/addin_load.exe", "bin/lua51.dll", "bin/luacom.dll",
           "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "README.txt"]
JOURNAL = ["start", "get Application", "get AddIns", "lookup Solver Add-in", "put Installed true", "quit"]
BINARIES = MEMBERS[:3]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def git(*args, cwd):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


class Release(unittest.TestCase):
    options = None
    builds = []  # the dist/ folders of the two builds
    commit_time = None

    @classmethod
    def setUpClass(cls):
        options = cls.options
        source = pathlib.Path(options.source)
        commit = git("rev-parse", "HEAD", cwd=source)
        cls.commit_time = int(git("log", "-1", "--format=%ct", commit, cwd=source))
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="addin_load-release-"))
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        for n, folder in enumerate(("first clone", "second/clone at another depth")):
            if n:
                time.sleep(2)  # other seconds, whatever the first build took
            clone = cls.work / folder
            subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(source), str(clone)], check=True)
            git("checkout", "--quiet", "--detach", commit, cwd=clone)
            (clone / "third_party").mkdir()
            shutil.copyfile(options.lua_tarball, clone / "third_party" / "lua-5.1.5.tar.gz")
            done = subprocess.run(
                [options.cmake, "--workflow", "--preset", "release"], cwd=clone, env=env, capture_output=True, text=True
            )
            if done.returncode != 0:
                raise RuntimeError(f"the release build in {clone} failed:\n{done.stdout}\n{done.stderr}")
            cls.builds.append(clone / "build" / "release" / "dist")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @property
    def dist(self):
        return self.builds[0]

    @property
    def zip_path(self):
        return self.dist / f"addin_load-{self.options.version}-win32.zip"

    def member(self, name):
        with zipfile.ZipFile(self.zip_path) as archive:
            return archive.read(name)

    def test_two_builds_are_byte_identical(self):
        first, second = self.builds
        for name in [self.zip_path.name, "SHA256SUMS", *BINARIES]:
            with self.subTest(file=name):
                self.assertEqual(digest((first / name).read_bytes()), digest((second / name).read_bytes()))

    def test_the_zip_holds_exactly_the_release_in_a_fixed_order_and_time(self):
        with zipfile.ZipFile(self.zip_path) as archive:
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos], MEMBERS)
            # Zip times are in steps of two seconds.
            stamp = time.gmtime(self.commit_time - self.commit_time % 2)[:6]
            self.assertEqual({i.date_time for i in infos}, {stamp})
            for name in BINARIES:
                self.assertEqual(digest(archive.read(name)), digest((self.dist / name).read_bytes()), name)

    def test_sha256sums_checks_the_zip_and_the_binaries(self):
        sums = (self.dist / "SHA256SUMS").read_text(encoding="ascii")
        self.assertEqual([line.split("  ", 1)[1] for line in sums.splitlines()], [self.zip_path.name, *BINARIES])
        done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.dist, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_texts_are_crlf_and_carry_the_licences(self):
        for name in ("LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "README.txt"):
            with self.subTest(file=name):
                self.assertNotRegex(self.member(name), rb"(?<!\r)\n", "a line ending without CR")
        license_text = (pathlib.Path(self.options.source) / "LICENSE").read_text(encoding="utf-8")
        self.assertEqual(self.member("LICENSE.txt").decode("utf-8"), license_text.replace("\n", "\r\n"))
        # Lua's notice is the tarball's own COPYRIGHT file, whole.
        with tarfile.open(self.options.lua_tarball) as tarball:
            notice = tarball.extractfile("lua-5.1.5/COPYRIGHT").read().decode("latin-1")
        self.assertIn(notice.replace("\n", "\r\n"), self.member("THIRD-PARTY-NOTICES.txt").decode("latin-1"))

    def test_readme_has_the_version_and_every_message(self):
        readme = self.member("README.txt").decode("utf-8").replace("\r\n", "\n")
        self.assertTrue(readme.startswith(f"addin_load {self.options.version}\n"))
        source = pathlib.Path(self.options.source)
        usage = re.search(r'usage_text\[\] = "([^"]*)"', (source / "addin_load.cpp").read_text()).group(1)
        script_errors = re.findall(r'error\("([^"]*)"\)', (source / "installer" / "addin_load.lua").read_text())
        messages = [usage, *script_errors, "Add-In Load Successfully installed", "Add-In Load Successfully uninstalled",
                    "stayed busy for 30 seconds", "Invalid class string (0x800401F3)"]
        for message in messages:
            with self.subTest(message=message):
                self.assertIn(message, readme)
        for section in ("Usage", "Exit status", "Messages", "Per-user state", "Reporting problems"):
            self.assertIn(f"\n{section}\n", readme)

    def test_binaries_carry_their_identity(self):
        result = unittest.TestResult()
        pe_test.suite(str(self.dist / "bin"), self.options.version, pathlib.Path(self.options.source) / "LICENSE",
                      self.options.lua_h).run(result)
        self.assertTrue(result.wasSuccessful(), [text for _, text in result.failures + result.errors])

    def test_unzipped_under_a_fresh_wine_prefix_it_installs_an_add_in(self):
        prefix = wine.Prefix(self.options.server)
        try:
            prefix.boot()
            unzipped = prefix.root / "unzipped"
            with zipfile.ZipFile(self.zip_path) as archive:
                archive.extractall(unzipped)
            prefix.reset_world(None)
            done = prefix.wine(prefix.windows_path(unzipped / "bin" / "addin_load.exe"), "Solver Add-in", "install")
            journal = scenario_table.read_journal(prefix.world_dir / "journal")
            prefix.kill_servers()
        finally:
            prefix.close()
        self.assertEqual(done.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(journal, JOURNAL)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--source", "--cmake", "--lua-tarball", "--version", "--server", "--lua-h"):
        parser.add_argument(name, required=True)
    Release.options = parser.parse_args()
    if subprocess.run(["git", "-C", Release.options.source, "rev-parse", "HEAD"], capture_output=True).returncode:
        print("not a git checkout: the release is built from a commit", file=sys.stderr)
        sys.exit(1)
    tests = unittest.defaultTestLoader.loadTestsFromTestCase(Release)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
