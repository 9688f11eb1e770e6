"""The installer recipes signed with the release's signing variables (a
throwaway code-signing certificate, time stamps from a local RFC 3161
server): the NSIS setup program and the uninstaller it writes, and the MSI
package, each verify against the test CAs, and each still installs (and the
uninstaller uninstalls) under Wine. One engine per run:

    release_installers_test.py --engine nsis|msi --bin BIN --server EXE"""

import contextlib
import os
import pathlib
import subprocess
import sys
import types

import signing
from testing import runner, wine

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
SIGN = [sys.executable, str(ROOT / "release" / "sign.py"), "--name", "Demo Add-in"]
TITLE = "Demo Add-in"
WORLD = '{"user_addins_folder": true}'


def run(prefix, command, timeout=180):
    """A Windows command line run to its end from a batch file, with its
    whole status (a Unix one has only the low 8 bits of it)."""
    status = prefix.root / "status"
    status.unlink(missing_ok=True)
    script = prefix.root / "run.cmd"
    script.write_bytes(f"@{command}\r\n@> {wine.Prefix.windows_path(status)} echo %ERRORLEVEL%\r\n".encode())
    done = subprocess.run(["wine", "cmd", "/c", wine.Prefix.windows_path(script)], env=prefix.env,
                          capture_output=True, timeout=timeout)
    if not status.exists():
        raise AssertionError(f"no status from {command}: {done.stdout!r} {done.stderr!r}")
    return int(status.read_text().strip())


def unix(prefix, windows_path):
    done = prefix.wine("cmd", "/c", f"echo {windows_path}", check=True)
    expanded = done.stdout.decode().strip()
    return pathlib.Path(prefix.env["WINEPREFIX"]) / "drive_c" / pathlib.PureWindowsPath(expanded[3:])


class SignedInstaller(runner.Case):
    """The fixture: the prefix, the tool's folder, the signer and the
    time-stamp server."""

    def setUp(self):
        self.work = self.fixture.prefix.root / "signed"
        self.work.mkdir(exist_ok=True)
        self.fixture.prefix.reset_world(WORLD)
        self.env = self.fixture.signer.env(self.fixture.tsa.url)

    def tearDown(self):
        self.fixture.prefix.kill_servers()

    def verify(self, path):
        passed, said = signing.verify("osslsigncode", path, self.fixture.signer, self.fixture.tsa)
        self.assertTrue(passed, said)
        self.assertIn("Timestamp Server Signature verification: ok", said)
        self.assertIn(f"Text description: {TITLE}", said)

    def build_nsis(self, out, sign):
        defines = [f"-DTOOL_DIR={self.fixture.tool_dir}", f"-DOUT_FILE={out}"]
        if sign:
            defines.append("-DSIGN=" + " ".join(f'"{arg}"' for arg in SIGN))
        subprocess.run(["makensis", "-V2", *defines, str(EXAMPLES / "nsis" / "addin-setup.nsi")], env=self.env,
                       check=True, capture_output=True)

    def test_nsis(self):
        unsigned = self.work / "unsigned-setup.exe"
        self.build_nsis(unsigned, sign=False)
        self.assertFalse(signing.verify("osslsigncode", unsigned, self.fixture.signer)[0], "signed without SIGN")
        setup = self.work / "setup.exe"
        requests = self.fixture.tsa.requests
        self.build_nsis(setup, sign=True)
        self.assertEqual(self.fixture.tsa.requests - requests, 2, "the setup program and its uninstaller")
        self.verify(setup)

        self.assertEqual(run(self.fixture.prefix, f'"{wine.Prefix.windows_path(setup)}" /S'), 0)
        folder = f"%LOCALAPPDATA%\\Programs\\{TITLE}"
        uninstaller = unix(self.fixture.prefix, folder + "\\uninstall.exe")
        self.verify(uninstaller)
        self.fixture.prefix.reset_world(WORLD)
        self.assertEqual(run(self.fixture.prefix, f'"{folder}\\uninstall.exe" /S _?={folder}'), 0)

    def test_msi(self):
        package = self.work / "demo-addin.msi"
        subprocess.run(["sh", str(EXAMPLES / "msi" / "wixl-build.sh"), "-D", f"ToolDir={self.fixture.tool_dir}", "-o",
                        str(package)], check=True, capture_output=True)
        subprocess.run([*SIGN, str(package)], env=self.env, check=True, capture_output=True)
        self.verify(package)
        windows_package = wine.Prefix.windows_path(package)
        self.assertEqual(run(self.fixture.prefix, f'msiexec /i "{windows_package}" /qn'), 0)
        self.fixture.prefix.reset_world(WORLD)
        self.assertEqual(run(self.fixture.prefix, f'msiexec /x "{windows_package}" /qn'), 0)


@contextlib.contextmanager
def signing_in(prefix, _):
    """A time-stamp server for the run, its certificates in the prefix;
    setup programs need a display under Wine even when silent: the test
    runs under xvfb-run."""
    if os.environ.get("DISPLAY"):
        prefix.env["DISPLAY"] = os.environ["DISPLAY"]
    certificates = prefix.root / "certificates"
    certificates.mkdir()
    with signing.TimestampServer(certificates) as tsa:
        yield certificates, tsa


def tests_in(prefix, options, signed):
    certificates, tsa = signed
    fixture = types.SimpleNamespace(prefix=prefix, tool_dir=pathlib.Path(options.bin).resolve(),
                                    signer=signing.Signer(certificates), tsa=tsa)
    return runner.suite(fixture, SignedInstaller, names=[f"test_{options.engine}"])


if __name__ == "__main__":
    wine.main(tests_in, arguments=[("--engine", "nsis or msi")], around=signing_in)
