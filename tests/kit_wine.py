"""The vendor's kit, tested with one of the recipes (the NSIS one, as
installers_wine.py --build made it):

    kit_wine.py --installers DIR --server EXE --kit-dir DIR --version X.Y try-installer|zip

try-installer...  scripts/try_installer.py runs the installer against the
               stand-in, with Excel running (and then its uninstaller), and
               reports what each command changed and the invariants; with a
               world where Excel refuses, it exits 1 for the recipe, which
               takes back what it added, and 3 for a careless installer of
               this test's own (careless-setup.nsi), which leaves it; beside
               a second Excel of the user, with a saved workbook open (the
               add-in on in both) or none (refused, naming both processes);
               the vendor's product of several files from the Inno Setup
               recipe, judged sound through install, upgrade and uninstall,
               and careless products of batch files, each flagged.
zip            the stand-in kit's zip, unpacked in a fresh prefix: register.cmd
               registers it for the user, the installer switches the add-in on
               in it, unregister.cmd takes the registration away.
"""

import argparse
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import types
import zipfile

import installers_wine
from testing import runner, scenario_table, wine

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLSID = wine.CLSID
KIT_MEMBERS = ["excel_standin.exe", "x64/excel_standin.exe", "register.cmd", "unregister.cmd", "world/world.json",
               "worlds/refusing.json", "worlds/busy.json", "worlds/policy.json", "README.txt", "WORLD-KEYS.txt",
               "LICENSE.txt"]


