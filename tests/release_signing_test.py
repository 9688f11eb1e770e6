"""The release signed with a throwaway certificate, in the first clone of
the committed HEAD that the release tests share (release_test.Shared, built
unsigned by their fixture): configured as a vendor would, the workflow run
once without the signing variables and once with them (a code-signing
certificate from a test CA, time stamps from a local RFC 3161 server). Each
run after the first rebuilds only what changed.

    release_signing_test.py signed|refused --source DIR --cmake CMAKE
        --lua-tarball FILE --work DIR --version X.Y --server excel_standin.exe

signed    the signing run builds nothing again; each binary verifies
          against the test CAs, time stamp included, and names the product;
          one flipped byte fails it; without its
          signature it is the unsigned build's file byte for byte; the SBOM
          and SHA256SUMS follow the signed files; the signed tool installs an
          add-in under Wine; the password is nowhere in the output or the
          build tree
refused   bad signing input ends the workflow with a clear message and a
          non-zero status, leaves no dist/ and prints no password"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import zipfile

import pefile

import pe_test
import release_test
import signing
from testing import runner

BINARIES = release_test.BINARIES
URL = "https://example.invalid/addin_load"
ISSUES = "https://example.invalid/addin_load/issues"
COMPANY = "Example Vendor Ltd"
DOWNLOAD_URL = "https://downloads.example.invalid/addin_load"
WINGET_ID = "ExampleVendor.addin_load"


def zip_members(path, names):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in names}


class Clone:
    """The shared first clone, configured as a vendor would (the product URL,
    the place for reports, the company) and built unsigned. Only one test
    at a time may hold it (RESOURCE_LOCK)."""

    def __init__(self, options):
        self.fixture = options
        self.root = release_test.Shared(options.work).clone
        # A cache variable that the preset leaves alone stays for the workflow.
        subprocess.run([options.cmake, "--preset", "release", f"-DADDIN_LOAD_URL={URL}",
                        f"-DADDIN_LOAD_ISSUES={ISSUES}", f"-DADDIN_LOAD_COMPANY={COMPANY}",
                        f"-DADDIN_LOAD_DOWNLOAD_URL={DOWNLOAD_URL}",
                        f"-DADDIN_LOAD_WINGET_ID={WINGET_ID}"], cwd=self.root,
                       check=True, capture_output=True)
        done = self.workflow()
        if done.returncode != 0:
            raise RuntimeError(f"the unsigned release build failed:\n{done.stdout}\n{done.stderr}")
        self.dist = self.root / "build" / "release" / "dist"
        self.unsigned = release_test.published(self.dist)

    def workflow(self, env=None):
        return release_test.workflow(self.root, self.fixture, env)

    @property
    def zip_name(self):
        return f"addin_load-{self.fixture.version}-win32.zip"


class Signed(runner.Case):
    """The fixture: the options the program was given."""

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="addin_load-signed-"))
        cls.clone = Clone(cls.fixture)
        (cls.work / "certificates").mkdir()
        cls.tsa = signing.TimestampServer(cls.work / "certificates").__enter__()
        cls.signer = signing.Signer(cls.work / "certificates")
        cls.build = cls.clone.workflow(cls.signer.env(cls.tsa.url))
        cls.dist = cls.clone.dist
        if cls.build.returncode == 0:
            cls.signed = release_test.published(cls.dist)
            cls.binaries = zip_members(cls.dist / cls.clone.zip_name, BINARIES)

    @classmethod
    def tearDownClass(cls):
        cls.tsa.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.build.returncode, 0, self.build.stdout + self.build.stderr)

    def file(self, name, data):
        path = self.work / "files" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def test_the_signing_run_builds_nothing_again(self):
        """It signs what the unsigned run before it built, as it is."""
        self.assertEqual(release_test.rebuilt(self.build), [])

    def test_each_binary_verifies_with_its_time_stamp(self):
        self.assertEqual(self.tsa.requests, len(BINARIES), "one time stamp per binary")
        for name, data in self.binaries.items():
            with self.subTest(file=name):
                passed, said = signing.verify("osslsigncode", self.file(name, data), self.signer, self.tsa)
                self.assertTrue(passed, said)
                self.assertIn("Message digest algorithm  : SHA256", said)
                self.assertIn("Timestamp Server Signature verification: ok", said)
                self.assertIn("Text description: addin_load", said)
                self.assertIn(f"URL description: {URL}", said)

    def test_one_flipped_byte_fails_verification(self):
        for name, data in self.binaries.items():
            with self.subTest(file=name):
                # In the middle of the file: code, covered by the signed digest.
                tampered = bytearray(data)
                tampered[len(data) // 2] ^= 0x01
                passed, said = signing.verify("osslsigncode", self.file("tampered-" + name.split("/")[-1],
                                                                        bytes(tampered)), self.signer, self.tsa)
                self.assertFalse(passed, said)

    def test_without_its_signature_each_binary_is_the_unsigned_build(self):
        unsigned = zip_members(self.file("unsigned.zip", self.clone.unsigned[self.clone.zip_name]), BINARIES)
        for name, data in self.binaries.items():
            with self.subTest(file=name):
                self.assertNotEqual(data, unsigned[name], "not signed")
                signed = self.file("signed-" + name.split("/")[-1], data)
                removed = signed.with_suffix(".removed")
                subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(removed)],
                               check=True, capture_output=True)
                self.assertEqual(removed.read_bytes(), unsigned[name])

    def test_the_published_files_follow_the_signed_binaries(self):
        self.assertEqual(set(self.signed), set(self.clone.unsigned))
        with tempfile.TemporaryDirectory() as download:
            for name, data in self.signed.items():
                (pathlib.Path(download) / name).write_bytes(data)
            done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=download, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        sums = zip_members(self.dist / self.clone.zip_name, ["bin/SHA256SUMS"])["bin/SHA256SUMS"].decode()
        for name, data in self.binaries.items():
            self.assertIn(f"{release_test.digest(data)}  {name[len('bin/'):]}\n", sums)
        document = json.loads(self.signed[f"addin_load-{self.fixture.version}.spdx.json"])
        release_test.check_sbom(self, document, self.binaries, {self.clone.zip_name: self.signed[self.clone.zip_name]})

    def test_the_vendor_settings_reach_the_release(self):
        readme = zip_members(self.dist / self.clone.zip_name, ["README.txt"])["README.txt"].decode()
        self.assertIn(f"\r\nReport problems at {ISSUES}.\r\n", readme)
        for name, data in self.binaries.items():
            with self.subTest(file=name):
                expected = COMPANY if name != "bin/lua51.dll" else "Lua.org, PUC-Rio"
                strings = pe_test.version_strings(pefile.PE(data=data))
                self.assertEqual(strings.get("CompanyName"), expected)
        document = json.loads(self.signed[f"addin_load-{self.fixture.version}.spdx.json"])
        ours = next(p for p in document["packages"] if p["name"] == "addin_load")
        self.assertEqual(ours["supplier"], f"Organization: {COMPANY}")

    def test_the_package_managers_get_the_signed_zip(self):
        """The manifests beside the signed zip pass their schemas and name it
        by its address and its digest, the signed one."""
        import manifests_test  # the schemas' checks, with the modules they need

        folder = self.dist / "package-managers"
        written = {str(p.relative_to(folder)): p.read_bytes().decode("utf-8") for p in folder.rglob("*")
                   if p.is_file()}
        expected = manifests_test.manifests.manifests(manifests_test.manifests.facts_of(
            self.dist / self.clone.zip_name, self.fixture.version, DOWNLOAD_URL, COMPANY, URL, WINGET_ID))
        self.assertEqual(written, expected)
        digest = release_test.digest(self.signed[self.clone.zip_name]).upper()
        self.assertNotEqual(digest, release_test.digest(self.clone.unsigned[self.clone.zip_name]).upper())
        for name, text in written.items():
            with self.subTest(file=name):
                self.assertEqual(manifests_test.schema_errors(name, text) or [], [])
                # The files that name the zip carry its digest.
                if name.endswith((".installer.yaml", ".json", ".ps1")):
                    self.assertIn(digest, text)
        self.assertEqual(self.signed["addin_load-version.txt"], f"{self.fixture.version}\n".encode())

    def test_the_password_is_in_no_output_and_no_file_of_the_build(self):
        said = self.build.stdout + self.build.stderr
        self.assertNotIn(signing.PASSWORD, said)
        found = subprocess.run(["grep", "-rlF", signing.PASSWORD, str(self.clone.root / "build")],
                               capture_output=True, text=True).stdout
        self.assertEqual(found, "")

    def test_the_signed_tool_installs_an_add_in_under_wine(self):
        release_test.installs_from(self, self.fixture.server, self.dist / self.clone.zip_name)


class Refused(runner.Case):
    """Each bad input, against one clone built unsigned first. The fixture:
    the options the program was given."""

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="addin_load-refused-"))
        cls.clone = Clone(cls.fixture)
        cls.folder = cls.work / "certificates"
        cls.folder.mkdir()
        cls.signer = signing.Signer(cls.folder)
        cls.server_only = signing.Signer(cls.folder, name="server", code_signing=False)
        (cls.folder / "wrong.password").write_text("not the password\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def cases(self):
        """(case, environment, what the message must say)."""
        missing = str(self.folder / "nonesuch.p12")
        return [
            ("wrong password", self.signer.env(ADDIN_LOAD_SIGN_PASSWORD_FILE=str(self.folder / "wrong.password")),
             "does not open ADDIN_LOAD_SIGN_PKCS12"),
            ("missing certificate file", self.signer.env(ADDIN_LOAD_SIGN_PKCS12=missing),
             f"ADDIN_LOAD_SIGN_PKCS12 names no file: {missing}"),
            ("missing password file", self.signer.env(ADDIN_LOAD_SIGN_PASSWORD_FILE=missing),
             "ADDIN_LOAD_SIGN_PASSWORD_FILE names no file"),
            ("no password file given", self.signer.env(ADDIN_LOAD_SIGN_PASSWORD_FILE=""),
             "set both ADDIN_LOAD_SIGN_PKCS12 and ADDIN_LOAD_SIGN_PASSWORD_FILE"),
            ("certificate not for code signing", self.server_only.env(), "is not for code signing"),
            ("unreachable time-stamp server", self.signer.env(signing.unused_port_url()),
             "could not sign addin_load.exe with a time stamp from ADDIN_LOAD_TIMESTAMP_URL"),
            ("a time-stamp server alone", {**{k: v for k, v in os.environ.items() if not k.startswith("ADDIN_LOAD_")},
                                           "ADDIN_LOAD_TIMESTAMP_URL": signing.unused_port_url()},
             "set both ADDIN_LOAD_SIGN_PKCS12 and ADDIN_LOAD_SIGN_PASSWORD_FILE"),
        ]

    def test_bad_input_ends_the_workflow_and_leaves_no_dist(self):
        stage = self.clone.root / "build" / "release" / "release-stage"
        for case, env, message in self.cases():
            with self.subTest(case=case):
                done = self.clone.workflow(env)
                said = done.stdout + done.stderr
                self.assertNotEqual(done.returncode, 0, said)
                self.assertIn(message, said)
                self.assertNotIn(signing.PASSWORD, said)
                self.assertFalse(self.clone.dist.exists(), "dist/ is left")
                self.assertEqual(sorted(p.name for p in stage.rglob("*.signing")), [], "half-signed copies are left")
        # And the unsigned release comes back as it was, with nothing built again.
        done = self.clone.workflow()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(release_test.rebuilt(done), [])
        self.assertEqual(release_test.published(self.clone.dist), self.clone.unsigned)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["signed", "refused"])
    for name in ("--source", "--cmake", "--lua-tarball", "--work", "--version", "--server"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    runner.main(runner.suite(options, {"signed": Signed, "refused": Refused}[options.case]))


if __name__ == "__main__":
    main()
