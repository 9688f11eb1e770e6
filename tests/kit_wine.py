"""The vendor's kit, tested with one of the recipes (the NSIS one, as
installers_wine.py --build made it):

    kit_wine.py --installers DIR --server EXE --kit-dir DIR --version X.Y try-installer|zip

try-installer  scripts/try_installer.py runs the installer against the
               stand-in, with Excel running, and reports it; with a world
               where Excel refuses, it exits 1 and says so.
zip            the stand-in kit's zip, unpacked in a fresh prefix: register.cmd
               registers it for the user, the installer switches the add-in on
               in it, unregister.cmd takes the registration away.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import types
import zipfile

import installers_wine
from testing import runner, scenario_table, wine

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLSID = wine.CLSID
KIT_MEMBERS = ["excel_standin.exe", "register.cmd", "unregister.cmd", "world/world.json", "README.txt", "LICENSE.txt"]


class TryInstaller(runner.Case):
    """The fixture: the program's options."""

    def try_installer(self, *args):
        done = subprocess.run([sys.executable, "-m", "scripts.try_installer", "--installer",
                               self.setup, "--standin", self.fixture.options.server, *args],
                              cwd=ROOT, capture_output=True, timeout=600)
        return done.returncode, done.stdout.decode(errors="replace").replace("\\\\", "\\")

    def setUp(self):
        installers = json.loads((self.fixture.options.installers / "installers.json").read_text(encoding="utf-8"))
        self.setup = installers["nsis"]["v1"]

    def test_recipe_through_the_kit(self):
        status, printed = self.try_installer("--args", "/S", "--excel-running")
        self.assertEqual(status, 0, printed)
        self.assertRegex(printed, r'\[exit status 0\] ".*nsis-v1.exe" /S')
        path = r"C:\\users\\[^\\]+\\AppData\\Roaming\\Microsoft\\AddIns\\Demo Add-in\.xlam"
        self.assertRegex(printed, "\nattach\n")
        self.assertRegex(printed, f"\nadd {path}\n")
        self.assertIn("\nput Installed true\n", printed)
        self.assertIn("  Demo Add-in: true\n", printed)
        self.assertRegex(printed, r"    OPEN\d* = .*Demo Add-in\.xlam")

    def test_failed_installer_fails_the_kit(self):
        world = pathlib.Path(tempfile.mkdtemp()) / "refusing.json"
        world.write_text(json.dumps(installers_wine.REFUSING), encoding="utf-8")
        status, printed = self.try_installer("--args", "/S", "--world", str(world))
        self.assertEqual(status, 1, printed)
        self.assertIn("[exit status 3]", printed)
        self.assertIn("Demo Add-in: false", printed)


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
        server = prefix.wine("reg", "query", f"HKCU\\Software\\Classes\\CLSID\\{CLSID}\\LocalServer32", "/ve")
        world = kit_dir / "world"
        expected = (f'"{wine.Prefix.windows_path(kit_dir / "excel_standin.exe")}" --dir '
                    f'"{wine.Prefix.windows_path(world)}"')
        self.assertIn(expected, server.stdout.decode(errors="replace"))
        progid = prefix.wine("reg", "query", "HKCU\\Software\\Classes\\Excel.Application\\CLSID", "/ve")
        self.assertIn(CLSID, progid.stdout.decode(errors="replace"))

        # Windows reads HKEY_CLASSES_ROOT as the user's classes over the
        # machine's; Wine reads only the machine's, so the test copies there
        # what register.cmd wrote.
        prefix.reg_import(f'[HKEY_CLASSES_ROOT\\Excel.Application\\CLSID]\n@="{CLSID}"\n\n'
                          f'[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\LocalServer32]\n@="{wine.quoted(expected)}"\n\n')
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
        self.assertEqual(journal[-2:], ["put Installed true", "quit"])
        self.assertEqual(prefix.wait_for_no_servers(15), [], "the started Excel is still running")
        opened = [data for name, data in (installers_wine.kit.excel_state(prefix)["Options"] or {}).items()
                  if name.upper().startswith("OPEN")]
        self.assertEqual(opened, [installers_wine.ADDIN_FILE])

        done = prefix.wine("cmd", "/c", wine.Prefix.windows_path(kit_dir / "unregister.cmd"))
        self.assertEqual(done.returncode, 0)
        for key in ("Excel.Application", f"CLSID\\{CLSID}"):
            self.assertNotEqual(prefix.wine("reg", "query", f"HKCU\\Software\\Classes\\{key}").returncode, 0, key)


# A vendor's installer through try_installer, and the kit's zip with its own
# registration.
CASES = ["try-installer", "zip"]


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
    if options.case == "try-installer":
        runner.main(runner.suite(types.SimpleNamespace(options=options), TryInstaller))
    prefix = wine.Prefix(options.server)

    def tests_in(prefix):
        return runner.suite(types.SimpleNamespace(options=options, prefix=prefix), KitZip)

    with installers_wine.kit.Display(installers_wine.display_number()) as display:
        prefix.env["DISPLAY"] = display.name
        wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