class TryInstaller(runner.Case):
    """The fixture: the program's options."""
    ADDIN = r"C:\\users\\[^\\]+\\AppData\\Roaming\\Microsoft\\AddIns\\Demo Add-in\.xlam"
    ADDIN_TEXT = "\\AppData\\Roaming\\Microsoft\\AddIns\\Demo Add-in.xlam"
    ADDINS = r"C:\\users\\[^\\]+\\AppData\\Roaming\\Microsoft\\AddIns\\"
    # Inno Setup's silent switches.
    QUIET = "/VERYSILENT /SUPPRESSMSGBOXES"

    def try_installer(self, *args, setup=None):
        done = subprocess.run([sys.executable, "-m", "scripts.try_installer", "--installer",
                               setup or self.setup, "--standin", self.fixture.options.server, *args],
                              cwd=ROOT, capture_output=True, timeout=600)
        printed = done.stdout.decode(errors="replace")
        # Paths as Windows writes them, with no doubled backslashes.
        self.assertNotIn("\\\\", printed)
        return done.returncode, printed

    def setUp(self):
        installers = json.loads((self.fixture.options.installers / "installers.json").read_text(encoding="utf-8"))
        self.setup = installers["nsis"]["v1"]
        self.setup_v2 = installers["nsis"]["v2"]
        self.bin = installers["bin"]

    def refusing_world(self):
        world = pathlib.Path(tempfile.mkdtemp()) / "refusing.json"
        world.write_text(json.dumps(installers_wine.REFUSING), encoding="utf-8")
        return str(world)

    def broken(self, printed):
        return [line for line in printed.splitlines() if line.startswith("INVARIANT BROKEN")]

    def test_recipe_through_the_kit(self):
        status, printed = self.try_installer("--args", "/S", "--excel-running")
        self.assertEqual(status, 0, printed)
        self.assertRegex(printed, r'\[exit status 0\] ".*nsis-v1.exe" /S')
        self.assertRegex(printed, f"\nfiles added:\n(  .*\n)*  {self.ADDIN}\n")
        self.assertRegex(printed, r"\nUninstall entries added:\n  HKEY_CURRENT_USER\\.*\\Uninstall\\Demo Add-in\n")
        self.assertRegex(printed, f"\nsetup log lines it wrote:\n  .*Demo Add-in setup.log: .* install {self.ADDIN}: tool status 0: ")
        self.assertRegex(printed, "\nwhat Excel saw:\n  attach\n")
        self.assertRegex(printed, f"\n  add {self.ADDIN}\n")
        self.assertIn("\n  put Installed true\n", printed)
        self.assertIn("  Demo Add-in: true\n", printed)
        self.assertRegex(printed, r"    OPEN\d* = .*Demo Add-in\.xlam")
        self.assertRegex(printed, f"\nINVARIANT ok: \\[1\\] installed, and Excel has {self.ADDIN} on by its full path, which exists\n")
        self.assertEqual(self.broken(printed), [])

    def test_recipe_install_and_uninstall(self):
        uninstall = r'"%LOCALAPPDATA%\Programs\Demo Add-in\uninstall.exe" /S _?=%LOCALAPPDATA%\Programs\Demo Add-in'
        status, printed = self.try_installer("--args", "/S", "--excel-running", "--then", uninstall)
        self.assertEqual(status, 0, printed)
        self.assertRegex(printed, f"\n== \\[2\\]: .*uninstall.exe.*\n(.*\n)*files removed:\n(  .*\n)*  {self.ADDIN}\n")
        self.assertIn("\nINVARIANT ok: [2] uninstalled, and nothing of the product is left\n", printed)
        self.assertIn("\nINVARIANT ok: [2] uninstalled, and Excel has it off\n", printed)
        self.assertEqual(self.broken(printed), [])

    def test_failed_installer_fails_the_kit(self):
        status, printed = self.try_installer("--args", "/S", "--world", self.refusing_world())
        # A careful failure: the command failed, every invariant holds.
        self.assertEqual(status, 1, printed)
        self.assertIn("[exit status 3]", printed)
        self.assertIn("Demo Add-in: false", printed)
        self.assertIn("\nINVARIANT ok: [1] failed, and nothing it added is left\n", printed)
        self.assertIn("\nINVARIANT ok: [1] failed, and Excel lists nothing new switched on\n", printed)
        self.assertEqual(self.broken(printed), [])

    def test_a_second_excel_of_the_user(self):
        """With a second Excel that has a saved workbook open, the recipe
        switches the add-in on in both, and the second, which closes last,
        keeps it on; with one that has none, the tool refuses, naming both
        processes, and the recipe fails carefully."""
        status, printed = self.try_installer("--args", "/S", "--excel-running", "--second-excel", "workbook")
        self.assertEqual(status, 0, printed)
        self.assertIn("\n  excel 2: put Installed true\n", printed)
        self.assertRegex(printed, r"    OPEN\d* = .*Demo Add-in\.xlam")
        self.assertEqual(self.broken(printed), [])
        status, printed = self.try_installer("--args", "/S", "--excel-running", "--second-excel", "none")
        self.assertEqual(status, 1, printed)
        self.assertRegex(printed, r"setup log lines it wrote:\n  .*: tool status 3: .*Excel runs in 2 processes \(\d+, \d+\)"
                                  r" and this run can reach only \d+: ")
        self.assertIn("\nINVARIANT ok: [1] failed, and Excel lists nothing new switched on\n", printed)
        self.assertEqual(self.broken(printed), [])

    def test_a_second_excel_of_the_user_install_then_upgrade(self):
        """Two runs of the tool in one session beside a second Excel that has
        a saved workbook open, as a vendor's upgrade makes: the table entry
        that the first run reached is reached again by the second, and both
        Excels take version 2."""
        upgrade = f'"{self.setup_v2}" /S'
        status, printed = self.try_installer("--args", "/S", "--excel-running", "--second-excel", "workbook",
                                             "--then", upgrade)
        self.assertEqual(status, 0, printed)
        self.assertRegex(printed, r"\n== \[2\]: .*nsis-v2\.exe.*\n")
        self.assertNotIn("[exit status 5]", printed)
        self.assertEqual(printed.count("\n  excel 2: put Installed true\n"), 2, printed)
        self.assertRegex(printed, r"    OPEN\d* = .*Demo Add-in\.xlam")
        self.assertEqual(self.broken(printed), [])

    def careless_setup(self, *defines, addin=None):
        setup = pathlib.Path(tempfile.mkdtemp()) / "careless-setup.exe"
        addin = addin or ROOT / "examples" / "demo-addin" / installers_wine.ADDIN_FILE
        subprocess.run(["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={self.bin}", f"-DADDIN={addin}",
                        *map("-D{}".format, defines), f"-DOUT_FILE={setup}",
                        str(ROOT / "tests" / "careless-setup.nsi")], check=True, capture_output=True, timeout=120)
        return str(setup)

    def test_uninstaller_that_does_nothing_is_flagged(self):
        # The command of the product's Uninstall entry is an uninstall, even
        # where it removes nothing and ends 0.
        folder = r"%LOCALAPPDATA%\Programs\Careless Add-in"
        status, printed = self.try_installer("--args", "/S", "--then", f'"{folder}\\uninstall.exe" /S _?={folder}',
                                             setup=self.careless_setup("DOES_NOTHING"))
        self.assertEqual(status, 3, printed)
        broken = self.broken(printed)
        self.assertTrue([b for b in broken if b.startswith("INVARIANT BROKEN: [2] uninstalled, and nothing of the"
                                                           " product is left: left ") and self.ADDIN_TEXT in b],
                        printed)
        self.assertIn("INVARIANT BROKEN: [2] uninstalled, and Excel has it off: ", printed)

    def test_failure_that_changed_what_was_there_is_flagged(self):
        # The recipe's version 1, then an upgrade that writes over its add-in
        # file and fails: no careful failure.
        folder = pathlib.Path(tempfile.mkdtemp())
        addin = folder / installers_wine.ADDIN_FILE
        addin.write_bytes((ROOT / "examples" / "demo-addin" / installers_wine.ADDIN_FILE).read_bytes() + b"version 2")
        upgrade = self.careless_setup(f"UPGRADE_OF={installers_wine.PRODUCT}", "FAILS", addin=addin)
        status, printed = self.try_installer("--args", "/S", "--then", f'"{wine.Prefix.windows_path(upgrade)}" /S')
        self.assertEqual(status, 3, printed)
        broken = self.broken(printed)
        self.assertEqual(len(broken), 1, printed)
        self.assertRegex(broken[0], r"^INVARIANT BROKEN: \[2\] failed, and it changed and removed nothing that was"
                                    f" there: changed {self.ADDIN}, changed .*Uninstall.*Demo Add-in$")

    def test_batch_files_and_hangs(self):
        # A .cmd wrapper, as deployment tools run installers, is run by cmd
        # and reports its own status; one that hangs is ended and reported
        # as hung, with no traceback.
        folder = pathlib.Path(tempfile.mkdtemp())
        wrapper = folder / "install.cmd"
        wrapper.write_bytes(f'@"{wine.Prefix.windows_path(self.setup)}" %*\r\n@exit /b %ERRORLEVEL%\r\n'.encode())
        status, printed = self.try_installer("--args", "/S", setup=str(wrapper))
        self.assertEqual(status, 0, printed)
        self.assertRegex(printed, f"\nINVARIANT ok: \\[1\\] installed, and Excel has {self.ADDIN} on")
        hang = folder / "hang.cmd"
        hang.write_bytes(b"@echo waiting for a click\r\n:wait\r\n@goto wait\r\n")
        done = subprocess.run([sys.executable, "-m", "scripts.try_installer", "--installer", str(hang), "--args", "/q",
                               "--timeout", "3", "--standin", self.fixture.options.server],
                              cwd=ROOT, capture_output=True, timeout=120)
        output = (done.stdout + done.stderr).decode(errors="replace")
        self.assertEqual(done.returncode, 1, output)
        self.assertIn("HUNG: ", output)
        self.assertIn("did not end within 3 seconds, and was ended", output)
        self.assertNotIn("give its silent switches", output.lower())
        self.assertNotIn("Traceback", output)

    def test_active_setup_held_file_goes_at_the_restart(self):
        # The machine-wide recipe with the user's Excel open: its logon
        # switches the shared file on, and Excel holds it; the machine
        # uninstall leaves it for the restart, as the guide says, which is
        # no leftover.
        installers = json.loads((self.fixture.options.installers / "installers.json").read_text(encoding="utf-8"))
        folder = r"%ProgramFiles%\Demo Add-in"
        status, printed = self.try_installer("--args", "/S", "--excel-running",
                                             "--then", f'"{folder}\\uninstall.exe" /S _?={folder}',
                                             setup=installers["active-setup"]["v1"])
        self.assertEqual(status, 0, printed)
        self.assertIn("INVARIANT ok: [2] uninstalled, and nothing of the product is left\n", printed)
        self.assertEqual(self.broken(printed), [])

    def test_active_setup_runs_once_per_version(self):
        # Windows runs a component's StubPath at a user's logon once for each
        # Version, by the user's own record of it: the same version again
        # runs nothing at the next logon, version 2 does.
        installers = json.loads((self.fixture.options.installers / "installers.json").read_text(encoding="utf-8"))
        v1, v2 = (wine.Prefix.windows_path(installers["active-setup"][v]) for v in ("v1", "v2"))
        status, printed = self.try_installer("--args", "/S", "--then", f'"{v1}" /S', "--then", f'"{v2}" /S',
                                             setup=installers["active-setup"]["v1"])
        self.assertEqual(status, 0, printed)
        self.assertEqual([line.split(":")[0] for line in printed.splitlines() if line.startswith("== ")],
                         ["== [1]", "== [1] logon", "== [2]", "== [3]", "== [3] logon"], printed)
        # The user's record of each version run, as the logon wrote it.
        self.assertEqual(len(re.findall(r"\n  HKCU\\Software\\Microsoft\\Active Setup\\Installed Components\\[^\n]+: "
                                        r"Version \d", printed)), 2, printed)
        self.assertEqual(self.broken(printed), [])

    def test_the_standins_complaint_is_shown(self):
        world = pathlib.Path(tempfile.mkdtemp()) / "world.json"
        world.write_text('{"user_addins_folder": true, "no such key": 1}', encoding="utf-8")
        status, printed = self.try_installer("--args", "/S", "--world", str(world))
        self.assertNotEqual(status, 0, printed)
        self.assertRegex(printed, r"\nthe stand-in would not start, its world is wrong:\n  .*no such key")

    def test_careless_installer_is_flagged(self):
        # The same world, an installer that leaves what it copied.
        status, printed = self.try_installer("--args", "/S", "--world", self.refusing_world(),
                                             setup=self.careless_setup())
        self.assertEqual(status, 3, printed)
        self.assertIn("[exit status 3]", printed)
        broken = self.broken(printed)
        self.assertEqual(len(broken), 1, printed)
        self.assertRegex(broken[0], f"^INVARIANT BROKEN: \\[1\\] failed, and nothing it added is left: left .*{self.ADDIN}")
        self.assertIn("Careless Add-in", broken[0])

    def test_careless_upgrade_is_flagged(self):
        # The recipe's version 1 with Excel open, which holds its file; then
        # an upgrade that cannot replace it, and says version 2 all the same.
        folder = pathlib.Path(tempfile.mkdtemp())
        addin = folder / installers_wine.ADDIN_FILE
        addin.write_bytes((ROOT / "examples" / "demo-addin" / installers_wine.ADDIN_FILE).read_bytes() + b"version 2")
        upgrade = folder / "careless-upgrade.exe"
        subprocess.run(["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={self.bin}", f"-DADDIN={addin}",
                        f"-DUPGRADE_OF={installers_wine.PRODUCT}", f"-DOUT_FILE={upgrade}",
                        str(ROOT / "tests" / "careless-setup.nsi")], check=True, capture_output=True, timeout=120)
        status, printed = self.try_installer("--args", "/S", "--excel-running", "--then",
                                             f'"{wine.Prefix.windows_path(upgrade)}" /S')
        self.assertEqual(status, 3, printed)
        self.assertRegex(printed, r"\[exit status 0\] .*careless-upgrade.exe")
        self.assertRegex(printed, r"\nUninstall entries changed:\n  HKEY_CURRENT_USER\\.*\\Uninstall\\Demo Add-in\n")
        broken = self.broken(printed)
        self.assertEqual(len(broken), 1, printed)
        self.assertRegex(broken[0], r"^INVARIANT BROKEN: \[2\] wrote the Uninstall entry .*Demo Add-in, and added or"
                                    r" changed an add-in file that Excel has on: none, a broken upgrade")
        # The recipe's own install holds the same invariant.
        self.assertRegex(printed, r"\nINVARIANT ok: \[1\] wrote the Uninstall entry .*Demo Add-in, and added or")

    def test_help(self):
        done = subprocess.run([sys.executable, "-m", "scripts.try_installer", "--help"], cwd=ROOT,
                              capture_output=True, timeout=60, check=True)
        printed = " ".join(done.stdout.decode().split())
        for shown in ("example, from the source root", "--then '\"%LOCALAPPDATA%", "give it again for each further",
                      "0 every command ended 0", "1 a command ended non-zero", "2 the run itself could not be set up",
                      "3 an invariant is broken"):
            self.assertIn(shown, printed)
    def test_careless_uninstaller_is_flagged(self):
        """An uninstaller that switches the add-in off and removes the rest,
        but leaves the add-in's file: the one invariant that it breaks
        names that file."""
        folder = r"%LOCALAPPDATA%\Programs\Careless Add-in"
        status, printed = self.try_installer("--args", "/S", "--excel-running",
                                             "--then", f'"{folder}\\uninstall.exe" /S _?={folder}',
                                             setup=self.careless_setup())
        self.assertEqual(status, 3, printed)
        self.assertIn("\nINVARIANT ok: [2] uninstalled, and Excel has it off\n", printed)
        broken = self.broken(printed)
        self.assertEqual(len(broken), 1, printed)
        self.assertRegex(broken[0], f"^INVARIANT BROKEN: \\[2\\] uninstalled, and nothing of the product is left: "
                         f"left {self.ADDIN}$")

    def test_product_through_the_kit(self):
        """The vendor's product of several files from the Inno Setup recipe,
        with Excel open: installed, upgraded to the version that renames its
        .xlam and drops a data file, and uninstalled, each judged sound."""
        installers = json.loads((self.fixture.options.installers / "installers.json").read_text(encoding="utf-8"))
        v1, v2 = installers["product"]["v1"], installers["product"]["v2"]
        uninstall = f'"%LOCALAPPDATA%\\Programs\\{installers_wine.PRODUCT_NAME}\\unins000.exe" {self.QUIET}'
        status, printed = self.try_installer("--args", self.QUIET, "--excel-running",
                                             "--then", f'"{wine.Prefix.windows_path(v2)}" {self.QUIET}',
                                             "--then", uninstall, setup=v1)
        self.assertEqual(status, 0, printed)
        self.assertEqual(self.broken(printed), [])
        for label, kind in (("1", "xll32"), ("1", "xlam"), ("2", "xll32"), ("2", "xlam2")):
            name = re.escape(installers_wine.PRODUCT_FILES[kind])
            self.assertRegex(printed, f"\nINVARIANT ok: \\[{label}\\] installed, and Excel has {self.ADDINS}{name}"
                                      " on by its full path, which exists\n")
        self.assertRegex(printed, f"\n== \\[2\\]: .*\n(.*\n)*files removed:\n  {self.ADDINS}Contoso Regions\\.csv\n"
                                  f"  {self.ADDINS}Contoso Tools\\.xlam\n")
        self.assertIn("\nINVARIANT ok: [2] upgraded, and Excel has no earlier add-in file on that it left as it was\n",
                      printed)
        self.assertIn("\nINVARIANT ok: [3] uninstalled, and nothing of the product is left\n", printed)
        self.assertIn("\nINVARIANT ok: [3] uninstalled, and Excel has it off\n", printed)

    def test_careless_products_are_flagged(self):
        """A product of an .xlam and its data file, installed by batch files
        that copy them and have the tool switch the .xlam on, each later
        command with one fault: the kit flags each, with the invariants that
        it breaks and no other; and an upgrade that writes the earlier file
        again as it was, beside one it adds, with none."""
        home = r"%LOCALAPPDATA%\Programs\Careless Tools"
        uninstall = f'cmd /c "{home}\\uninstall.cmd"'
        xlam, data = (self.ADDINS + re.escape(name) for name in ("Careless Tools.xlam", "Careless Rates.csv"))
        cases = [
            # the commands after the install, by the fixture's file; the
            # uninstaller that the install puts in place; every line that
            # it breaks and some that hold ((?i): Excel's paths in lower case)
            (["upgrade-renamed"], "",
             [f"BROKEN: \\[2\\] upgraded, and Excel has no earlier add-in file on that it left as it was: {xlam} still"
              " on, renamed or no longer shipped by this version"]),
            (["upgrade-adds"], "",
             ["ok: \\[2\\] upgraded, and Excel has no earlier add-in file on that it left as it was"]),
            (["upgrade-fails"], "",
             [f"BROKEN: \\[2\\] failed, and it changed and removed nothing that was there: changed {data},"
              f" removed {xlam}",
              f"(?i)BROKEN: \\[2\\] failed, and Excel has switched nothing off: {xlam} switched off"]),
            ([uninstall], "@exit /b 0\n",
             [f"BROKEN: \\[2\\] uninstalled, and nothing of the product is left: left {data}, {xlam},"
              " HKEY_CURRENT_USER\\\\.*\\\\Uninstall\\\\Careless Tools",
              f"(?i)BROKEN: \\[2\\] uninstalled, and Excel has it off: {xlam} still on"]),
            ([uninstall], CARELESS_UNINSTALL,
             [f"BROKEN: \\[2\\] uninstalled, and nothing of the product is left: left {data}",
              "ok: \\[2\\] uninstalled, and Excel has it off"]),
        ]
        for commands, uninstaller, lines in cases:
            with self.subTest(commands=commands, uninstaller=uninstaller):
                folder = careless_product(self.bin, uninstaller)
                status, printed = self.try_installer(
                    *(argument for command in commands for argument in
                      ("--then", command if command.startswith("cmd ") else
                       f"cmd /c {wine.Prefix.windows_path(folder / command)}.cmd")),
                    setup=str(folder / "install.cmd"))
                patterns = [re.compile(f"{flags}^INVARIANT {line}$", re.M)
                            for flags, line in (re.fullmatch(r"(\(\?i\)|)(.*)", line).groups() for line in lines)]
                broken = [pattern for pattern in patterns if "INVARIANT BROKEN" in pattern.pattern]
                self.assertEqual(status, 3 if broken else 0, printed)
                self.assertIn("\nINVARIANT ok: [1] installed, and Excel has C:\\", printed)
                self.assertEqual(len(self.broken(printed)), len(broken), printed)
                for line, pattern in zip(self.broken(printed), broken):
                    self.assertRegex(line, pattern)
                for pattern in patterns:
                    self.assertRegex(printed, pattern)


