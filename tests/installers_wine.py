"""Builds an installer recipe from examples/ and runs it under Wine, silently,
in a prefix of its own with the stand-in Excel registered: installed and
uninstalled with Excel not running and with Excel running, and once with a
title that Excel does not list, where the installer must fail and say why.
The Active Setup recipe is installed machine-wide and its StubPath run as the
user. One engine per run:

    installers_wine.py --engine nsis|innosetup|msi|active-setup --bin BIN --server EXE --spawn EXE
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from testing import scenario_table, wine

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
ADDIN_FILE = "Demo Add-in.xlam"
TITLE = "Demo Add-in"
MISSING = "Nonesuch"
TOOL_FILES = ["addin_load.exe", "lua51.dll", "luacom.dll"]
# Excel, as the stand-in serves it, lists the add-in files of the add-ins
# folder of the user who runs it.
WORLD = '{"user_addins_folder": true}'


def journal_of(title, installed, attached):
    opened = ["attach"] if attached else ["start", "get Hwnd"]
    closed = [] if attached else ["quit"]
    return opened + ["get Application", "get AddIns", f"lookup {title}", f"put Installed {str(installed).lower()}"] + closed


class Machine:
    """The prefix, and the places in it that the installers use."""

    def __init__(self, prefix, spawn):
        self.prefix = prefix
        self.spawn = spawn
        self.work = prefix.root / "installers"
        self.work.mkdir()
        self.appdata = self.unix(self.expand("%APPDATA%"))
        self.local = self.unix(self.expand("%LOCALAPPDATA%"))
        self.temp = self.unix(self.expand("%TEMP%"))
        self.program_files = self.unix(self.expand("%ProgramFiles%"))
        self.addins = self.appdata / "Microsoft" / "AddIns"

    def expand(self, text):
        done = self.prefix.wine("cmd", "/c", f"echo {text}", check=True)
        return done.stdout.decode().strip()

    def unix(self, windows_path):
        drive_c = pathlib.Path(self.prefix.env["WINEPREFIX"]) / "drive_c"
        assert windows_path[:3].upper() == "C:\\", windows_path
        return drive_c.joinpath(*windows_path[3:].split("\\"))

    def run(self, command, timeout=180):
        """Runs a Windows command line as it stands, from a batch file that
        waits for it and keeps its whole status (a Unix exit status has only
        the low 8 bits of it)."""
        status = self.work / "status"
        status.unlink(missing_ok=True)
        script = self.work / "run.cmd"
        script.write_bytes(
            (f'@{command}\r\n' f"@> {wine.Prefix.windows_path(status)} echo %ERRORLEVEL%\r\n").encode(
                "ascii"
            )
        )
        with tempfile.TemporaryFile() as out:
            subprocess.run(
                ["wine", "cmd", "/c", wine.Prefix.windows_path(script)],
                env=self.prefix.env,
                stdout=out,
                stderr=out,
                timeout=timeout,
            )
            out.seek(0)
            printed = out.read().decode(errors="replace")
        if not status.exists():
            raise AssertionError(f"no status from {command}: {printed}")
        return int(status.read_text().strip()), printed

    def run_exact(self, command):
        """Runs a command line exactly as given (a StubPath), to its end."""
        line = self.work / "command"
        line.write_bytes(command.encode("utf-16-le"))
        return self.prefix.wine(self.spawn, wine.Prefix.windows_path(line), timeout=120)


def quoted(path):
    return f'"{wine.Prefix.windows_path(path)}"'


class Nsis:
    failure_status = 3  # the tool's own, passed on

    def __init__(self, machine, tool_dir):
        self.machine = machine
        self.tool_dir = tool_dir
        self.install_dir = machine.local / "Programs" / TITLE

    def build(self, title):
        out = self.machine.work / f"nsis-{title}.exe"
        subprocess.run(
            ["makensis", "-V2", f"-DTOOL_DIR={self.tool_dir}", f"-DOUT_FILE={out}", f"-DADDIN_TITLE={title}",
             str(EXAMPLES / "nsis" / "addin-setup.nsi")],
            check=True,
        )
        return out

    def log(self, title):
        return self.machine.temp / f"{title} setup.log"

    def install(self, setup, title):
        self.log(title).unlink(missing_ok=True)
        status, _ = self.machine.run(f"{quoted(setup)} /S")
        return status, self.log(title).read_text(encoding="utf-8", errors="replace")

    def uninstall(self, title):
        folder = "C:\\" + str(self.install_dir.relative_to(self.machine.unix("C:\\"))).replace("/", "\\")
        # `_?=` keeps the uninstaller in place, so that its status is its own;
        # it cannot remove itself then.
        status, _ = self.machine.run(f'"{folder}\\uninstall.exe" /S _?={folder}')
        self.leftovers = {"uninstall.exe"}
        return status


class InnoSetup(Nsis):
    failure_status = 7  # Inno Setup: the Preparing to Install stage cannot proceed

    def __init__(self, machine, tool_dir, iscc):
        super().__init__(machine, tool_dir)
        self.iscc = iscc

    def build(self, title):
        out = self.machine.work / f"inno-{title.replace(' ', '-')}"
        done = self.machine.prefix.wine(
            str(self.iscc), "/Q", f"/DToolDir={wine.Prefix.windows_path(self.tool_dir)}", f"/DAddinTitle={title}",
            f"/O{wine.Prefix.windows_path(out)}", wine.Prefix.windows_path(EXAMPLES / "innosetup" / "addin-setup.iss"),
            timeout=300,
        )
        if done.returncode != 0:
            raise AssertionError(f"ISCC failed: {done.stdout.decode(errors='replace')}")
        return out / "demo-addin-setup.exe"

    def install(self, setup, title):
        log = self.machine.work / "setup.log"
        log.unlink(missing_ok=True)
        status, _ = self.machine.run(f"{quoted(setup)} /VERYSILENT /SUPPRESSMSGBOXES /LOG={quoted(log)}")
        return status, log.read_text(encoding="utf-8-sig", errors="replace")

    def uninstall(self, title):
        uninstaller = self.install_dir / "unins000.exe"
        status, _ = self.machine.run(f"{quoted(uninstaller)} /VERYSILENT /SUPPRESSMSGBOXES")
        # The uninstaller hands its work to a copy of itself in TEMP, which
        # may still be removing files when the status comes back.
        deadline = time.monotonic() + 30
        while self.install_dir.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.leftovers = set()
        return status


class Msi(Nsis):
    # Windows Installer's fatal error; Wine 8 reports 1627 (function failed).
    failure_status = (1603, 1627)

    def build(self, title):
        out = self.machine.work / f"msi-{title}.msi"
        # wixl reads Source paths relative to the .wxs file's folder.
        here = EXAMPLES / "msi"
        subprocess.run(
            ["wixl", "-D", f"ToolDir={os.path.relpath(self.tool_dir, here)}", "-D", f"AddinTitle={title}",
             "-o", str(out), str(here / "addin.wxs")],
            check=True, stderr=subprocess.DEVNULL,
        )
        return out

    def install(self, setup, title):
        self.package = setup
        log = self.machine.work / "install.log"
        log.unlink(missing_ok=True)
        self.log(title).unlink(missing_ok=True)
        status, _ = self.machine.run(f"msiexec /i {quoted(setup)} /qn /l*v {wine.Prefix.windows_path(log)}")
        # Windows Installer logs the custom action's status; the recipe keeps
        # what addin_load printed in the user's TEMP folder.
        self.assertion_log = log.read_text(errors="replace")
        told = self.log(title).read_text(errors="replace") if self.log(title).exists() else ""
        return status, told

    def uninstall(self, title):
        status, _ = self.machine.run(f"msiexec /x {quoted(self.package)} /qn")
        self.leftovers = set()
        return status


class Recipe(unittest.TestCase):
    """What every per-user recipe must do."""

    machine = None
    engine = None
    setups = {}

    def setUp(self):
        self.prefix = self.machine.prefix
        self.prefix.reset_world(WORLD)
        self.running = None
        shutil.rmtree(self.machine.addins, ignore_errors=True)

    def tearDown(self):
        self.prefix.kill_servers()
        if self.running is not None:
            self.running.wait(timeout=30)

    def journal(self):
        return scenario_table.read_journal(self.prefix.world_dir / "journal")

    def state(self):
        return {a["title"]: a["installed"] for a in json.loads((self.prefix.world_dir / "state.json").read_text())["addins"]}

    def setup_for(self, title):
        if title not in self.setups:
            self.setups[title] = self.engine.build(title)
        return self.setups[title]

    def assert_no_started_excel(self):
        self.assertEqual(self.prefix.wait_for_no_servers(15), [], "a started Excel is still running")

    def assert_installed_files(self):
        self.assertTrue((self.machine.addins / ADDIN_FILE).is_file(), "the add-in file is not in the add-ins folder")
        for name in TOOL_FILES:
            self.assertTrue((self.engine.install_dir / name).is_file(), f"{name} is not installed")

    def assert_removed_files(self, leftovers=frozenset()):
        self.assertFalse((self.machine.addins / ADDIN_FILE).exists(), "the add-in file is still there")
        left = set(p.name for p in self.engine.install_dir.iterdir()) if self.engine.install_dir.exists() else set()
        self.assertEqual(left, set(leftovers), "files left in the install folder")

    def install(self, title=TITLE):
        return self.engine.install(self.setup_for(title), title)

    def test_excel_not_running(self):
        status, log = self.install()
        self.assertEqual(status, 0, log)
        self.assertIn(f"Add-In Load Successfully installed {TITLE}", log)
        self.assertEqual(self.journal(), journal_of(TITLE, True, attached=False))
        self.assertTrue(self.state()[TITLE])
        self.assert_installed_files()
        self.assert_no_started_excel()

        self.prefix.reset_world(WORLD)
        status = self.engine.uninstall(TITLE)
        self.assertEqual(status, 0)
        self.assertEqual(self.journal(), journal_of(TITLE, False, attached=False))
        self.assertFalse(self.state()[TITLE])
        self.assert_removed_files(self.engine.leftovers)
        self.assert_no_started_excel()

    def test_excel_running(self):
        # Over an earlier copy of the add-in file, while Excel is open: the
        # running Excel listed it when it started.
        self.machine.addins.mkdir(parents=True)
        shutil.copy(EXAMPLES / "demo-addin" / ADDIN_FILE, self.machine.addins)
        self.running = self.prefix.start_running()
        status, log = self.install()
        self.assertEqual(status, 0, log)
        self.assertEqual(self.journal(), journal_of(TITLE, True, attached=True))
        self.assertTrue(self.state()[TITLE])
        self.assertIsNone(self.running.poll(), "the running Excel was closed")
        self.assert_installed_files()

        status = self.engine.uninstall(TITLE)
        self.assertEqual(status, 0)
        self.assertEqual(self.journal(), journal_of(TITLE, True, attached=True) + ["get Application", "get AddIns",
                                                                                   f"lookup {TITLE}",
                                                                                   "put Installed false"])
        self.assertFalse(self.state()[TITLE])
        self.assertIsNone(self.running.poll(), "the running Excel was closed")
        self.assertEqual([t for t, on in self.state().items() if on], [], "other add-ins changed")
        self.assert_removed_files(self.engine.leftovers)

    def test_title_excel_does_not_list(self):
        status, log = self.install(MISSING)
        expected = self.engine.failure_status
        self.assertIn(status, expected if isinstance(expected, tuple) else (expected,), log)
        self.assertIn("Could not find Add-In", log)
        self.assertEqual(self.journal(), ["start", "get Hwnd", "get Application", "get AddIns", f"lookup {MISSING}", "quit"])
        self.assertNotIn(True, self.state().values())
        # What the run put in place is taken back.
        self.assertFalse((self.machine.addins / ADDIN_FILE).exists(), "the add-in file was left behind")
        install_dir = self.machine.local / "Programs" / MISSING
        left = sorted(p.name for p in install_dir.iterdir()) if install_dir.exists() else []
        self.assertEqual([n for n in left if n in TOOL_FILES], [], "the tool was left behind")
        self.assert_no_started_excel()


class ActiveSetup(unittest.TestCase):
    """The machine-wide install and the StubPath each user runs at logon."""

    machine = None
    tool_dir = None
    KEY = "HKLM\\SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\{6F1D2C3B-4A5E-4B7C-8D9E-0A1B2C3D4E5F}"

    def registry(self):
        done = self.machine.prefix.wine("reg", "query", self.KEY, "/reg:64")
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.decode(errors="replace").splitlines():
            parts = line.strip().split(None, 2) if line.startswith("    ") else []
            if len(parts) == 3:
                values[parts[0]] = (parts[1], parts[2])
            elif len(parts) == 2:
                values[parts[0]] = (parts[1], "")
        return values

    def test_keys_and_stub_path(self):
        prefix = self.machine.prefix
        setup = self.machine.work / "machine-setup.exe"
        subprocess.run(
            ["makensis", "-V2", f"-DTOOL_DIR={self.tool_dir}", f"-DOUT_FILE={setup}",
             str(EXAMPLES / "active-setup" / "addin-machine-setup.nsi")],
            check=True,
        )
        status, _ = self.machine.run(f"{quoted(setup)} /S")
        self.assertEqual(status, 0)
        folder = self.machine.program_files / TITLE
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         sorted(TOOL_FILES + [ADDIN_FILE, "per-user.cmd", "uninstall.exe"]))
        values = self.registry()
        self.assertIsNotNone(values, "no Active Setup component")
        self.assertEqual(values["(Default)"], ("REG_SZ", TITLE))
        self.assertEqual(values["Version"], ("REG_SZ", "1,0,0,0"))
        self.assertEqual(values["IsInstalled"], ("REG_DWORD", "0x1"))
        kind, stub = values["StubPath"]
        self.assertEqual(kind, "REG_SZ")
        self.assertIn("per-user.cmd", stub)

        # Nothing of the user's changed at install time; the user's logon does it.
        self.assertFalse((self.machine.addins / ADDIN_FILE).exists())
        self.assertFalse((prefix.world_dir / "journal").exists())
        prefix.reset_world(WORLD)
        done = self.machine.run_exact(stub)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(done.stdout.decode().strip(), f"Add-In Load Successfully installed {TITLE}")
        self.assertTrue((self.machine.addins / ADDIN_FILE).is_file())
        self.assertEqual(scenario_table.read_journal(prefix.world_dir / "journal"), journal_of(TITLE, True, False))
        self.assertEqual(prefix.wait_for_no_servers(15), [], "a started Excel is still running")

        uninstall_folder = "C:\\" + str(folder.relative_to(self.machine.unix("C:\\"))).replace("/", "\\")
        status, _ = self.machine.run(f'"{uninstall_folder}\\uninstall.exe" /S _?={uninstall_folder}')
        self.assertEqual(status, 0)
        self.assertIsNone(self.registry(), "the Active Setup component is still registered")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True, choices=["nsis", "innosetup", "msi", "active-setup"])
    parser.add_argument("--bin", required=True, help="the installed bin folder")
    parser.add_argument("--server", required=True, help="the stand-in Excel server exe")
    parser.add_argument("--spawn", required=True, help="the exe that runs a UTF-16 command line")
    parser.add_argument("--iscc", default=str(EXAMPLES / "innosetup" / "node_modules" / "innosetup-compiler" / "bin"
                                              / "ISCC.exe"))
    options = parser.parse_args()
    tool_dir = pathlib.Path(options.bin).resolve()
    if options.engine == "innosetup" and not pathlib.Path(options.iscc).is_file():
        sys.exit(f"no Inno Setup compiler at {options.iscc}: run scripts/install-deps.sh windows")

    prefix = wine.Prefix(options.server)
    # Setup programs need a display under Wine even when silent, and one for
    # the prefix's whole life: Wine's desktop process, once started without
    # one, fails their windows later. The test runs under xvfb-run.
    if os.environ.get("DISPLAY"):
        prefix.env["DISPLAY"] = os.environ["DISPLAY"]

    def tests_in(prefix):
        machine = Machine(prefix, wine.Prefix.windows_path(options.spawn))
        if options.engine == "active-setup":
            ActiveSetup.machine = machine
            ActiveSetup.tool_dir = tool_dir
            tests = unittest.defaultTestLoader.loadTestsFromTestCase(ActiveSetup)
        else:
            engine = {
                "nsis": lambda: Nsis(machine, tool_dir),
                "innosetup": lambda: InnoSetup(machine, tool_dir, pathlib.Path(options.iscc)),
                "msi": lambda: Msi(machine, tool_dir),
            }[options.engine]()
            Recipe.machine = machine
            Recipe.engine = engine
            tests = unittest.defaultTestLoader.loadTestsFromTestCase(Recipe)
        return tests

    wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
