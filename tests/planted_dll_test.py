"""DLLs planted beside the tool under the names of the system DLLs that are
loaded while it runs are not picked up, and the run still succeeds, under
Wine against the stand-in Excel.

    planted_dll_test.py --bin DIR --server excel_standin.exe --planted planted.dll

Which names: WINEDEBUG=+loaddll shows what a run loads after the tool's own
imports; of those, user32 loads uxtheme.dll when COM makes its apartment's
window, and COM loads actxprxy.dll for the interfaces' proxies. (Under Wine
imm32.dll is loaded by user32 itself while the process starts, before the
tool runs any code; on Windows it is one of the KnownDLLs, which always come
from System32, as are the tool's other imports.)"""

import pathlib
import re
import shutil
import types

from testing import runner, scenario_table, wine

PLANTED = ["uxtheme.dll", "actxprxy.dll"]
OWN = {"addin_load.exe", "lua51.dll", "luacom.dll"}
LOADED = re.compile(r'^([0-9a-f]+):trace:loaddll:\w+ Loaded L"([^"]+)" at \w+: (native|builtin)', re.MULTILINE)


class PlantedDlls(runner.Case):
    """The fixture: the prefix, the installed bin folder, the DLL to plant."""

    def test_planted_system_dlls_are_not_loaded(self):
        folder = self.fixture.prefix.root / "download"
        folder.mkdir()
        for name in OWN:
            shutil.copyfile(pathlib.Path(self.fixture.bin_dir) / name, folder / name)
        for name in PLANTED:
            shutil.copyfile(self.fixture.planted, folder / name)
        # Wine prefers its own builtin system DLLs; Windows takes a DLL that
        # is not a KnownDLL from wherever its search finds one first. Asking
        # Wine to prefer native ones for these names makes it search as
        # Windows does.
        env = self.fixture.prefix.env
        saved = dict(env)
        env["WINEDEBUG"] = "+loaddll"
        env["WINEDLLOVERRIDES"] += ";" + ",".join(n[: -len(".dll")] for n in PLANTED) + "=n,b"
        self.fixture.prefix.reset_world(None)
        try:
            done = self.fixture.prefix.wine(wine.Prefix.windows_path(folder / "addin_load.exe"), "Solver Add-in", "install")
        finally:
            env.clear()
            env.update(saved)
            self.fixture.prefix.kill_servers()
        self.assertEqual(done.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(
            scenario_table.read_journal(self.fixture.prefix.world_dir / "journal"),
            ["start", "get Hwnd", "get Application", "get AddIns", "lookup Solver Add-in", "get Count", "lookup 1", "get Title",
           "lookup 2", "get Title", "lookup 3", "get Title", "lookup 4", "get Title", "get FullName", "get Version",
           "get Installed", "put Installed true", "get IsOpen", "quit"],
        )

        self.assertEqual(sorted(p.name for p in folder.glob("*.loaded")), [], "a planted DLL ran")
        # Wine's trace doubles each backslash.
        text = done.stderr.decode("utf-8", "replace").replace("\\\\", "\\")
        loads = LOADED.findall(text)
        here = wine.Prefix.windows_path(folder).lower() + "\\"
        from_here = {path[len(here) :].lower() for _, path, kind in loads
                     if path.lower().startswith(here) and kind == "native"}
        self.assertEqual(from_here, OWN, "native DLLs loaded from the tool's folder")
        # The tool did ask for each planted name, and got System32's.
        main_thread = next(thread for thread, path, _ in loads if path.lower().endswith("\\addin_load.exe"))
        for name in PLANTED:
            with self.subTest(name=name):
                self.assertIn(
                    f"c:\\windows\\system32\\{name}",
                    {path.lower() for thread, path, _ in loads if thread == main_thread},
                    "not loaded at all: look again at what a run loads (WINEDEBUG=+loaddll)",
                )


def tests_in(prefix, options, _):
    return runner.suite(types.SimpleNamespace(prefix=prefix, bin_dir=options.bin, planted=options.planted), PlantedDlls)


if __name__ == "__main__":
    wine.main(tests_in, arguments=[("--planted", "the DLL to plant")])