# A careless product's batch files, run in order: its install copies the
# .xlam and its data file into the user's add-ins folder and its uninstaller
# (uninstall.cmd, given by the case) into a folder of its own, has the tool
# switch the .xlam on, and writes an Uninstall entry that names the
# uninstaller; each other file is a later command, all but one with a fault.
# (Wine's cmd runs what follows `||` after a command that succeeded too.)
CARELESS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Careless Tools"
CARELESS_PRODUCT = {
    "install": rf"""@echo off
set addins=%APPDATA%\Microsoft\AddIns
set home=%LOCALAPPDATA%\Programs\Careless Tools
mkdir "%addins%" "%home%" 2>nul
copy /y "%~dp0v1\*" "%addins%" >nul
copy /y "%~dp0uninstall.cmd" "%home%" >nul
"%tool%" "%addins%\Careless Tools.xlam" install
if errorlevel 1 exit /b 3
reg add "{CARELESS_KEY}" /v DisplayVersion /d 1.0 /f >nul
reg add "{CARELESS_KEY}" /v UninstallString /d "cmd /c \"%home%\uninstall.cmd\"" /f >nul
""",
    # Version 2 renames the .xlam, and leaves the earlier one on.
    "upgrade-renamed": rf"""@echo off
set addins=%APPDATA%\Microsoft\AddIns
copy /y "%~dp0v2\*" "%addins%" >nul
"%tool%" "%addins%\Careless Tools 2.xlam" install
if errorlevel 1 exit /b 3
reg add "{CARELESS_KEY}" /v DisplayVersion /d 2.0 /f >nul
""",
    # Version 2 adds a second .xlam beside the first, which it ships as it
    # was, and writes it again; under an Uninstall entry of its own in place
    # of the earlier one, as Windows Installer's upgrades do.
    "upgrade-adds": rf"""@echo off
set addins=%APPDATA%\Microsoft\AddIns
set home=%LOCALAPPDATA%\Programs\Careless Tools
copy /y "%~dp0v1\Careless Tools.xlam" "%addins%" >nul
copy /y "%~dp0v2\Careless Tools 2.xlam" "%addins%" >nul
"%tool%" "%addins%\Careless Tools.xlam" install
if errorlevel 1 exit /b 3
"%tool%" "%addins%\Careless Tools 2.xlam" install
if errorlevel 1 exit /b 3
reg delete "{CARELESS_KEY}" /f >nul
reg add "{CARELESS_KEY} 2" /v DisplayVersion /d 2.0 /f >nul
reg add "{CARELESS_KEY} 2" /v UninstallString /d "cmd /c \"%home%\uninstall.cmd\"" /f >nul
""",
    # Version 2 takes version 1 away, writes its data file, and fails to
    # switch its own .xlam on (never copied), with nothing put back.
    "upgrade-fails": r"""@echo off
set addins=%APPDATA%\Microsoft\AddIns
"%tool%" "%addins%\Careless Tools.xlam" uninstall
del "%addins%\Careless Tools.xlam"
copy /y "%~dp0v2\Careless Rates.csv" "%addins%" >nul
"%tool%" "%addins%\Careless Tools 2.xlam" install
if errorlevel 1 exit /b 3
""",
}
# An uninstaller that switches the .xlam off and removes it and the entry,
# and forgets the data file.
CARELESS_UNINSTALL = rf"""@echo off
set addins=%APPDATA%\Microsoft\AddIns
"%tool%" "%addins%\Careless Tools.xlam" uninstall
if errorlevel 1 exit /b 3
del "%addins%\Careless Tools.xlam"
reg delete "{CARELESS_KEY}" /f >nul
"""


def careless_product(bin_dir, uninstaller):
    """A folder with the careless product's batch files, each told where the
    tool is, and its payload of both versions."""
    folder = pathlib.Path(tempfile.mkdtemp())
    tool = wine.Prefix.windows_path(pathlib.Path(bin_dir) / "addin_load.exe")
    for name, text in {**CARELESS_PRODUCT, "uninstall": uninstaller}.items():
        text = f"@set tool={tool}\n{text}"
        (folder / f"{name}.cmd").write_bytes(text.replace("\n", "\r\n").encode("ascii"))
    for version, names in (("v1", {"xlam": "Careless Tools.xlam"}), ("v2", {"xlam": "Careless Tools 2.xlam"})):
        (folder / version).mkdir()
        (folder / version / names["xlam"]).write_bytes(installers_wine.product_bytes("xlam", version))
        (folder / version / "Careless Rates.csv").write_bytes(installers_wine.product_bytes("rates", version))
    return folder


class KitZip(runner.Case):
    """The fixture: the program's options, and the prefix."""

    def test_registered_for_the_user(self):
        zip_path = self.fixture.options.kit_dir / f"addin_load-{self.fixture.options.version}-standin-win32.zip"
        with zipfile.ZipFile(zip_path) as archive:
            self.assertEqual(archive.namelist(), KIT_MEMBERS)
            kit_dir = self.fixture.prefix.root / "standin kit"
            archive.extractall(kit_dir)
        self.assertNotIn(b"addin_load.exe", zip_path.read_bytes(), "the tool is in the stand-in's zip")
        prefix = self.fixture.prefix
        prefix.unregister()
        register = wine.Prefix.windows_path(kit_dir / "register.cmd")
        done = prefix.wine("cmd", "/c", register)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Under Wine, COM reads HKEY_CLASSES_ROOT only: the stand-in is registered there too",
                      done.stdout.decode(errors="replace"))
        server = prefix.wine("reg", "query", f"HKCU\\Software\\Classes\\CLSID\\{CLSID}\\LocalServer32", "/ve")
        world = kit_dir / "world"
        expected = (f'"{wine.Prefix.windows_path(kit_dir / "excel_standin.exe")}" --dir '
                    f'"{wine.Prefix.windows_path(world)}"')
        self.assertIn(expected, server.stdout.decode(errors="replace"))
        progid = prefix.wine("reg", "query", "HKCU\\Software\\Classes\\Excel.Application\\CLSID", "/ve")
        self.assertIn(CLSID, progid.stdout.decode(errors="replace"))

        # Windows reads HKEY_CLASSES_ROOT as the user's classes over the
        # machine's; Wine reads only the machine's, where register.cmd wrote
        # them too: the installer below reaches the kit's Excel with nothing
        # copied by hand.
        machine = installers_wine.Machine(prefix, None)
        installers = json.loads((self.fixture.options.installers / "installers.json").read_text(encoding="utf-8"))
        status = machine.run(f'"{wine.Prefix.windows_path(installers["nsis"]["v1"])}" /S')
        self.assertEqual(status, 0)
        journal = [line.replace("\\\\", "\\") for line in scenario_table.read_journal(world / "journal")]
        path = machine.windows(machine.addins / installers_wine.ADDIN_FILE)
        # Started once the file was in its add-ins folder, Excel lists it:
        # found by its full name, switched on, nothing added.
        self.assertEqual(journal[0], "start")
        self.assertNotIn(f"add {path}", journal)
        self.assertEqual(journal[-3:], ["put Installed true", "get IsOpen", "quit"])
        self.assertEqual(prefix.wait_for_no_servers(15), [], "the started Excel is still running")
        opened = [data for name, data in (installers_wine.kit.excel_state(prefix)["Options"] or {}).items()
                  if name.upper().startswith("OPEN")]
        self.assertEqual(opened, [installers_wine.ADDIN_FILE])

        done = prefix.wine("cmd", "/c", wine.Prefix.windows_path(kit_dir / "unregister.cmd"))
        self.assertEqual(done.returncode, 0)
        for key in ("Excel.Application", f"CLSID\\{CLSID}"):
            self.assertNotEqual(prefix.wine("reg", "query", f"HKCU\\Software\\Classes\\{key}").returncode, 0, key)
            self.assertNotEqual(prefix.wine("reg", "query", f"HKCR\\{key}").returncode, 0, key)


# A vendor's installer through try_installer (each a run of its own, so
# that they run side by side), and the kit's zip with its own registration.
TRY_INSTALLER = {
    "try-installer": "test_recipe_through_the_kit",
    "try-installer-uninstall": "test_recipe_install_and_uninstall",
    "try-installer-refused": "test_failed_installer_fails_the_kit",
    "try-installer-careless": "test_careless_installer_is_flagged",
    "try-installer-careless-upgrade": "test_careless_upgrade_is_flagged",
    "try-installer-help": "test_help",
    "try-installer-careless-uninstall": "test_careless_uninstaller_is_flagged",
    "try-installer-second-excel": "test_a_second_excel_of_the_user",
    "try-installer-uninstaller-does-nothing": "test_uninstaller_that_does_nothing_is_flagged",
    "try-installer-failure-changed-things": "test_failure_that_changed_what_was_there_is_flagged",
    "try-installer-batch-and-hang": "test_batch_files_and_hangs",
    "try-installer-standin-complaint": "test_the_standins_complaint_is_shown",
    "try-installer-active-setup-held": "test_active_setup_held_file_goes_at_the_restart",
    "try-installer-second-excel-upgrade": "test_a_second_excel_of_the_user_install_then_upgrade",
    "try-installer-active-setup-once": "test_active_setup_runs_once_per_version",
    "try-installer-product": "test_product_through_the_kit",
    "try-installer-careless-products": "test_careless_products_are_flagged",
}
CASES = [*TRY_INSTALLER, "zip"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--installers", type=pathlib.Path)
    parser.add_argument("--server")
    parser.add_argument("--kit-dir", type=pathlib.Path)
    parser.add_argument("--version")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    options = parser.parse_args()
    if options.list:
        print("\n".join(CASES))
        return
    if not (options.installers and options.server and options.kit_dir and options.version and options.case):
        parser.error("--installers, --server, --kit-dir, --version and a case are required")
    if options.case in TRY_INSTALLER:
        runner.main(runner.suite(types.SimpleNamespace(options=options), TryInstaller,
                                 names=[TRY_INSTALLER[options.case]]))
    prefix = wine.Prefix(options.server)

    def tests_in(prefix):
        return runner.suite(types.SimpleNamespace(options=options, prefix=prefix), KitZip)

    with installers_wine.kit.Display(installers_wine.display_number()) as display:
        prefix.env["DISPLAY"] = display.name
        wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
