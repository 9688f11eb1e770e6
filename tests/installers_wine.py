"""The installer recipes of examples/ under Wine, against the stand-in Excel:
each case in a Wine prefix of its own, run silently, as a vendor ships them.

    installers_wine.py --list
    installers_wine.py --build DIR --bin BIN [--iscc ISCC.exe]
    installers_wine.py --installers DIR --server EXE [--server64 EXE] --spawn EXE ENGINE/CASE

--build builds every installer once, for all the cases: version 1 with the
build commands that docs/admin-guide.md prints, exactly as printed, from the
root of an unzipped release (bin/ and examples/) with relative paths; version 2 with absolute
paths from yet another folder. A case then installs, upgrades, repairs and
uninstalls with those, and checks the installer's status, the stand-in's
journal, what Excel keeps in the registry (the stand-in writes it as Excel
does, when it closes) and the files. Under CTest each case gets an X display
of its own (setup programs need one under Wine even when silent) from the
`display` resources of wine-prefixes.json.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import types
import uuid

from scripts import try_installer as kit
from testing import command_line, runner, scenario_table, wine

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
GUIDE = ROOT / "docs" / "admin-guide.md"
ADDIN_FILE = "Demo Add-in.xlam"
PRODUCT = "Demo Add-in"
TOOL_FILES = ["addin_load.exe", "lua51.dll", "luacom.dll"]
# Excel, as the stand-in serves it, lists the add-in files of the add-ins
# folder of the user who runs it.
WORLD = {"user_addins_folder": True}
# The change that Excel refuses: switching the add-in on or off.
REFUSING = {"user_addins_folder": True, "faults": {"Installed": {"error": "Excel refused the change"}}}
# The user's Excel, open while the installer runs, holds the files of its
# switched-on add-ins as Excel does.
HOLDING = {"user_addins_folder": True, "holds_files": True}
# And refuses the second change only: an upgrade switches the earlier
# version off, then fails to switch the new one on.
REFUSING_SECOND = dict(HOLDING, faults={"Installed": {"error": "Excel refused the change", "call": 2}})
ENGINES = ["nsis", "innosetup", "msi"]
# A product of several files: an .xlam, two data files that it reads, and an
# .xll in a 32-bit and a 64-bit build, of which the one that the user's Excel
# loads is switched on. Version 2 renames the .xlam and drops a data file.
PRODUCT_NAME = "Contoso Tools"
PRODUCT_KEY = "0E1F2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7"
PRODUCT_FILES = {"xlam": "Contoso Tools.xlam", "xll32": "Contoso Pricing.xll", "xll64": "Contoso Pricing (x64).xll",
                 "rates": "Contoso Rates.csv", "regions": "Contoso Regions.csv", "xlam2": "Contoso Tools 2.xlam"}
PRODUCT_V2_FILES = ["xlam2", "rates", "xll32", "xll64"]
# The MSI build's other two GUIDs (its UpgradeCode is PRODUCT_KEY).
MSI_PRODUCT_TOOL_GUID = "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D"
MSI_PRODUCT_ADDIN_GUID = "2B3C4D5E-6F7A-4B8C-9D0E-1F2A3B4C5D6E"
# A product of only that .xll pair, and no workbook add-in.
XLL_PAIR_NAME = "Contoso Pricing"
XLL_PAIR_KEY = "7A1C3E5F-2B4D-4F60-9182-A3B4C5D6E7F8"
CASES = ["first-install-excel-running", "upgrade-excel-closed", "upgrade-excel-running", "failed-upgrade",
         "failed-upgrade-excel-running", "upgrade-held-by-another-program", "repair", "repair-excel-running",
         "failed-uninstall",
         "uninstall-excel-running", "uninstall-excel-gone", "uninstall-excel-gone-in-german"]



# --- building, once for every case -------------------------------------------

def guide_commands():
    """The build commands the guide's recipe sections print, by engine, as
    printed (other sections show variants, such as signing)."""
    commands = {}
    in_recipes = False
    for line in GUIDE.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            in_recipes = line == "## Recipes"
        command = line.strip()
        if not in_recipes or not line.startswith("    "):
            continue
        if command.startswith("makensis ") and "active-setup" in command and "-DXLL32_FILE=" in command:
            commands["active-setup-product"] = command
        elif command.startswith("makensis ") and "active-setup" in command:
            commands["active-setup"] = command
        elif command.startswith("makensis ") and "-DXLL32_FILE=" in command:
            commands["nsis-product"] = command
        elif command.startswith("makensis "):
            commands["nsis"] = command
        elif command.startswith("wine examples/innosetup/") and "/DXll32File=" in command:
            commands["product"] = command
        elif command.startswith("wine examples/innosetup/"):
            commands["innosetup"] = command
        elif command.startswith("ISCC.exe "):
            commands["innosetup-windows"] = command
        elif command.startswith("sh examples/msi/wixl-build.sh") and "Xll32File=" in command:
            commands["msi-product"] = command
        elif command.startswith("sh examples/msi/wixl-build.sh"):
            commands["msi"] = command
    return commands


def product_bytes(kind, version):
    """The content of a product file, of its version."""
    suffix = f"version {version[1:]}".encode("ascii")
    if kind.startswith("xll"):
        return scenario_table.pe_image(int(kind[3:])) + suffix
    if kind.startswith("xlam"):
        return (EXAMPLES / "demo-addin" / ADDIN_FILE).read_bytes() + suffix
    return f"{kind},{version}\r\n".encode("ascii")


def output_of(command):
    """The file that a guide's build command writes, relative to its folder."""
    found = re.search(r"(?:-DOUT_FILE=|-o )(\S+)", command)
    named = re.search(r" /F(\S+)", command)
    return found.group(1) if found else named.group(1) + ".exe" if named else "demo-addin-innosetup.exe"


def build(out, bin_dir, iscc):
    """Builds every installer that the cases need into `out`, and lists them
    in out/installers.json."""
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    # The unzipped release, where the guide's commands run: the tool in
    # bin/, the recipes in examples/ (the zip carries no node_modules).
    guide_dir = out / "unzipped"
    guide_dir.mkdir(parents=True)
    shutil.copytree(bin_dir, guide_dir / "bin")
    shutil.copytree(EXAMPLES, guide_dir / "examples", ignore=shutil.ignore_patterns("node_modules", "*.exe", "*.msi"))
    # The Inno Setup compiler where the guide's `npm ci` puts it.
    compiler = guide_dir / "examples" / "innosetup" / "node_modules" / "innosetup-compiler"
    compiler.mkdir(parents=True)
    (compiler / "bin").symlink_to(iscc.parent)
    # Version 2 of the add-in: other bytes under the same name.
    v2_dir = out / "addin-v2"
    v2_dir.mkdir()
    (v2_dir / ADDIN_FILE).write_bytes((EXAMPLES / "demo-addin" / ADDIN_FILE).read_bytes() + b"version 2")

    # ISCC runs under Wine, in a prefix of the build's own: a copy of the
    # test run's booted template where there is one, which costs a fraction
    # of a boot.
    env = dict(os.environ, WINEPREFIX=str(out / "iscc-prefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    template = wine.booted_template()
    if template:
        wine.copy_prefix(template, out / "iscc-prefix")
    else:
        wine.boot_bare(env)

    # The files of a product of several files (an .xlam and a bitness pair of
    # .xll's), version 1 where the guide's command reads them.
    for version, folder in (("v1", guide_dir / "contoso"), ("v2", out / "product-v2")):
        folder.mkdir()
        for kind in PRODUCT_V2_FILES if version == "v2" else ["xlam", "rates", "regions", "xll32", "xll64"]:
            (folder / PRODUCT_FILES[kind]).write_bytes(product_bytes(kind, version))

    made = {}
    commands = guide_commands()
    if sorted(commands) != ["active-setup", "active-setup-product", "innosetup", "innosetup-windows", "msi",
                            "msi-product", "nsis", "nsis-product", "product"]:
        sys.exit(f"the guide prints build commands for {sorted(commands)}")
    for engine, command in commands.items():
        # The Windows one as cmd.exe runs it, typed into a batch file, with
        # ISCC.exe on the PATH.
        argv = ["bash", "-c", command]
        if engine.endswith("-windows"):
            (guide_dir / "typed.cmd").write_bytes(f"@{command}\r\n".encode("ascii"))
            argv = ["wine", "cmd", "/c", "typed.cmd"]
        run_env = dict(env, WINEPATH=wine.Prefix.windows_path(iscc.parent))
        done = subprocess.run(argv, cwd=guide_dir, env=run_env, capture_output=True, timeout=600)
        target = guide_dir / output_of(command)
        if done.returncode != 0 or not target.is_file():
            sys.exit(f"the guide's command failed in {guide_dir}: {command}\n{done.stdout.decode(errors='replace')}"
                     f"{done.stderr.decode(errors='replace')}")
        made[engine] = {"v1": str(target.rename(out / f"{engine}-v1{target.suffix}"))}

    # Version 2, every path absolute, from a folder that is neither.
    elsewhere = out / "elsewhere"
    elsewhere.mkdir()
    v2 = {
        "nsis": ["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={bin_dir}", f"-DADDIN_DIR={v2_dir}", "-DVERSION=2.0.0",
                 f"-DOUT_FILE={out / 'nsis-v2.exe'}", str(EXAMPLES / "nsis" / "addin-setup.nsi")],
        "innosetup": ["wine", str(iscc), "/Q", f"/DToolDir={wine.Prefix.windows_path(bin_dir)}",
                      f"/DAddinDir={wine.Prefix.windows_path(v2_dir)}", "/DVersion=2.0.0",
                      f"/O{wine.Prefix.windows_path(out)}", "/Finnosetup-v2",
                      wine.Prefix.windows_path(EXAMPLES / "innosetup" / "addin-setup.iss")],
        "msi": ["sh", str(EXAMPLES / "msi" / "wixl-build.sh"), "-D", f"ToolDir={bin_dir}", "-D", f"AddinDir={v2_dir}",
                "-D", "Version=2.0.0", "-o", str(out / "msi-v2.msi")],
        "active-setup": ["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={bin_dir}", f"-DADDIN_DIR={v2_dir}",
                         "-DVERSION=2.0.0", f"-DOUT_FILE={out / 'active-setup-v2.exe'}",
                         str(EXAMPLES / "active-setup" / "addin-machine-setup.nsi")],
    }
    # The product's version 2, from the Inno Setup recipe as the guide builds it.
    folder = out / "product-v2"
    v2["product"] = [
        "wine", str(iscc), "/Q", f"/DToolDir={wine.Prefix.windows_path(bin_dir)}",
        f"/DAddinDir={wine.Prefix.windows_path(folder)}", f"/DAddinFile={PRODUCT_FILES['xlam2']}",
        f"/DDataFile={PRODUCT_FILES['rates']}",
        f"/DAddinTitle={PRODUCT_NAME}", f"/DUninstallKey={{{PRODUCT_KEY}}}", "/DPublisher=Contoso Ltd",
        f"/DXll32File={PRODUCT_FILES['xll32']}", f"/DXll64File={PRODUCT_FILES['xll64']}", "/DVersion=2.0.0",
        f"/O{wine.Prefix.windows_path(out)}", "/Fproduct-v2",
        wine.Prefix.windows_path(EXAMPLES / "innosetup" / "addin-setup.iss")]
    # The same product from the NSIS recipe: version 1 as the guide builds
    # it, version 2 with the same definitions as Inno Setup's.
    v2["nsis-product"] = [
        "makensis", "-V2", "-NOCD", f"-DTOOL_DIR={bin_dir}", f"-DADDIN_DIR={folder}",
        f"-DADDIN_FILE={PRODUCT_FILES['xlam2']}", f"-DDATA_FILE={PRODUCT_FILES['rates']}",
        f"-DXLL32_FILE={PRODUCT_FILES['xll32']}", f"-DXLL64_FILE={PRODUCT_FILES['xll64']}",
        f"-DADDIN_TITLE={PRODUCT_NAME}", f"-DUNINSTALL_KEY={{{PRODUCT_KEY}}}", "-DPUBLISHER=Contoso Ltd",
        "-DVERSION=2.0.0", f"-DOUT_FILE={out / 'nsis-product-v2.exe'}", str(EXAMPLES / "nsis" / "addin-setup.nsi")]
    v2["active-setup-product"] = [
        "makensis", "-V2", "-NOCD", f"-DTOOL_DIR={bin_dir}", f"-DADDIN_DIR={folder}",
        f"-DADDIN_FILE={PRODUCT_FILES['xlam2']}", f"-DDATA_FILE={PRODUCT_FILES['rates']}",
        f"-DXLL32_FILE={PRODUCT_FILES['xll32']}", f"-DXLL64_FILE={PRODUCT_FILES['xll64']}",
        f"-DADDIN_TITLE={PRODUCT_NAME}", f"-DCOMPONENT_ID={{{PRODUCT_KEY}}}", "-DPUBLISHER=Contoso Ltd",
        "-DVERSION=2.0.0", f"-DOUT_FILE={out / 'active-setup-product-v2.exe'}",
        str(EXAMPLES / "active-setup" / "addin-machine-setup.nsi")]
    # The product's version 2 from the MSI recipe, as the guide builds
    # version 1.
    v2["msi-product-v2"] = [
        "sh", str(EXAMPLES / "msi" / "wixl-build.sh"), "-D", f"ToolDir={bin_dir}", "-D", f"AddinDir={out / 'product-v2'}",
        *[arg for d in [f"AddinFile={PRODUCT_FILES['xlam2']}", f"DataFile={PRODUCT_FILES['rates']}",
                        f"Xll32File={PRODUCT_FILES['xll32']}", f"Xll64File={PRODUCT_FILES['xll64']}",
                        f"AddinTitle={PRODUCT_NAME}", "Publisher=Contoso Ltd", f"UpgradeCode={PRODUCT_KEY}",
                        f"ToolGuid={MSI_PRODUCT_TOOL_GUID}", f"AddinGuid={MSI_PRODUCT_ADDIN_GUID}", "Version=2.0.0"]
          for arg in ("-D", d)],
        "-o", str(out / "msi-product-v2.msi")]
    # A product of only an .xll pair, from the Inno Setup recipe, in both
    # versions: the pair of each version's folder, and no workbook add-in.
    made["xll-pair"] = {}
    for version, folder in (("v1", guide_dir / "contoso"), ("v2", out / "product-v2")):
        v2[f"xll-pair-{version}"] = [
            "wine", str(iscc), "/Q", f"/DToolDir={wine.Prefix.windows_path(bin_dir)}",
            f"/DAddinDir={wine.Prefix.windows_path(folder)}", f"/DXll32File={PRODUCT_FILES['xll32']}",
            f"/DXll64File={PRODUCT_FILES['xll64']}", f"/DAddinTitle={XLL_PAIR_NAME}",
            f"/DUninstallKey={{{XLL_PAIR_KEY}}}", f"/DVersion={version[1:]}.0.0",
            f"/O{wine.Prefix.windows_path(out)}", f"/Fxll-pair-{version}",
            wine.Prefix.windows_path(EXAMPLES / "innosetup" / "addin-setup.iss")]
    for engine, command in v2.items():
        done = subprocess.run(command, cwd=elsewhere, env=env, capture_output=True, timeout=600)
        if engine.startswith(("msi-product-", "xll-pair-")):
            target = out / f"{engine}{'.msi' if engine.startswith('msi') else '.exe'}"
            if done.returncode != 0 or not target.is_file():
                sys.exit(f"cannot build {target}: {done.stdout.decode(errors='replace')}"
                         f"{done.stderr.decode(errors='replace')}")
            made[engine.rsplit("-", 1)[0]][engine[-2:]] = str(target)
            continue
        target = out / {"nsis": "nsis-v2.exe", "innosetup": "innosetup-v2.exe", "msi": "msi-v2.msi",
                        "active-setup": "active-setup-v2.exe", "product": "product-v2.exe",
                        "nsis-product": "nsis-product-v2.exe",
                        "active-setup-product": "active-setup-product-v2.exe"}[engine]
        if done.returncode != 0 or not target.is_file():
            sys.exit(f"cannot build {target}: {done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
        made[engine]["v2"] = str(target)
    # The record test's driver of the Inno Setup piece, compiled here with the
    # rest rather than in that case's own prefix.
    done = subprocess.run(["wine", str(iscc), "/Q", f"/O{wine.Prefix.windows_path(out)}", "/Frecord-forget",
                           wine.Prefix.windows_path(ROOT / "tests" / "excel-record-forget.iss")],
                          cwd=elsewhere, env=env, capture_output=True, timeout=600)
    if done.returncode != 0 or not (out / "record-forget.exe").is_file():
        sys.exit(f"cannot build the record's driver: {done.stdout.decode(errors='replace')}")
    made["record-forget"] = str(out / "record-forget.exe")
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
    shutil.rmtree(out / "iscc-prefix", ignore_errors=True)
    made["bin"] = str(bin_dir)
    made["iscc"] = str(iscc)
    (out / "installers.json").write_text(json.dumps(made, indent=2), encoding="utf-8")


# --- the machine the cases run on --------------------------------------------

class Machine:
    """The prefix, and the places in it that the installers use."""

    def __init__(self, prefix, spawn):
        self.prefix = prefix
        self.spawn = spawn
        self.work = prefix.root / "installers"
        self.work.mkdir(exist_ok=True)
        # One cmd for the four: each start of a Wine program costs a case
        # a tenth of a second. No Windows path holds a '*'.
        folders = self.expand("%APPDATA%*%LOCALAPPDATA%*%TEMP%*%ProgramFiles%").split("*")
        self.appdata, self.local, self.temp, self.program_files = (self.unix(folder) for folder in folders)
        self.addins = self.appdata / "Microsoft" / "AddIns"

    def expand(self, text):
        done = self.prefix.wine("cmd", "/c", f"echo {text}", check=True)
        return done.stdout.decode().strip()

    def unix(self, windows_path):
        drive_c = pathlib.Path(self.prefix.env["WINEPREFIX"]) / "drive_c"
        assert windows_path[:3].upper() == "C:\\", windows_path
        return drive_c.joinpath(*windows_path[3:].split("\\"))

    def windows(self, unix_path):
        return self.windows_of(self.prefix, unix_path)

    @staticmethod
    def windows_of(prefix, unix_path):
        drive_c = pathlib.Path(prefix.env["WINEPREFIX"]) / "drive_c"
        return "C:\\" + str(pathlib.Path(unix_path).relative_to(drive_c)).replace("/", "\\")

    def run(self, command):
        return kit.run_command(self.prefix, command, timeout=300)

    def run_exact(self, command):
        """Runs a command line exactly as given (a StubPath), to its end."""
        line = command_line.write_line(self.work / "command", command)
        return self.prefix.wine(self.spawn, wine.Prefix.windows_path(line), timeout=180)

    def world(self, world):
        """The world of the stand-in's next start; the journal starts afresh.
        What Excel keeps in the registry stays, as it does between runs."""
        (self.prefix.world_dir / "world.json").write_text(json.dumps(world), encoding="utf-8")
        (self.prefix.world_dir / "journal").unlink(missing_ok=True)

    def journal(self):
        """The stand-in's journal, a path's backslashes as written."""
        return [line.replace("\\\\", "\\") for line in scenario_table.read_journal(self.prefix.world_dir / "journal")]


def quoted(path):
    return f'"{wine.Prefix.windows_path(path)}"'


# --- the engines ---------------------------------------------------------------

class Nsis:
    name = "nsis"
    failure_status = (3,)  # the tool's own, passed on
    uninstall_entry = PRODUCT

    def __init__(self, machine):
        self.machine = machine
        self.install_dir = machine.local / "Programs" / PRODUCT
        self.removal_dir = machine.local / "Programs" / f"{PRODUCT} removal"
        self.log = machine.temp / f"{PRODUCT} setup.log"

    def install(self, setup):
        return self.machine.run(f"{quoted(setup)} /S")

    def repair(self, setup):
        return self.install(setup)

    def uninstall(self, setup):
        folder = self.machine.windows(self.install_dir)
        # `_?=` keeps the uninstaller in place, so that its status is its own;
        # it cannot remove itself then.
        return self.machine.run(f'"{folder}\\uninstall.exe" /S _?={folder}')

    # The cases of this engine alone.
    own_cases = ["failed-quiet-uninstall", "uninstall-held-by-another-program", "uninstall-tool-missing"]
    # Quiet uninstall command lines beside the entry's own that deployment
    # tools run (their switches).
    other_quiet_forms = []
    # What stays of an uninstalled product in its folder.
    leftovers = {"uninstall.exe"}
    uninstaller = "uninstall.exe"
    # Whether a failed upgrade leaves the earlier install as it was, here.
    restores_earlier = True
    # Whether the recipe can have Excel let go of the earlier file before
    # the engine removes the earlier version, here.
    releases_before_removal = True


class InnoSetup(Nsis):
    name = "innosetup"
    failure_status = (7,)  # Inno Setup: the Preparing to Install stage cannot proceed
    uninstall_entry = f"{PRODUCT}_is1"
    own_cases = ["failed-setup-after-switch-on", "failed-quiet-uninstall", "uninstall-held-by-another-program",
                 "uninstall-tool-missing"]
    leftovers = set()
    uninstaller = "unins000.exe"
    # Inno Setup's own default QuietUninstallString, which an entry has
    # wherever the recipe's could not be written, and which tools use.
    other_quiet_forms = ["/SILENT"]

    def install(self, setup):
        return self.machine.run(f"{quoted(setup)} /VERYSILENT /SUPPRESSMSGBOXES /LOG={quoted(self.machine.work / 'setup.log')}")

    def uninstall(self, setup):
        status = self.machine.run(f"{quoted(self.install_dir / 'unins000.exe')} /VERYSILENT /SUPPRESSMSGBOXES")
        # The uninstaller hands its work to a copy of itself in TEMP, which
        # may still be removing files when the status comes back.
        deadline = time.monotonic() + 30
        while status == 0 and self.install_dir.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        return status


class Msi(Nsis):
    name = "msi"
    # Windows Installer's fatal error; Wine 8 reports 1627 (function failed).
    failure_status = (1603, 1627)
    own_cases = []
    leftovers = set()
    uninstaller = None
    # Windows Installer rolls a failed upgrade back, the removal of the
    # earlier version (RemoveExistingProducts) included. Wine 8's msi runs
    # that removal as a nested uninstall of its own, which its rollback does
    # not undo: the earlier version is gone after a failed upgrade there.
    restores_earlier = False
    # Wine 8's msi runs that removal at once, as the sequence reaches it,
    # and the deferred ReleaseEarlier only afterwards: a file that another
    # program holds is parked for a restart (3010) before the recipe can
    # refuse the upgrade. Windows runs both in the install script, in order.
    releases_before_removal = False

    def install(self, setup):
        return self.machine.run(f"msiexec /i {quoted(setup)} /qn /l*v {quoted(self.machine.work / 'install.log')}")

    def repair(self, setup):
        # What `msiexec /fa` means, given as properties: Wine 8's msiexec
        # answers /fa with 1605 (unknown product) for a per-user package.
        return self.machine.run(f"msiexec /i {quoted(setup)} REINSTALL=ALL REINSTALLMODE=amus /qn /l*v "
                                f"{quoted(self.machine.work / 'repair.log')}")

    def uninstall(self, setup):
        return self.machine.run(f"msiexec /x {quoted(setup)} /qn /l*v {quoted(self.machine.work / 'remove.log')}")


ENGINE_CLASSES = {"nsis": Nsis, "innosetup": InnoSetup, "msi": Msi}


# --- the cases -------------------------------------------------------------------

class Recipe(runner.Case):
    """One per-user recipe, one case; `case` names the test method. The
    fixture: the machine, the engine's recipe, the built installers."""

    def setUp(self):
        self.prefix = self.fixture.machine.prefix
        self.prefix.reset_world(json.dumps(WORLD))
        self.running = None
        self.path = self.fixture.machine.windows(self.fixture.machine.addins / ADDIN_FILE)

    def tearDown(self):
        self.stop_excel()

    def stop_excel(self):
        """Ends every stand-in as a killed Excel ends: nothing is written."""
        self.prefix.kill_servers()
        if self.running is not None:
            self.running.wait(timeout=30)
            self.running = None

    def close_excel(self):
        """Its user closes Excel, which writes what it keeps as it closes."""
        self.assertEqual(self.prefix.close_running(), [], "Excel did not close")
        if self.running is not None:
            self.running.wait(timeout=30)
            self.running = None

    def start_excel(self, world=HOLDING):
        self.fixture.machine.world(world)
        self.running = self.prefix.start_running()

    def held(self):
        return held(self.prefix, self.fixture.machine.addins / ADDIN_FILE)

    def setup(self, version):
        return self.fixture.installers[self.fixture.engine.name][version]

    # -- what is checked ----------------------------------------------------------

    def events(self):
        """The journal's lines that say what happened to the add-in: the start
        or attachment, an addition, the switch, the quit."""
        kept = ("attach", "start", "add C:", "put Installed", "quit")
        return [line for line in self.fixture.machine.journal() if line.startswith(kept)]

    def puts(self):
        return [e.removeprefix("put Installed ") for e in self.events() if e.startswith("put Installed")]

    def assert_switched(self, on, started, added=False):
        events = self.events()
        self.assertEqual(events[0], "start" if started else "attach", events)
        self.assertEqual(f"add {self.path}" in events, added, events)
        self.assertEqual([e for e in events if e.startswith("put Installed")][-1:],
                         [f"put Installed {str(on).lower()}"], events)
        self.assertEqual(events[-1] == "quit", started, events)
        if started:
            self.assertEqual(self.prefix.wait_for_no_servers(15), [], "a started Excel is still running")

    def kept_by_excel(self):
        """The add-in as Excel keeps it: "on" when an OPEN value names its
        file, "off" when Add-in Manager does, else None."""
        state = kit.excel_state(self.prefix)
        for value, data in (state["Options"] or {}).items():
            if value.upper().startswith("OPEN") and data.strip('"').lower().endswith(ADDIN_FILE.lower()):
                return "on"
        for value in (state["Add-in Manager"] or {}):
            if value.strip('"').lower().endswith(ADDIN_FILE.lower()):
                return "off"
        return None

    def assert_kept_on(self):
        self.close_excel()
        self.assertEqual(self.kept_by_excel(), "on", kit.excel_state(self.prefix))

    def addin_bytes(self):
        path = self.fixture.machine.addins / ADDIN_FILE
        return path.read_bytes() if path.exists() else None

    def version_bytes(self, version):
        data = (EXAMPLES / "demo-addin" / ADDIN_FILE).read_bytes()
        return data + b"version 2" if version == "v2" else data

    def uninstall_entry(self):
        return kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   + self.fixture.engine.uninstall_entry)

    def assert_installed(self, version):
        self.assertEqual(self.addin_bytes(), self.version_bytes(version), f"not {version}'s add-in file")
        self.assertFalse((self.fixture.machine.addins / (ADDIN_FILE + ".previous")).exists(), "the earlier file is left aside")
        for name in TOOL_FILES:
            self.assertTrue((self.fixture.engine.install_dir / name).is_file(), f"{name} is not installed")
        if self.fixture.engine.uninstaller:
            self.assertTrue((self.fixture.engine.install_dir / self.fixture.engine.uninstaller).is_file(), "no uninstaller")
            entry = self.uninstall_entry()
            self.assertIsNotNone(entry, "no Uninstall entry")
            self.assertEqual(entry.get("DisplayName"), PRODUCT)
            self.assertEqual(entry.get("DisplayVersion"), {"v1": "1.0.0", "v2": "2.0.0"}[version])
            self.assertEqual(entry.get("Publisher"), "Example")
            self.assertIn(self.fixture.engine.uninstaller, entry.get("UninstallString", ""))
            self.assertIn(self.fixture.engine.uninstaller, entry.get("QuietUninstallString", ""))

    def assert_removed(self):
        self.assertIsNone(self.addin_bytes(), "the add-in file is still there")
        left = set(p.name for p in self.fixture.engine.install_dir.iterdir()) if self.fixture.engine.install_dir.exists() else set()
        self.assertEqual(left, set(self.fixture.engine.leftovers), "files left in the install folder")
        self.assertFalse(self.fixture.engine.removal_dir.exists(), "the tool's second copy is left")
        if self.fixture.engine.uninstaller:
            self.assertIsNone(self.uninstall_entry(), "the Uninstall entry is still there")

    def log_lines(self):
        if not self.fixture.engine.log.exists():
            return []
        return self.fixture.engine.log.read_text(encoding="utf-8", errors="replace").splitlines()

    def assert_logged(self, word, status):
        """The last line of the recipe's log: time-stamped, the tool's status
        and message, one line, none blank."""
        lines = self.log_lines()
        self.assertNotIn("", lines, "a blank line in the log")
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
        tool_lines = [line for line in lines if re.match(fr"{stamp} {word} .*: tool status ", line)]
        self.assertTrue(tool_lines, lines)
        self.assertRegex(tool_lines[-1], fr"^{stamp} {word} {re.escape(self.path)}: tool status {status}: \S")

    def install_v1(self):
        status = self.fixture.engine.install(self.setup("v1"))
        self.assertEqual(status, 0)
        self.assert_installed("v1")
        self.close_excel()

    # -- the cases ----------------------------------------------------------------

    def test_first_install_excel_running(self):
        # An Excel open since before the file existed: it has never listed it,
        # and holds it from the moment it is switched on.
        self.start_excel()
        status = self.fixture.engine.install(self.setup("v1"))
        self.assertEqual(status, 0)
        self.assert_switched(on=True, started=False, added=True)
        self.assertIsNone(self.running.poll(), "the running Excel was closed")
        self.assertTrue(self.held(), "Excel does not hold the file it switched on")
        self.assert_installed("v1")
        self.assert_logged("install", 0)
        self.assert_kept_on()

    def upgrade(self, excel_running):
        self.install_v1()
        self.fixture.machine.world(WORLD)
        if excel_running:
            self.start_excel()
            self.assertTrue(self.held(), "Excel does not hold version 1")
        status = self.fixture.engine.install(self.setup("v2"))
        self.assertEqual(status, 0)
        self.assert_switched(on=True, started=not excel_running)
        if excel_running:
            # Switched off by its path, so that Excel let go of it, then on.
            self.assertEqual(self.puts(), ["false", "true"])
            self.assertTrue(self.held(), "Excel does not hold version 2")
        self.assert_installed("v2")
        self.assert_kept_on()

    def test_upgrade_excel_closed(self):
        self.upgrade(excel_running=False)

    def test_upgrade_excel_running(self):
        self.upgrade(excel_running=True)

    def test_failed_upgrade(self):
        self.install_v1()
        self.fixture.machine.world(REFUSING)
        status = self.fixture.engine.install(self.setup("v2"))
        self.assertIn(status, self.fixture.engine.failure_status)
        self.assert_logged("install", 3)
        self.assertNotEqual(self.addin_bytes(), self.version_bytes("v2"), "version 2's file was left in place")
        # Nothing switched it off: Excel still keeps it on.
        self.assertEqual(self.kept_by_excel(), "on")
        if not self.fixture.engine.restores_earlier:
            self.skipTest("this platform's installer engine does not roll the earlier version back")
        # Version 1 as it was: its file, its tool, its uninstaller, its entry.
        self.assert_installed("v1")
        self.fixture.machine.world(WORLD)
        self.assertEqual(self.fixture.engine.uninstall(self.setup("v1")), 0)
        self.assert_switched(on=False, started=True)
        self.assert_removed()

    def hold_elsewhere(self):
        """A program other than Excel that holds the add-in file open: the
        stand-in's program under another name (not Excel's server, to the
        tool), in a world of its own that GetObject cannot see, holding the
        add-ins that the user's settings have on. Answers its folder and
        process."""
        folder = self.prefix.root / "other holder"
        folder.mkdir(exist_ok=True)
        holder = folder / "holder.exe"
        shutil.copyfile(self.prefix.server_exe, holder)
        (folder / "world.json").write_text(json.dumps({
            "holds_files": True, "user_addins_folder": True, "faults": {"GetObject": {"nothing": True}}}),
            encoding="utf-8")
        process = subprocess.Popen(["wine", str(holder), "--dir", wine.Prefix.windows_path(folder), "--running"],
                                   env=self.prefix.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not (folder / "ready").exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.addCleanup(self.stop_holder, folder, process)
        return folder, process

    @staticmethod
    def stop_holder(folder, process):
        (folder / "stop").touch()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def test_uninstall_tool_missing(self):
        # The installed tool quarantined: the uninstall goes on with its
        # second copy. With neither, it stops with everything kept and says
        # what puts the tool back; once that has run, the uninstall works.
        self.install_v1()
        self.fixture.machine.world(WORLD)
        removal = self.fixture.engine.removal_dir
        self.assertEqual(sorted(p.name for p in removal.iterdir()), sorted(TOOL_FILES))
        (self.fixture.engine.install_dir / "addin_load.exe").unlink()
        (removal / "addin_load.exe").unlink()
        self.assertNotEqual(self.fixture.engine.uninstall(self.setup("v1")), 0)
        self.assertTrue([line for line in self.log_lines() if "addin_load.exe is missing" in line
                         and "run the setup program of Demo Add-in again" in line], self.log_lines())
        self.assertEqual(self.addin_bytes(), self.version_bytes("v1"), "the add-in file went")
        self.assertIsNotNone(self.uninstall_entry(), "the Uninstall entry went")
        self.assertEqual(self.fixture.engine.repair(self.setup("v1")), 0)
        self.close_excel()
        self.fixture.machine.world(WORLD)
        (self.fixture.engine.install_dir / "addin_load.exe").unlink()
        self.assertEqual(self.fixture.engine.uninstall(self.setup("v1")), 0, self.log_lines())
        self.assert_switched(on=False, started=True)
        self.assertTrue([line for line in self.log_lines() if "using the copy in" in line], self.log_lines())
        self.assert_removed()
        self.assertFalse(removal.exists(), "the second copy is left")

    def test_uninstall_held_by_another_program(self):
        # Switched off in Excel, yet held open by another program: the
        # uninstall ends 0, says so, and the user's next logon deletes the
        # file, which Excel would list from its folder by itself.
        self.install_v1()
        self.fixture.machine.world(WORLD)
        folder, holder = self.hold_elsewhere()
        self.assertTrue(self.held(), "the other program does not hold the file")
        self.assertEqual(self.fixture.engine.uninstall(self.setup("v1")), 0, self.log_lines())
        self.assertTrue([line for line in self.log_lines() if "is deleted at the next logon" in line],
                        self.log_lines())
        run_once = kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce") or {}
        commands = [command for command in run_once.values() if ADDIN_FILE in command]
        self.assertEqual(len(commands), 1, run_once)
        self.stop_holder(folder, holder)
        self.assertEqual(self.fixture.machine.run_exact(commands[0]).returncode, 0)
        self.assertIsNone(self.addin_bytes(), "the next logon left the add-in file")

    def test_upgrade_held_by_another_program(self):
        self.install_v1()
        self.fixture.machine.world(WORLD)
        self.hold_elsewhere()
        self.assertTrue(self.held(), "the other program does not hold version 1")
        status = self.fixture.engine.install(self.setup("v2"))
        if not self.fixture.engine.releases_before_removal:
            self.skipTest("this platform's installer engine removes the earlier version before it lets the recipe"
                          f" release its file (status {status})")
        self.assertIn(status, self.fixture.engine.failure_status, self.log_lines())
        self.assertTrue([line for line in self.log_lines() if "a program other than Excel holds it open" in line],
                        self.log_lines())
        # The earlier install as it was: switched off to let go of it, in
        # vain, and on again (MSI: and by its rollback too).
        self.assertEqual(self.puts()[:2], ["false", "true"])
        self.assertEqual(set(self.puts()[1:]), {"true"})
        self.assert_installed("v1")
        self.assertEqual(self.kept_by_excel(), "on")

    def test_failed_upgrade_excel_running(self):
        self.install_v1()
        self.start_excel(REFUSING_SECOND)
        status = self.fixture.engine.install(self.setup("v2"))
        self.assertIn(status, self.fixture.engine.failure_status)
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
        self.assertTrue([line for line in self.log_lines() if re.match(fr"{stamp} install .*: tool status 3: ", line)],
                        self.log_lines())
        # Off, so that Excel let go of it, and the new one refused.
        self.assertEqual(self.puts()[:2], ["false", "true"])
        self.assertNotEqual(self.addin_bytes(), self.version_bytes("v2"), "version 2's file was left in place")
        if not self.fixture.engine.restores_earlier:
            self.skipTest("this platform's installer engine does not roll the earlier version back")
        # The earlier one on again: the user's Excel as it was before the run.
        self.assertEqual(self.puts(), ["false", "true", "true"])
        self.assert_logged("install", 0)
        self.assertEqual(self.addin_bytes(), self.version_bytes("v1"), "not version 1's file")
        self.assertTrue(self.held(), "Excel does not hold version 1 again")
        self.assertEqual([a["installed"] for a in self.excel_addins()], [True])
        self.assert_installed("v1")
        self.assert_kept_on()

    def excel_addins(self):
        """The running Excel's add-ins of this product, as it lists them now."""
        state = json.loads((self.prefix.world_dir / "state.json").read_text(encoding="utf-8"))
        return [a for a in state["addins"] if a.get("file", "").lower() == self.path.lower()]

    def test_repair_excel_running(self):
        self.install_v1()
        (self.fixture.machine.addins / ADDIN_FILE).write_bytes(b"damaged")
        self.start_excel()
        self.assertTrue(self.held(), "Excel does not hold the damaged file")
        status = self.fixture.engine.repair(self.setup("v1"))
        self.assertEqual(status, 0)
        self.assert_switched(on=True, started=False)
        self.assert_installed("v1")
        self.assert_kept_on()

    def test_uninstall_excel_running(self):
        self.install_v1()
        self.start_excel()
        self.assertTrue(self.held(), "Excel does not hold the file")
        status = self.fixture.engine.uninstall(self.setup("v1"))
        self.assertEqual(status, 0)
        self.assert_switched(on=False, started=False)
        self.assert_removed()
        self.close_excel()
        self.assertNotEqual(self.kept_by_excel(), "on")

    def test_failed_setup_after_switch_on(self):
        # Setup fails after the add-in is switched on: one of the tool's files
        # cannot be written (a folder in its place).
        self.fixture.engine.install_dir.joinpath("luacom.dll").mkdir(parents=True)
        self.start_excel()
        status = self.fixture.engine.install(self.setup("v1"))
        self.assertEqual(status, 5)  # Inno Setup: a fatal error during the installation
        # Switched on, then off again with the rest: no add-in is left on
        # that nothing could remove.
        self.assertEqual(self.puts(), ["true", "false"])
        self.assertEqual([a["installed"] for a in self.excel_addins()], [False])
        self.assertIsNone(self.addin_bytes(), "the add-in file is left")
        self.assertIsNone(self.uninstall_entry(), "an Uninstall entry is left")
        self.assertTrue(any("Setup did not finish" in line for line in self.log_lines()), self.log_lines())

    def test_repair(self):
        self.install_v1()
        self.fixture.machine.world(WORLD)
        (self.fixture.machine.addins / ADDIN_FILE).write_bytes(b"damaged")
        status = self.fixture.engine.repair(self.setup("v1"))
        self.assertEqual(status, 0)
        self.assert_switched(on=True, started=True)
        self.assert_installed("v1")
        self.assert_kept_on()

    def test_failed_uninstall(self):
        self.install_v1()
        self.fixture.machine.world(REFUSING)
        status = self.fixture.engine.uninstall(self.setup("v1"))
        self.assertNotEqual(status, 0)
        self.assert_logged("uninstall", 3)
        self.assert_installed("v1")
        self.assertEqual(self.kept_by_excel(), "on")
        # And it can be run again once Excel lets it.
        self.fixture.machine.world(WORLD)
        self.assertEqual(self.fixture.engine.uninstall(self.setup("v1")), 0)
        self.assert_switched(on=False, started=True)
        self.assert_removed()

    def test_failed_quiet_uninstall(self):
        # The entry's QuietUninstallString as it stands, as deployment tools
        # run it, where Excel refuses, and the engine's other quiet forms
        # that tools run by default: each ends non-zero at once, with no box
        # that waits for a click nobody gives.
        self.install_v1()
        self.fixture.machine.world(REFUSING)
        quiet = self.uninstall_entry()["QuietUninstallString"]
        engine = self.fixture.engine
        others = [f"{quoted(engine.install_dir / engine.uninstaller)} {switches}" for switches in engine.other_quiet_forms]
        for command in [quiet] + others:
            with self.subTest(command=command):
                started = time.monotonic()
                try:
                    status = kit.run_command(self.prefix, command, timeout=90)
                except subprocess.TimeoutExpired:
                    self.prefix.kill_servers()
                    self.fail(f"{command} still runs after 90 seconds")
                self.assertNotEqual(status, 0)
                self.assertLess(time.monotonic() - started, 60, command)
                self.assert_logged("uninstall", 3)
                self.assert_installed("v1")

    def uninstall_excel_gone(self, text):
        self.install_v1()
        self.fixture.machine.world(WORLD)
        # Excel's record as the user's last Excel left it: the product's file
        # on between two others, and listed off under another spelling.
        others = ["Other.xlam", '"C:\\Tools\\Last.xlam"']
        self.prefix.set_excel_settings([others[0], ADDIN_FILE, others[1]], [self.path.lower(), "C:\\Tools\\Off.xlam"])
        self.prefix.unregister()
        status = self.fixture.engine.uninstall(self.setup("v1"))
        self.assertEqual(status, 0)
        self.assertEqual(self.fixture.machine.journal(), [], "Excel was reached")
        self.assert_removed()
        self.assertTrue(any(f"{text} (0x800401F3)" in line for line in self.log_lines()), self.log_lines())
        # Nothing in the record names the file any more, in Excel's format.
        self.assertEqual(self.prefix.excel_settings(), {"open": others, "manager": ["C:\\Tools\\Off.xlam"]})
        self.assertTrue(any("out of Excel's record" in line for line in self.log_lines()), self.log_lines())

    def test_uninstall_excel_gone(self):
        self.uninstall_excel_gone("Invalid class string")

    def test_uninstall_excel_gone_in_german(self):
        # Windows words its texts in the user's language: the recipe goes by
        # the code in the tool's message.
        self.prefix.env["ADDIN_LOAD_TEST_WORDING"] = "de"
        self.uninstall_excel_gone("Klassenzeichenfolge")


def held(prefix, path):
    """Whether a program of the prefix holds a file so that it cannot be
    renamed (a Linux process would not see Wine's sharing)."""
    probe = path.name + ".probe"
    windows = Machine.windows_of(prefix, path)
    # Each word an argument of its own: Wine quotes one with spaces, where a
    # whole command line in one argument reaches cmd with its quotes escaped.
    done = prefix.wine("cmd", "/c", "ren", windows, probe)
    if path.with_name(probe).exists():
        prefix.wine("cmd", "/c", "ren", f"{windows}.probe", path.name, check=True)
        return False
    return done.returncode != 0 or path.exists()


class ActiveSetup(runner.Case):
    """The machine-wide install and the StubPath that each user runs at logon:
    each version's file in a folder of its own under Program Files, switched
    on by its full path. The fixture: the machine and the built setup
    programs. Two users are two sets of Excel's settings in the one user's
    registry, each put in place before that user's logon."""
    KEY = "HKLM\\SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\{6F1D2C3B-4A5E-4B7C-8D9E-0A1B2C3D4E5F}"
    REMOVAL = KEY + ".remove"
    VERSIONS = {"v1": "1.0.0", "v2": "2.0.0"}
    PRODUCT = PRODUCT

    def setUp(self):
        self.machine = self.fixture.machine
        self.prefix = self.machine.prefix
        self.prefix.reset_world(json.dumps(WORLD))
        self.folder = self.machine.program_files / self.PRODUCT
        self.running = None

    def tearDown(self):
        self.prefix.kill_servers()
        if self.running is not None:
            self.running.wait(timeout=30)

    def registry(self, key):
        done = self.prefix.wine("reg", "query", key, "/reg:64")
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.decode(errors="replace").splitlines():
            parts = line.strip().split(None, 2) if line.startswith("    ") else []
            if len(parts) >= 2:
                values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
        return values

    def install(self, version):
        return self.machine.run(f"{quoted(self.fixture.setups[version])} /S")

    def uninstall(self):
        folder = self.machine.windows(self.folder)
        return self.machine.run(f'"{folder}\\uninstall.exe" /S _?={folder}')

    def file(self, version):
        return self.folder / self.VERSIONS[version] / ADDIN_FILE

    def path(self, version):
        return self.machine.windows(self.file(version))

    def log_lines(self):
        log = self.machine.temp / f"{self.PRODUCT} setup.log"
        return log.read_text(encoding="utf-8").splitlines() if log.exists() else []

    def logon(self, key=None, world=WORLD, status=0):
        """The user's logon runs the component's StubPath; answers the
        switches that it logged, as (path, on) in order (a path that nothing
        in Excel points at is no switch)."""
        self.machine.world(world)
        kind, stub = self.registry(key or self.KEY)["StubPath"]
        self.assertEqual(kind, "REG_SZ")
        before = len(self.log_lines())
        done = self.machine.run_exact(stub)
        self.assertEqual(done.returncode, status, self.log_lines()[before:])
        if self.running is None:
            self.assertEqual(self.prefix.wait_for_no_servers(15), [], "a started Excel is still running")
        switched = []
        for line in self.log_lines()[before:]:
            found = re.match(r"\S+ (install|uninstall) (.*): tool status 0: ", line)
            if found and "going on" not in line:
                switched.append((found.group(2), found.group(1) == "install"))
        return switched

    def user(self, settings=None):
        """Another user's Excel settings in place (none: a new user)."""
        self.prefix.clear_excel_settings()
        if settings:
            self.prefix.set_excel_settings(settings["open"], settings["manager"])

    def opened(self):
        return [data.strip('"') for data in self.prefix.excel_settings()["open"]]

    def assert_component(self, version):
        values = self.registry(self.KEY)
        self.assertIsNotNone(values, "no Active Setup component")
        self.assertEqual(values["(Default)"], ("REG_SZ", PRODUCT))
        self.assertEqual(values["Version"], ("REG_SZ", self.VERSIONS[version].replace(".", ",")))
        self.assertEqual(values["IsInstalled"], ("REG_DWORD", "0x1"))
        self.assertIn(f'install "{self.path(version)}"', values["StubPath"][1])
        entry = self.registry(f"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{PRODUCT} (all users)")
        self.assertEqual(entry["DisplayVersion"], ("REG_SZ", self.VERSIONS[version]))
        self.assertEqual(entry["Publisher"], ("REG_SZ", "Example"))
        self.assertIn("QuietUninstallString", entry)
        self.assertEqual(sorted(p.name for p in (self.folder / self.VERSIONS[version]).iterdir()),
                         sorted(TOOL_FILES + [ADDIN_FILE, "addin-switch.js"]))
        self.assertIsNone(self.registry(self.REMOVAL), "a removal component while installed")

    def test_machine_wide(self):
        self.assertEqual(self.install("v1"), 0)
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()),
                         ["1.0.0", "addin-paths.txt", "removal", "uninstall.exe"])
        self.assert_component("v1")

        # Nothing of the user's changed at install time; the user's logon does it.
        self.assertFalse((self.prefix.world_dir / "journal").exists())
        self.assertEqual(self.logon(), [(self.path("v1"), True)])
        events = [e for e in self.machine.journal() if e.startswith(("start", "attach", "add C:", "put Installed", "quit"))]
        self.assertEqual(events, ["start", f"add {self.path('v1')}", "put Installed true", "quit"])
        # No copy in the user's profile; Excel keeps the shared file, by path.
        self.assertFalse((self.machine.addins / ADDIN_FILE).exists(), "a per-user copy")
        self.assertEqual(self.opened(), [self.path("v1")])
        log = (self.machine.temp / f"{PRODUCT} setup.log").read_text(encoding="utf-8").splitlines()
        self.assertRegex(log[-1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ install " + re.escape(self.path("v1")) + ": tool status 0: ")

        self.assertEqual(self.uninstall(), 0)
        self.assertIsNone(self.registry(self.KEY), "the Active Setup component is still registered")
        self.assertFalse((self.folder / "1.0.0").exists(), "the version's folder is left")
        # What the user's next logon runs: the removal, with the tool kept for it.
        self.assertEqual(self.logon(self.REMOVAL), [(self.path("v1"), False)])
        self.assertEqual(self.opened(), [])

    def guide_stub_command(self):
        """The guide's command that runs a component's StubPath by hand."""
        for line in GUIDE.read_text(encoding="utf-8").splitlines():
            if line.startswith("    for /f ") and "StubPath" in line:
                return line.strip()
        self.fail("the guide prints no command that runs a StubPath")

    def listed(self):
        """The product's files in Excel's list of the user's add-ins that are
        off (Add-in Manager), as Excel left it."""
        return [name for name in self.prefix.excel_settings()["manager"] if name.lower().endswith(ADDIN_FILE.lower())]

    def test_upgrade_lists_one_entry(self):
        self.assertEqual(self.install("v1"), 0)
        self.assertEqual(self.logon(), [(self.path("v1"), True)])
        self.assertEqual(self.install("v2"), 0)
        self.assertEqual(self.logon(), [(self.path("v1"), False), (self.path("v2"), True)])
        # Version 1 switched off and out of the user's list: one entry for
        # the product, version 2's, on.
        self.assertEqual(self.opened(), [self.path("v2")])
        self.assertEqual(self.listed(), [])

        # The guide's command runs the StubPath again by hand, as Active
        # Setup does not after a failure.
        before = len(self.log_lines())
        guid = self.KEY.rsplit("\\", 1)[1]
        done = self.machine.run_exact("cmd /c " + self.guide_stub_command().replace("{GUID}", guid))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertTrue(any(re.match(r"\S+ install " + re.escape(self.path("v2")) + ": tool status 0: ", line)
                            for line in self.log_lines()[before:]), self.log_lines())

        self.assertEqual(self.uninstall(), 0)
        # Left: what the user's removal logon needs; the uninstaller, which
        # ran in place, goes at the next restart.
        left = sorted(p.name for p in self.folder.iterdir())
        self.assertIn(left, (["addin-paths.txt", "removal"], ["addin-paths.txt", "removal", "uninstall.exe"]))
        if "uninstall.exe" in left:
            pending = self.registry("HKLM\\System\\CurrentControlSet\\Control\\Session Manager")
            self.assertIn("uninstall.exe", (pending or {}).get("PendingFileRenameOperations", ("", ""))[1],
                          "the uninstaller is left for good")
        self.assertEqual(self.logon(self.REMOVAL), [(self.path("v2"), False)])
        self.assertEqual(self.opened(), [])
        self.assertEqual(self.listed(), [])

    def test_upgrade_excel_running(self):
        self.assertEqual(self.install("v1"), 0)
        # Ann logged on once, and is logged off now.
        self.user()
        self.assertEqual(self.logon(), [(self.path("v1"), True)])
        ann = self.prefix.excel_settings()
        # Bob logged on, and has Excel open while v2 is installed.
        self.user()
        self.assertEqual(self.logon(), [(self.path("v1"), True)])
        self.machine.world(HOLDING)
        self.running = self.prefix.start_running()
        self.assertTrue(held(self.prefix, self.file("v1")), "Excel does not hold version 1")

        self.assertEqual(self.install("v2"), 0)
        self.assert_component("v2")
        self.assertTrue(self.file("v1").exists(), "a held version's folder was taken")
        # Bob's next logon: from one version's path to the next.
        self.assertEqual(self.logon(), [(self.path("v1"), False), (self.path("v2"), True)])
        self.assertTrue(held(self.prefix, self.file("v2")), "Excel does not hold version 2")
        self.assertEqual(self.prefix.close_running(), [], "Excel did not close")
        self.running.wait(timeout=30)
        self.running = None
        self.assertEqual(self.opened(), [self.path("v2")])
        bob = self.prefix.excel_settings()
        # The next machine install takes the folder that nobody holds now.
        self.assertEqual(self.install("v2"), 0)
        self.assertFalse((self.folder / "1.0.0").exists(), "version 1's folder is left")

        self.assertEqual(self.uninstall(), 0)
        self.assertIsNone(self.registry(self.KEY), "the Active Setup component is still registered")
        # The uninstaller, run in place, cannot remove itself.
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["addin-paths.txt", "removal", "uninstall.exe"])
        for name, settings, was_on in (("Ann", ann, "v1"), ("Bob", bob, "v2")):
            with self.subTest(user=name):
                self.user(settings)
                self.assertIn((self.path(was_on), False), self.logon(self.REMOVAL))
                self.assertEqual(self.opened(), [])


class ActiveSetupProduct(ActiveSetup):
    """The vendor's product from the machine-wide recipe: every file of a
    version in its folder, the data files there before any user's logon;
    each user's StubPath switches the earlier versions' files off and this
    version's add-ins on, of the .xll pair the one that the user's Excel
    (the stand-in, 32-bit) loads and the other off, all or nothing."""
    KEY = f"HKLM\\SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\{{{PRODUCT_KEY}}}"
    REMOVAL = KEY + ".remove"
    PRODUCT = PRODUCT_NAME
    SHIPS = {"v1": ["xll32", "xll64", "xlam", "rates", "regions"], "v2": PRODUCT_V2_FILES}

    def path(self, version, kind):
        return self.machine.windows(self.folder / self.VERSIONS[version] / PRODUCT_FILES[kind])

    def on(self, version, *kinds):
        return [(self.path(version, kind), True) for kind in kinds]

    def off(self, version, *kinds):
        return [(self.path(version, kind), False) for kind in kinds]

    def assert_version(self, version):
        """The component names the version's add-ins, in their order, and
        its folder holds every file of it, as built."""
        stub = self.registry(self.KEY)["StubPath"][1]
        xlam = "xlam" if version == "v1" else "xlam2"
        self.assertIn(f'install "{self.path(version, "xll32")}*{self.path(version, "xll64")}|'
                      f'{self.path(version, xlam)}"', stub)
        self.assertEqual(self.registry(self.KEY)["Version"], ("REG_SZ", self.VERSIONS[version].replace(".", ",")))
        folder = self.folder / self.VERSIONS[version]
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         sorted(TOOL_FILES + ["addin-switch.js"] + [PRODUCT_FILES[k] for k in self.SHIPS[version]]))
        for kind in self.SHIPS[version]:
            self.assertEqual((folder / PRODUCT_FILES[kind]).read_bytes(), product_bytes(kind, version), kind)

    def opened(self):
        return sorted(super().opened())

    def test_install_upgrade_uninstall(self):
        self.assertEqual(self.install("v1"), 0)
        self.assert_version("v1")
        # Ann's logon: the 64-bit .xll refused before Excel changed, the
        # 32-bit one on, then the .xlam.
        self.user()
        self.assertEqual(self.logon(), self.on("v1", "xll32", "xlam"))
        self.assertEqual(self.opened(), sorted([self.path("v1", "xll32"), self.path("v1", "xlam")]))
        ann = self.prefix.excel_settings()
        # Ann opens Excel, which holds version 1's files.
        self.machine.world(HOLDING)
        self.running = self.prefix.start_running()

        # A machine install that fails midway (one of the tool's files cannot
        # be written, a folder in its place): the component still names
        # version 1, whose folder stays.
        (self.folder / "2.0.0" / "luacom.dll").mkdir(parents=True)
        self.assertNotEqual(self.install("v2"), 0)
        self.assert_version("v1")
        self.assertNotIn("2.0.0", (self.folder / "addin-paths.txt").read_text(encoding="utf-8"))
        shutil.rmtree(self.folder / "2.0.0")

        # The upgrade to the renamed .xlam, without a data file; version 1's
        # folder stays while Ann's Excel holds it.
        self.assertEqual(self.install("v2"), 0)
        self.assert_version("v2")
        self.assertTrue((self.folder / "1.0.0" / PRODUCT_FILES["xll32"]).exists(), "a held version's folder was taken")
        self.assertEqual(self.prefix.close_running(), [], "Excel did not close")
        self.running.wait(timeout=30)
        # Ann's logon, with her Excel open again, which refuses the second
        # change: version 1's .xll switched off, its .xlam refused, the .xll
        # on again.
        self.machine.world(REFUSING_SECOND)
        self.running = self.prefix.start_running()
        self.assertEqual(self.logon(world=REFUSING_SECOND, status=3),
                         self.off("v1", "xll32") + self.on("v1", "xll32"))
        self.assertEqual(self.prefix.close_running(), [], "Excel did not close")
        self.running.wait(timeout=30)
        self.running = None
        self.assertEqual(self.opened(), sorted([self.path("v1", "xll32"), self.path("v1", "xlam")]))
        # Run again (the guide's command does so by hand): version 1 off,
        # version 2 on.
        self.assertEqual(self.logon(), self.off("v1", "xll32", "xlam") + self.on("v2", "xll32", "xlam2"))
        self.assertEqual(self.opened(), sorted([self.path("v2", "xll32"), self.path("v2", "xlam2")]))
        self.assertEqual(self.listed(), [])
        # Bob's Office was 64-bit when an administrator ran version 2's
        # StubPath for him by hand, and is 32-bit now; version 1's .xlam is
        # still on. The StubPath again: his 64-bit .xll goes off, the 32-bit
        # one on, with the renamed .xlam.
        self.user({"open": [self.path("v1", "xlam"), self.path("v2", "xll64")], "manager": []})
        self.assertEqual(self.logon(), self.off("v1", "xlam") + self.on("v2", "xll32") + self.off("v2", "xll64")
                         + self.on("v2", "xlam2"))
        self.assertEqual(self.opened(), sorted([self.path("v2", "xll32"), self.path("v2", "xlam2")]))

        # The machine uninstall leaves what the guide names; Bob's next
        # logon switches every version's file off.
        self.assertEqual(self.uninstall(), 0)
        self.assertIsNone(self.registry(self.KEY), "the Active Setup component is still registered")
        self.assertIn(sorted(p.name for p in self.folder.iterdir()),
                      (["addin-paths.txt", "removal"], ["addin-paths.txt", "removal", "uninstall.exe"]))
        self.assertEqual(self.logon(self.REMOVAL), self.off("v2", "xll32", "xlam2"))
        self.assertEqual(self.opened(), [])

    def listed(self):
        names = {name.lower() for name in PRODUCT_FILES.values()}
        return [n for n in self.prefix.excel_settings()["manager"] if n.rsplit("\\", 1)[-1].lower() in names]


class Product(runner.Case):
    """A product of several files, built from the Inno Setup recipe: an .xlam
    with two data files, and a bitness pair of .xll's, of which the stand-in,
    a 32-bit Excel, can load the 32-bit one. Version 2 renames the .xlam and
    drops a data file. Installed, upgraded and uninstalled as one, all or
    nothing. The fixture: the machine and the built setup programs."""
    failure_status = (7,)  # Inno Setup: the Preparing to Install stage cannot proceed
    restores_earlier = True

    def setUp(self):
        self.machine = self.fixture.machine
        self.prefix = self.machine.prefix
        self.prefix.reset_world(json.dumps(WORLD))
        self.running = None
        self.install_dir = self.machine.local / "Programs" / PRODUCT_NAME

    def tearDown(self):
        self.prefix.kill_servers()
        if self.running is not None:
            self.running.wait(timeout=30)

    def file(self, kind):
        return self.machine.addins / PRODUCT_FILES[kind]

    def path(self, kind):
        return self.machine.windows(self.file(kind))

    def install(self, version):
        return self.machine.run(f"{quoted(self.fixture.setups[version])} /VERYSILENT /SUPPRESSMSGBOXES")

    def uninstall(self):
        status = self.machine.run(f"{quoted(self.install_dir / 'unins000.exe')} /VERYSILENT /SUPPRESSMSGBOXES")
        deadline = time.monotonic() + 30
        while status == 0 and self.install_dir.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        return status

    def entry(self):
        return kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   f"{{{PRODUCT_KEY}}}_is1")

    def start_excel(self, world=HOLDING):
        self.machine.world(world)
        self.running = self.prefix.start_running()

    def close_excel(self):
        self.assertEqual(self.prefix.close_running(), [], "Excel did not close")
        if self.running is not None:
            self.running.wait(timeout=30)
            self.running = None

    @staticmethod
    def kind_of(data):
        """The product file that a value of Excel's record names, by kind, or
        the value as it stands."""
        name = data.strip('"').rsplit("\\", 1)[-1].lower()
        return {name.lower(): kind for kind, name in PRODUCT_FILES.items()}.get(name, data)

    def switched_on(self):
        """The product's files that Excel keeps on, as it left its settings;
        and that its Add-in Manager lists none of them."""
        settings = self.prefix.excel_settings()
        self.assertEqual([self.kind_of(path) for path in settings["manager"]
                          if self.kind_of(path) in PRODUCT_FILES], [], "Excel lists a product file as off")
        return sorted(self.kind_of(data) for data in settings["open"])

    def present(self):
        """What the user's add-ins folder holds: the product's files by kind,
        any other by name."""
        folder = self.machine.addins
        return sorted(self.kind_of(p.name) for p in folder.iterdir()) if folder.exists() else []

    def assert_installed(self, version):
        kinds = sorted(["rates", "xlam2", "xll32"] if version == "v2" else ["rates", "regions", "xlam", "xll32"])
        # Neither the .xll that this Excel cannot load, nor a file that the
        # version does not ship, nor one set aside.
        self.assertEqual(self.present(), kinds)
        for kind in kinds:
            self.assertEqual(self.file(kind).read_bytes(), product_bytes(kind, version), kind)
        self.assert_entry(version)

    def assert_entry(self, version):
        self.assertEqual(self.entry().get("DisplayVersion"), {"v1": "1.0.0", "v2": "2.0.0"}[version])

    def test_install_upgrade_uninstall(self):
        # Excel open since before the files existed, holding what it switches on.
        self.start_excel()
        self.assertEqual(self.install("v1"), 0)
        self.assert_installed("v1")
        # The 64-bit .xll refused before Excel changed, the 32-bit one on,
        # then the .xlam.
        events = [e for e in self.machine.journal() if e.startswith(("add C:", "put Installed"))]
        self.assertEqual(events, [f"add {self.path('xll32')}", "put Installed true", f"add {self.path('xlam')}",
                                  "put Installed true"])
        self.assertTrue(held(self.prefix, self.file("xll32")) and held(self.prefix, self.file("xlam")))
        self.close_excel()
        self.assertEqual(self.switched_on(), ["xlam", "xll32"])

        # Office was 64-bit when version 1 went in, and is 32-bit now: its
        # 64-bit .xll is on. The upgrade, while Excel holds version 1's
        # files, to a renamed .xlam and without one of the data files.
        self.file("xll32").unlink()
        self.file("xll64").write_bytes(product_bytes("xll64", "v1"))
        self.prefix.set_excel_settings([self.path("xlam"), self.path("xll64")])
        self.start_excel()
        self.assertEqual(self.install("v2"), 0)
        self.assert_installed("v2")
        self.close_excel()
        self.assertEqual(self.switched_on(), ["xlam2", "xll32"])

        # Repair: the same version again, Excel closed.
        self.machine.world(WORLD)
        self.assertEqual(self.install("v2"), 0)
        self.assert_installed("v2")
        self.assertEqual(self.switched_on(), ["xlam2", "xll32"])

        self.assertEqual(self.uninstall(), 0)
        self.assertEqual(self.present(), [])
        self.assertIsNone(self.entry(), "the Uninstall entry is still there")
        self.assertEqual(self.switched_on(), [])
        self.assert_left_as_the_guide_says()

    # What stays of an uninstalled product in its folder.
    leftovers = set()

    def assert_left_as_the_guide_says(self):
        left = {p.name for p in self.install_dir.iterdir()} if self.install_dir.exists() else set()
        self.assertEqual(left, self.leftovers, "files left in the install folder")
        self.assertFalse((self.machine.local / "Programs" / f"{PRODUCT_NAME} removal").exists(),
                         "the tool's second copy is left")
        run_once = kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce")
        self.assertEqual([c for c in (run_once or {}).values() if PRODUCT_NAME in c], [],
                         "a clean-up left for the next logon")

    def test_all_or_nothing(self):
        # Excel switches the .xll on and refuses the .xlam: no file stays,
        # the data files neither.
        self.start_excel(REFUSING_SECOND)
        self.assertIn(self.install("v1"), self.failure_status)
        # The .xll on, the .xlam's switch refused, the .xll off again.
        self.assertEqual([e for e in self.machine.journal() if e.startswith(("add C:", "put Installed"))],
                         [f"add {self.path('xll32')}", "put Installed true", f"add {self.path('xlam')}",
                          "put Installed true", "put Installed false"])
        state = json.loads((self.prefix.world_dir / "state.json").read_text(encoding="utf-8"))
        self.assertEqual([a["installed"] for a in state["addins"] if a.get("file")], [False, False])
        self.assertEqual(self.present(), [])
        self.assertIsNone(self.entry(), "an Uninstall entry for a product that is not installed")
        self.close_excel()
        self.assertEqual(self.switched_on(), [])

        # Installed, then an uninstall that Excel refuses for one file: the
        # other is switched on again, and everything stays.
        self.machine.world(WORLD)
        self.assertEqual(self.install("v1"), 0)
        self.start_excel(REFUSING_SECOND)
        self.assertNotEqual(self.uninstall(), 0)
        self.assertEqual([e for e in self.machine.journal() if e.startswith("put Installed")],
                         ["put Installed false", "put Installed false", "put Installed true"])
        self.close_excel()
        self.assert_installed("v1")
        self.assertEqual(self.switched_on(), ["xlam", "xll32"])

        # An upgrade that fails midway, after it switched version 1's renamed
        # .xlam off and set the data files aside: Excel refuses to let go of
        # the .xll. Version 1 as it was, switched on as it was.
        if not self.restores_earlier:
            self.skipTest("this platform's installer engine does not roll the earlier version back")
        self.start_excel(REFUSING_SECOND)
        self.assertIn(self.install("v2"), self.failure_status)
        self.assertEqual([e for e in self.machine.journal() if e.startswith("put Installed")],
                         ["put Installed false", "put Installed false", "put Installed true"])
        self.close_excel()
        self.assert_installed("v1")
        self.assertEqual(self.switched_on(), ["xlam", "xll32"])


class XllPair(Product):
    """A product of only an .xll pair, built from the Inno Setup recipe, on a
    machine whose Office moves from 32-bit to 64-bit between versions 1 and
    2: the stand-in of each bitness registered as that Office registers.
    The fixture: the machine, the built setup programs, the 64-bit
    stand-in."""

    def setUp(self):
        super().setUp()
        self.install_dir = self.machine.local / "Programs" / XLL_PAIR_NAME

    def entry(self):
        return kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   f"{{{XLL_PAIR_KEY}}}_is1")

    def move_office_to_64_bit(self):
        """Office installed again, as 64-bit: 32-bit Office's registration
        gone, the 64-bit stand-in's in the 64-bit view only; the user's
        settings, Excel's record among them, stay as they were."""
        self.prefix.reg_import(f"[-HKEY_CLASSES_ROOT\\{wine.PROGID}]\n\n[-HKEY_CLASSES_ROOT\\CLSID\\{wine.CLSID}]\n\n",
                               bits=32)
        self.prefix.server_exe = pathlib.Path(self.fixture.server64).resolve()
        self.prefix.bits = 64
        self.prefix.register()

    def addins_seen(self):
        """The product's files that the last Excel listed: {kind: on}."""
        state = json.loads((self.prefix.world_dir / "state.json").read_text(encoding="utf-8"))
        return {self.kind_of(a["file"]): a["installed"] for a in state["addins"]
                if self.kind_of(a.get("file") or "") in PRODUCT_FILES}

    def test_across_a_bitness_change(self):
        if not self.fixture.server64:
            self.skipTest("no 64-bit stand-in built")
        self.assertEqual(self.prefix.bits, 32)
        profile = kit.Machine(self.prefix)
        files_before, entries_before = profile.files(), profile.registry()

        # 32-bit Office, Excel closed: the 32-bit .xll alone, switched on.
        self.assertEqual(self.install("v1"), 0)
        self.assertEqual(self.present(), ["xll32"])
        self.assertEqual(self.file("xll32").read_bytes(), product_bytes("xll32", "v1"))
        self.assertEqual(self.entry().get("DisplayVersion"), "1.0.0")
        self.assertEqual(self.switched_on(), ["xll32"])

        # Office is 64-bit now, and its Excel open, listing the 32-bit .xll
        # on as the record says. The upgrade switches the 64-bit one on, and
        # the 32-bit one off before it removes it.
        self.move_office_to_64_bit()
        self.start_excel()
        self.assertEqual(self.install("v2"), 0)
        self.assertEqual([e for e in self.machine.journal() if e.startswith(("add C:", "put Installed"))],
                         [f"add {self.path('xll64')}", "put Installed true", "put Installed false"])
        self.assertEqual(self.addins_seen(), {"xll32": False, "xll64": True})
        self.assertEqual(self.present(), ["xll64"])
        self.assertEqual(self.file("xll64").read_bytes(), product_bytes("xll64", "v2"))
        self.assertEqual(self.entry().get("DisplayVersion"), "2.0.0")
        self.close_excel()
        self.assertEqual(self.switched_on(), ["xll64"])

        # Repair, Excel closed: as it was.
        self.machine.world(WORLD)
        self.assertEqual(self.install("v2"), 0)
        self.assertEqual(self.present(), ["xll64"])
        self.assertEqual(self.switched_on(), ["xll64"])

        # Uninstall while Excel holds the .xll: nothing left of the product
        # but the setup log in TEMP, which the guide names.
        self.start_excel()
        self.assertEqual(self.uninstall(), 0)
        self.close_excel()
        self.assertEqual(self.switched_on(), [])
        self.assertEqual(self.present(), [])
        self.assertIsNone(self.entry(), "the Uninstall entry is still there")
        self.assertEqual(sorted(set(profile.files()) - set(files_before)), [])
        self.assertEqual(profile.registry(), entries_before)
        run_once = kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce")
        self.assertFalse(run_once, "a clean-up left for the next logon")


class NsisProduct(Product):
    """The same product, built from the NSIS recipe: the same cases, and the
    first switch-on refused."""
    failure_status = (3,)  # the tool's own, passed on
    # Run in place (`_?=`), the uninstaller cannot remove itself.
    leftovers = {"uninstall.exe"}

    def install(self, version):
        return self.machine.run(f"{quoted(self.fixture.setups[version])} /S")

    def uninstall(self):
        folder = self.machine.windows(self.install_dir)
        return self.machine.run(f'"{folder}\\uninstall.exe" /S _?={folder}')

    def entry(self):
        return kit.registry_values(self.prefix, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   f"{{{PRODUCT_KEY}}}")

    def test_data_files(self):
        # Excel refuses the first switch-on: neither the add-ins nor their
        # data stay.
        self.start_excel(REFUSING)
        self.assertEqual(self.install("v1"), 3)
        self.assertEqual(self.present(), [])
        self.assertIsNone(self.entry(), "an Uninstall entry for a product that is not installed")
        self.close_excel()

        self.machine.world(WORLD)
        self.assertEqual(self.install("v1"), 0)
        self.assert_installed("v1")
        # An upgrade that Excel refuses after it switched version 1's .xlam
        # off: version 1's data files back, and version 1 on again.
        self.start_excel(REFUSING_SECOND)
        self.assertEqual(self.install("v2"), 3)
        self.close_excel()
        self.assert_installed("v1")
        self.assertEqual(self.switched_on(), ["xlam", "xll32"])

        # An upgrade whose data file cannot be set aside (something in the
        # way of its .previous): it stops before any add-in of version 2 is
        # switched on, and version 1's .xlam, switched off as no longer
        # shipped, is on again.
        blocked = self.file("rates").with_name(PRODUCT_FILES["rates"] + ".previous")
        (blocked / "in the way").mkdir(parents=True)
        self.machine.world(WORLD)
        self.assertEqual(self.install("v2"), 3)
        self.assertEqual([e for e in self.machine.journal() if e.startswith(("add C:", "put Installed"))],
                         ["put Installed false", "put Installed true"])
        shutil.rmtree(blocked)
        self.assert_installed("v1")

        # The upgrade while Excel holds version 1, then the uninstall.
        self.start_excel()
        self.assertEqual(self.install("v2"), 0)
        self.assert_installed("v2")
        self.close_excel()
        self.assertEqual(self.switched_on(), ["xlam2", "xll32"])
        self.machine.world(WORLD)
        self.assertEqual(self.uninstall(), 0)
        self.assertEqual(self.present(), [])
        self.assertIsNone(self.entry(), "the Uninstall entry is still there")
        self.assertEqual(self.switched_on(), [])


class MsiProduct(Product):
    """The whole product from the MSI recipe: every file a component that
    Windows Installer copies, puts back and removes, the switches in
    deferred custom actions with rollback actions that undo them."""
    failure_status = Msi.failure_status
    restores_earlier = Msi.restores_earlier

    def setUp(self):
        super().setUp()
        self.installed = None
        self.rolled_back_by_wine = False

    def install(self, version):
        # The same version again is a repair (Wine 8's msiexec answers /fa
        # with 1605 for a per-user package).
        repair = " REINSTALL=ALL REINSTALLMODE=amus" if version == self.installed else ""
        status = self.machine.run(f"msiexec /i {quoted(self.fixture.setups[version])}{repair} /qn /l*v "
                                  f"{quoted(self.machine.work / f'install-{version}.log')}")
        if status == 0:
            self.installed = version
        return status

    def uninstall(self):
        status = self.machine.run(f"msiexec /x {quoted(self.fixture.setups[self.installed])} /qn /l*v "
                                  f"{quoted(self.machine.work / 'remove.log')}")
        # Wine 8 rolls a removal that failed in SwitchOff back by copying the
        # package's files again, the .xll that SwitchOn removed among them,
        # and leaves copies named msi*.tmp beside them; Windows has nothing
        # to undo there, since RemoveFiles comes after SwitchOff.
        self.rolled_back_by_wine = status != 0
        return status

    def assert_entry(self, version):
        # Nor does it register the product again: its entry is gone.
        if not self.rolled_back_by_wine:
            super().assert_entry(version)

    def present(self):
        return [name for name in super().present()
                if not (self.rolled_back_by_wine and (name == "xll64" or re.fullmatch(r"msi\w+\.tmp", name)))]

    def entry(self):
        if self.installed is None:
            return None
        # Wine 8's msi writes a per-user product's entry under HKLM, where
        # Windows writes it under HKCU.
        code = str(uuid.uuid5(uuid.UUID(PRODUCT_KEY), {"v1": "1.0.0", "v2": "2.0.0"}[self.installed])).upper()
        return kit.registry_values(self.prefix, "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   f"{{{code}}}")


    def run_action(self, version, action):
        """Runs a custom action of the package as Windows Installer would,
        its command line formatted with this machine's folders."""
        table = subprocess.run(["msiinfo", "export", self.fixture.setups[version], "CustomAction"],
                               capture_output=True, text=True, check=True).stdout
        target = next(line.split("\t")[3] for line in table.splitlines() if line.startswith(action + "\t"))
        folders = {"INSTALLDIR": self.install_dir, "TempFolder": self.machine.temp, "ADDINSFOLDER": self.machine.addins}
        for name, folder in folders.items():
            target = target.replace(f"[{name}]", self.machine.windows(folder) + "\\")
        return self.machine.run(f'start "" /wait wscript.exe {target}')

    def test_release_earlier(self):
        # Windows runs the upgrade's ReleaseEarlier before the earlier
        # version's removal; Wine 8 removes the earlier version first, in a
        # process of its own that switches its files off by itself, and has
        # no failure after SwitchOn to roll back: the actions in the order
        # in which Windows runs them, while Excel holds version 1's files.
        self.assertEqual(self.install("v1"), 0)
        self.start_excel()
        puts = lambda: [e.removeprefix("put Installed ") for e in self.machine.journal() if e.startswith("put Installed")]
        # A repair that fails after SwitchOn: Excel lets go of the files for
        # Windows Installer to put back, and has them on again after that.
        self.assertEqual(self.run_action("v1", "ReleaseEarlier"), 0)
        # InstallFiles copies the package's files again.
        self.file("xll64").write_bytes(product_bytes("xll64", "v1"))
        for action in ("SwitchOn", "SwitchOnUndo"):
            self.assertEqual(self.run_action("v1", action), 0, action)
        self.assertEqual(puts(), ["false", "false", "true", "true", "false", "false"])
        self.assertFalse(held(self.prefix, self.file("xll32")) or held(self.prefix, self.file("xlam")))
        self.assertEqual(self.run_action("v1", "SwitchEarlierOnAgain"), 0)
        self.assertEqual(puts()[6:], ["true", "true"])
        self.assertTrue(held(self.prefix, self.file("xll32")) and held(self.prefix, self.file("xlam")))
        self.assertEqual(self.present(), ["rates", "regions", "xlam", "xll32"])

        # The upgrade.
        self.assertEqual(self.run_action("v2", "ReleaseEarlier"), 0)
        # Version 2 ships the .xll again: switched off so that Excel lets
        # go of it. The renamed .xlam and the dropped data file: off, and
        # set aside until the run is done.
        self.assertEqual(puts()[8:], ["false", "false"])
        self.assertFalse(held(self.prefix, self.file("xll32")), "Excel still holds the .xll")
        self.assertEqual(self.present(), sorted([f"{PRODUCT_FILES['xlam']}.previous", f"{PRODUCT_FILES['regions']}.previous",
                                                 "rates", "xll32"]))
        self.assertTrue(any(f"no longer shipped or not for this Excel: {self.path('xlam')} switched off and removed" in line
                            for line in (self.machine.temp / f"{PRODUCT_NAME} setup.log").read_text().splitlines()))
        # The run fails later: everything back, and on again.
        self.assertEqual(self.run_action("v2", "SwitchEarlierOnAgain"), 0)
        self.assertEqual(puts()[10:], ["true", "true"])
        self.assertEqual(self.present(), ["rates", "regions", "xlam", "xll32"])
        self.assertTrue(held(self.prefix, self.file("xll32")) and held(self.prefix, self.file("xlam")))
        # Or it goes through: nothing set aside is left.
        self.assertEqual(self.run_action("v2", "ReleaseEarlier"), 0)
        self.assertEqual(self.run_action("v2", "Finish"), 0)
        self.assertEqual(self.present(), ["rates", "xll32"])
        self.assertFalse((self.machine.temp / f"{PRODUCT_NAME} setup.state").exists(), "the run's state is left")
        self.close_excel()


class Identity(runner.Case):
    """A vendor's build carries its own identity: without its own GUIDs the
    build of any add-in but the demo fails, naming each one and how to make
    it; the setup programs carry a version resource. Built on Linux, from the
    recipes as they ship; the fixture: the tool's folder."""
    GUID = "0E1F2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7"
    HOW = "(make one with uuidgen, or [guid]::NewGuid() in PowerShell)"

    def build(self, argv):
        out = pathlib.Path(tempfile.mkdtemp())
        done = subprocess.run(argv, cwd=out, capture_output=True, timeout=300)
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace"), out

    def own_files(self, directory, definitions, windows=False):
        """A vendor's build of its own add-in: where the definitions name
        anything but the demo's folder is theirs, with files of their own
        content under every name these cases use (a build of the demo's
        content under a vendor's identity stops)."""
        if not definitions or any(d.lstrip("-D").startswith(directory + "=") for d in definitions):
            return list(definitions)
        folder = wine.Prefix.windows_path(self.vendor_folder()) if windows else str(self.vendor_folder())
        return [*definitions, f"{'-D' if definitions[0].startswith('-D') else ''}{directory}={folder}"]

    def vendor_folder(self):
        if not hasattr(self, "vendor_files"):
            self.vendor_files = pathlib.Path(tempfile.mkdtemp())
            for name in (ADDIN_FILE, "Contoso Tools.xlam", "Other.xlam"):
                (self.vendor_files / name).write_bytes((EXAMPLES / "demo-addin" / ADDIN_FILE).read_bytes() + b"own")
            for kind in ("rates", "xll32", "xll64"):
                (self.vendor_files / PRODUCT_FILES[kind]).write_bytes(product_bytes(kind, "v1"))
        return self.vendor_files

    def msi(self, *definitions, own=True):
        argv = ["sh", str(EXAMPLES / "msi" / "wixl-build.sh"), "-D", f"ToolDir={self.fixture.bin}"]
        for definition in self.own_files("AddinDir", definitions) if own else definitions:
            argv += ["-D", definition]
        return self.build(argv + ["-o", "setup.msi"])

    def machine_setup(self, *definitions, own=True):
        definitions = self.own_files("ADDIN_DIR", definitions) if own else definitions
        return self.build(["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={self.fixture.bin}", *map("-D{}".format, definitions),
                           "-DOUT_FILE=setup.exe", str(EXAMPLES / "active-setup" / "addin-machine-setup.nsi")])

    def test_msi_needs_its_own_guids(self):
        cases = [
            # what is given, the GUIDs the build must ask for
            (["AddinTitle=Contoso Tools", "AddinFile=Contoso Tools.xlam"], ["UpgradeCode", "ToolGuid", "AddinGuid"]),
            (["ProductName=Contoso Tools", f"UpgradeCode={self.GUID}"], ["ToolGuid", "AddinGuid"]),
            (["AddinFile=Other.xlam", f"UpgradeCode={self.GUID}", f"ToolGuid={self.GUID}"], ["AddinGuid"]),
        ]
        for given, missing in cases:
            with self.subTest(given=given):
                status, printed, out = self.msi(*given)
                self.assertNotEqual(status, 0, printed)
                self.assertFalse((out / "setup.msi").exists())
                for name in ["UpgradeCode", "ToolGuid", "AddinGuid"]:
                    self.assertEqual(f"missing {name}:" in printed, name in missing, printed)
                self.assertIn(self.HOW, printed)

    def test_msi_demo_and_vendor_builds(self):
        status, printed, out = self.msi()
        self.assertEqual(status, 0, printed)
        status, printed, out = self.msi("AddinTitle=Contoso Tools", f"UpgradeCode={self.GUID}",
                                        f"ToolGuid={self.GUID[:-1]}8", f"AddinGuid={self.GUID[:-1]}9")
        self.assertEqual(status, 0, printed)
        upgrade = subprocess.run(["msiinfo", "export", str(out / "setup.msi"), "Upgrade"], capture_output=True,
                                 check=True).stdout.decode()
        self.assertIn(self.GUID, upgrade.upper())

    def test_msi_product_code_follows_the_version(self):
        def product_code(*definitions):
            status, printed, out = self.msi(*definitions)
            self.assertEqual(status, 0, printed)
            table = subprocess.run(["msiinfo", "export", str(out / "setup.msi"), "Property"], capture_output=True,
                                   check=True).stdout.decode()
            return re.search(r"^ProductCode\t\{(.*)\}", table, re.M).group(1)

        demo = "7D0C3B52-6A1E-4F57-9C2B-3E8A41D6F0A7"
        vendor = ["AddinTitle=Contoso Tools", f"UpgradeCode={{{self.GUID}}}", f"ToolGuid={self.GUID[:-1]}8",
                  f"AddinGuid={self.GUID[:-1]}9"]
        cases = [
            # the build's definitions, the family's code, the version
            ([], demo, "1.0.0"),
            (["Version=2.0.0"], demo, "2.0.0"),
            ([*vendor, "Version=1.0.0"], self.GUID, "1.0.0"),
        ]
        for definitions, upgrade, version in cases:
            with self.subTest(definitions=definitions):
                code = product_code(*definitions)
                self.assertEqual(code, str(uuid.uuid5(uuid.UUID(upgrade), version)).upper())
                self.assertEqual(product_code(*definitions), code, "another build of the same version")
        self.assertEqual(product_code("ProductCode=" + self.GUID), self.GUID)

    def test_active_setup_needs_its_own_component(self):
        status, printed, out = self.machine_setup("ADDIN_TITLE=Contoso Tools")
        self.assertNotEqual(status, 0, printed)
        self.assertIn("missing COMPONENT_ID", printed)
        self.assertIn(self.HOW, printed)
        self.assertEqual(self.machine_setup()[0], 0)
        self.assertEqual(self.machine_setup("ADDIN_TITLE=Contoso Tools", f"COMPONENT_ID={{{self.GUID}}}")[0], 0)

    def per_user_setup(self, engine, *definitions, own=True, named=True):
        """Builds the NSIS or the Inno Setup recipe as it ships, with these
        definitions; Inno Setup's compiler runs under Wine, in a prefix of the
        case's own."""
        if own:
            definitions = self.own_files({"nsis": "ADDIN_DIR", "innosetup": "AddinDir"}[engine], definitions,
                                         windows=engine == "innosetup")
        if engine == "nsis":
            return self.build(["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={self.fixture.bin}",
                               *map("-D{}".format, definitions), "-DOUT_FILE=setup.exe",
                               str(EXAMPLES / "nsis" / "addin-setup.nsi")])
        if not hasattr(self, "iscc_env"):
            folder = pathlib.Path(tempfile.mkdtemp())
            self.iscc_env = dict(os.environ, WINEPREFIX=str(folder / "prefix"), WINEDEBUG="-all",
                                 WINEDLLOVERRIDES="mscoree,mshtml=")
            template = wine.booted_template()
            if template:
                wine.copy_prefix(template, folder / "prefix")
            else:
                wine.boot_bare(self.iscc_env)
            self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.iscc_env, capture_output=True, timeout=60)
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        out = pathlib.Path(tempfile.mkdtemp())
        done = subprocess.run(["wine", str(self.fixture.iscc), "/Q", f"/DToolDir={wine.Prefix.windows_path(self.fixture.bin)}",
                               *map("/D{}".format, definitions), f"/O{wine.Prefix.windows_path(out)}",
                               *(["/Fsetup"] if named else []),
                               wine.Prefix.windows_path(EXAMPLES / "innosetup" / "addin-setup.iss")],
                              cwd=out, env=self.iscc_env, capture_output=True, timeout=300)
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace"), out

    def test_inno_product_file_lists(self):
        # A data file given as an add-in stops the build (it would fail
        # every install at the switch-on); a product of only an .xll pair
        # builds, with no workbook add-in of the demo's.
        own = [f"AddinTitle={PRODUCT_NAME}", f"UninstallKey={{{PRODUCT_KEY}}}"]
        pair = [f"Xll32File={PRODUCT_FILES['xll32']}", f"Xll64File={PRODUCT_FILES['xll64']}"]
        cases = [
            ([f"AddinFile={PRODUCT_FILES['xlam']}", f"AddinFile2={PRODUCT_FILES['rates']}"],
             "AddinFile2 is no workbook add-in (.xlam or .xla)"),
            ([f"AddinFile={PRODUCT_FILES['rates']}"], "AddinFile is no add-in (.xlam, .xla or .xll)"),
            (pair, None),
        ]
        for definitions, stops in cases:
            with self.subTest(definitions=definitions):
                status, printed, out = self.per_user_setup("innosetup", *own, *definitions)
                if stops:
                    self.assertNotEqual(status, 0, printed)
                    self.assertIn(stops, printed)
                else:
                    self.assertEqual(status, 0, printed)
                    self.assertTrue((out / "setup.exe").is_file(), printed)

    def test_msi_product_file_lists(self):
        # As Inno Setup's: a data file given as an add-in, or half a pair,
        # stops the build; a product of only an .xll pair builds, with no
        # workbook add-in of the demo's, and each file a component of its
        # own whose GUID follows from AddinGuid and the file's name.
        own = [f"AddinTitle={PRODUCT_NAME}", f"UpgradeCode={self.GUID}", f"ToolGuid={self.GUID[:-1]}8",
               f"AddinGuid={self.GUID[:-1]}9"]
        pair = [f"Xll32File={PRODUCT_FILES['xll32']}", f"Xll64File={PRODUCT_FILES['xll64']}"]
        cases = [
            ([f"AddinFile={PRODUCT_FILES['xlam']}", f"AddinFile2={PRODUCT_FILES['rates']}"],
             "AddinFile2 is no workbook add-in (.xlam or .xla)"),
            ([f"AddinFile={PRODUCT_FILES['rates']}"], "AddinFile is no add-in (.xlam, .xla or .xll)"),
            (pair[:1], "Xll32File and Xll64File are a pair"),
            (pair, None),
        ]
        for definitions, stops in cases:
            with self.subTest(definitions=definitions):
                status, printed, out = self.msi(*own, *definitions)
                if stops:
                    self.assertNotEqual(status, 0, printed)
                    self.assertIn(stops, printed)
                    continue
                self.assertEqual(status, 0, printed)
                files = subprocess.run(["msiinfo", "export", str(out / "setup.msi"), "File"], capture_output=True,
                                       text=True, check=True).stdout
                self.assertEqual(sorted(line.split("\t")[2].split("|")[-1] for line in files.splitlines()[3:]
                                        if line.split("\t")[1] in ("Xll32File", "Xll64File", "AddinFile")),
                                 sorted([PRODUCT_FILES["xll32"], PRODUCT_FILES["xll64"]]))
                components = subprocess.run(["msiinfo", "export", str(out / "setup.msi"), "Component"],
                                            capture_output=True, text=True, check=True).stdout
                guid = str(uuid.uuid5(uuid.UUID(self.GUID[:-1] + "9"), PRODUCT_FILES["xll64"].lower())).upper()
                self.assertIn(f"Xll64File\t{{{guid}}}", components)

    def test_nsis_product_file_lists(self):
        # Both NSIS recipes read the list by one piece: a data file given as
        # an add-in stops the build, a pair needs both files, and a product
        # of only an .xll pair builds.
        pair = [f"XLL32_FILE={PRODUCT_FILES['xll32']}", f"XLL64_FILE={PRODUCT_FILES['xll64']}"]
        cases = [
            ([f"ADDIN_FILE={PRODUCT_FILES['xlam']}", f"ADDIN_FILE2={PRODUCT_FILES['rates']}"],
             "ADDIN_FILE2 is no workbook add-in (.xlam or .xla)"),
            ([f"ADDIN_FILE={PRODUCT_FILES['rates']}"], "ADDIN_FILE is no add-in (.xlam, .xla or .xll)"),
            (pair[:1], "XLL32_FILE needs its 64-bit pair"),
            (pair, None),
        ]
        builds = {
            "nsis": lambda *d: self.per_user_setup("nsis", f"ADDIN_TITLE={PRODUCT_NAME}",
                                                   f"UNINSTALL_KEY={{{PRODUCT_KEY}}}", *d),
            "active-setup": lambda *d: self.machine_setup(f"ADDIN_TITLE={PRODUCT_NAME}",
                                                          f"COMPONENT_ID={{{PRODUCT_KEY}}}", *d),
        }
        for engine, build in builds.items():
            for definitions, stops in cases:
                with self.subTest(engine=engine, definitions=definitions):
                    status, printed, out = build(*definitions)
                    self.assertEqual(status != 0, bool(stops), printed)
                    self.assertEqual((out / "setup.exe").is_file(), not stops, printed)
                    if stops:
                        self.assertIn(stops, printed)

    def test_per_user_setups_need_their_own_identity(self):
        key = {"nsis": "UNINSTALL_KEY", "innosetup": "UninstallKey"}
        title = {"nsis": "ADDIN_TITLE", "innosetup": "AddinTitle"}
        product = {"nsis": "PRODUCT_NAME", "innosetup": "ProductName"}
        file = {"nsis": "ADDIN_FILE", "innosetup": "AddinFile"}
        cases = [
            # what is given, by kind: the defines that the build must ask for, by kind
            ({"file": "Contoso Tools.xlam"}, ["title", "key"]),
            ({"title": "Contoso Tools"}, ["key"]),
            ({"title": "Contoso Tools", "product": "Demo Add-in"}, ["product", "key"]),
            ({"product": "Contoso Tools", "key": "{" + self.GUID + "}"}, []),
            ({}, []),  # the demo
        ]
        for engine in ["nsis", "innosetup"]:
            names = {"title": title[engine], "product": product[engine], "key": key[engine], "file": file[engine]}
            for given, missing in cases:
                with self.subTest(engine=engine, given=given):
                    status, printed, out = self.per_user_setup(engine, *(f"{names[kind]}={value}"
                                                                         for kind, value in given.items()))
                    self.assertEqual(status != 0, bool(missing), printed)
                    self.assertEqual((out / "setup.exe").exists(), not missing, printed)
                    for kind in ["title", "product", "key"]:
                        self.assertEqual(f"missing {names[kind]}:" in printed, kind in missing, printed)
                    if "key" in missing:
                        self.assertIn(self.HOW, printed)

    def test_a_vendor_build_of_the_demos_file_stops(self):
        # The identity is the vendor's, the add-in file the demo's, by default
        # or copied under another name: every engine's build stops, naming
        # the file; the vendor's own file builds.
        folder = pathlib.Path(tempfile.mkdtemp())
        demo = (EXAMPLES / "demo-addin" / ADDIN_FILE).read_bytes()
        (folder / "Contoso.xlam").write_bytes(demo)
        (folder / "Own.xlam").write_bytes(demo + b"own")
        key = "{" + self.GUID + "}"
        builds = {
            "nsis": lambda *d: self.per_user_setup("nsis", "ADDIN_TITLE=Contoso Tools", f"UNINSTALL_KEY={key}", *d,
                                                   own=False),
            "active-setup": lambda *d: self.machine_setup("ADDIN_TITLE=Contoso Tools", f"COMPONENT_ID={key}", *d,
                                                          own=False),
            "innosetup": lambda *d: self.per_user_setup("innosetup", "AddinTitle=Contoso Tools", f"UninstallKey={key}",
                                                        *d, own=False),
            "msi": lambda *d: self.msi("AddinTitle=Contoso Tools", f"UpgradeCode={self.GUID}",
                                       f"ToolGuid={self.GUID[:-1]}8", f"AddinGuid={self.GUID[:-1]}9", *d, own=False),
        }
        names = {"nsis": ("ADDIN_DIR", "ADDIN_FILE"), "active-setup": ("ADDIN_DIR", "ADDIN_FILE"),
                 "innosetup": ("AddinDir", "AddinFile"), "msi": ("AddinDir", "AddinFile")}
        for engine, build in builds.items():
            where = wine.Prefix.windows_path(folder) if engine == "innosetup" else str(folder)
            directory, file = names[engine]
            cases = [
                # what is given, whether it builds
                ((), False),
                ((f"{directory}={where}", f"{file}=Contoso.xlam"), False),
                ((f"{directory}={where}", f"{file}=Own.xlam"), True),
            ]
            for given, builds_ok in cases:
                with self.subTest(engine=engine, given=given):
                    status, printed, out = build(*given)
                    self.assertEqual(status == 0, builds_ok, printed)
                    if not builds_ok:
                        self.assertIn("is the demo's add-in (Demo Add-in.xlam) by its content", printed)

    def test_a_vendor_build_is_named_after_its_product(self):
        # With no output name given, a vendor's product names its setup
        # program, the demo's name left to the demo; an apostrophe in the
        # name (which ends a Pascal string) builds as any other letter.
        product = "O'Neill Tools"
        key = "{" + self.GUID + "}"
        nsis = ["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={self.fixture.bin}"]
        cases = [
            # the build, the file it must write
            (lambda: self.build(nsis + self.own_files("ADDIN_DIR", [f"-DPRODUCT_NAME={product}",
                                                                    f"-DUNINSTALL_KEY={key}"])
                                + [str(EXAMPLES / "nsis" / "addin-setup.nsi")]), f"{product} setup.exe"),
            (lambda: self.build(nsis + [f"-DPRODUCT_NAME={product}", f"-DCOMPONENT_ID={key}",
                                        f"-DADDIN_DIR={self.vendor_folder()}",
                                        str(EXAMPLES / "active-setup" / "addin-machine-setup.nsi")]),
             f"{product} machine setup.exe"),
            (lambda: self.build(["sh", str(EXAMPLES / "msi" / "wixl-build.sh"), "-D", f"ToolDir={self.fixture.bin}",
                                 "-D", f"ProductName={product}", "-D", f"UpgradeCode={self.GUID}",
                                 "-D", f"ToolGuid={self.GUID[:-1]}8", "-D", f"AddinGuid={self.GUID[:-1]}9",
                                 "-D", f"AddinDir={self.vendor_folder()}"]), f"{product}.msi"),
            (lambda: self.build(nsis + [str(EXAMPLES / "nsis" / "addin-setup.nsi")]), "demo-addin-setup.exe"),
        ]
        for build, name in cases:
            with self.subTest(name=name):
                status, printed, out = build()
                self.assertEqual(status, 0, printed)
                self.assertEqual([p.name for p in out.iterdir() if p.suffix in (".exe", ".msi")], [name])
        # Inno Setup's, whose [Code] holds the name in its strings.
        status, printed, out = self.per_user_setup("innosetup", f"ProductName={product}", f"UninstallKey={key}",
                                                   named=False)
        self.assertEqual(status, 0, printed)
        self.assertEqual([p.name for p in out.iterdir() if p.suffix == ".exe"], [f"{product} setup.exe"])

    def test_setup_programs_carry_a_version_resource(self):
        cases = [
            # the recipe, VERSION, the version resource's four numbers and its text
            ("nsis/addin-setup.nsi", "2.1.3", (2, 1, 3, 0), "2.1.3"),
            ("active-setup/addin-machine-setup.nsi", "3,4", (3, 4, 0, 0), "3.4"),
        ]
        for recipe, version, numbers, text in cases:
            with self.subTest(recipe=recipe):
                status, printed, out = self.build(["makensis", "-V2", "-NOCD", f"-DTOOL_DIR={self.fixture.bin}",
                                                   f"-DVERSION={version}", "-DPUBLISHER=Contoso Ltd",
                                                   "-DOUT_FILE=setup.exe", str(EXAMPLES / recipe)])
                self.assertEqual(status, 0, printed)
                image = (out / "setup.exe").read_bytes()
                # VS_FIXEDFILEINFO, after its signature: the structure's
                # version, then the file's and the product's, two DWORDs each.
                fixed = image.find(struct.pack("<I", 0xFEEF04BD))
                self.assertGreater(fixed, 0, "no version resource")
                product_ms, product_ls = struct.unpack_from("<II", image, fixed + 16)
                self.assertEqual((product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
                                 numbers)
                for key, value in (("ProductVersion", text), ("CompanyName", "Contoso Ltd"), ("ProductName", PRODUCT)):
                    self.assertIsNotNone(re.search(re.escape(key.encode("utf-16-le")) + b"(?:\0\0)+"
                                                   + re.escape(value.encode("utf-16-le")) + b"\0\0", image),
                                         f"{key} is not {value}")


class Record(runner.Case):
    """Each engine family's piece that takes a product's files out of Excel's
    record (OPEN values, Add-in Manager) where Excel is not registered,
    against the table that the tool's own decision is tested with: every
    row put in two Office versions' keys, the piece run, and both compared
    with the row's outcome. The table's add-ins folder stands for the
    prefix's own. The fixture: the machine."""
    TABLE = ROOT / "tests" / "addin_record_table.json"
    OFFICE = "HKEY_CURRENT_USER\\Software\\Microsoft\\Office"
    VERSIONS = ["16.0", "15.0"]

    def setUp(self):
        self.machine = self.fixture.machine
        self.prefix = self.machine.prefix
        self.work = self.machine.work / "record"
        self.work.mkdir(exist_ok=True)

    def rows(self):
        table = json.loads(self.TABLE.read_text(encoding="utf-8"))
        folder = self.machine.windows(self.machine.addins)
        local = lambda text: text.replace(table["folders"][0], folder)
        for row in table["removals"]:
            yield {"case": row["case"], "files": [local(f) for f in row["files"]],
                   "options": [[n, local(d)] for n, d in row["options"]], "manager": [local(m) for m in row["manager"]],
                   "after_options": {n.upper(): local(d) for n, d in row["after_options"]},
                   "after_manager": [local(m) for m in row["after_manager"]]}

    @staticmethod
    def reg_string(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    def put(self, row):
        self.prefix.wine("reg", "delete", self.OFFICE, "/f")
        file = self.work / "record.reg"
        self.write_record(row, file)
        self.prefix.wine("reg", "import", wine.Prefix.windows_path(file), check=True)

    def write_record(self, row, file):
        """The row's record, in every Office version of VERSIONS, as a .reg file."""
        lines = ["Windows Registry Editor Version 5.00", ""]
        for version in self.VERSIONS:
            lines += [f"[{self.OFFICE}\\{version}\\Excel\\Options]"]
            lines += [f"{self.reg_string(n)}={self.reg_string(d)}" for n, d in row["options"]]
            lines += ["", f"[{self.OFFICE}\\{version}\\Excel\\Add-in Manager]"]
            lines += [f'{self.reg_string(m)}=""' for m in row["manager"]] + [""]
        file.write_bytes("\r\n".join(lines).encode("utf-16"))

    def record(self):
        """{version: (options {NAME: data}, manager [name])} as `reg export` writes them."""
        file = self.work / "after.reg"
        file.unlink(missing_ok=True)
        self.prefix.wine("reg", "export", self.OFFICE, wine.Prefix.windows_path(file), "/y", check=True)
        return self.exported(file)

    @staticmethod
    def exported(file):
        """What a `reg export` of the Office key wrote, as record() answers it."""
        records, current = {}, None
        value = re.compile(r'^"((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)"$')
        unescape = lambda text: re.sub(r"\\(.)", r"\1", text)
        for line in file.read_bytes().decode("utf-16").splitlines():
            key = re.match(r"^\[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\([^\\\]]+)\\Excel\\(Options|Add-in Manager)\]$", line)
            if line.startswith("["):
                current = key and (records.setdefault(key.group(1), ({}, [])), key.group(2))
                continue
            found = value.match(line)
            if current and found:
                (options, manager), which = current
                name, data = unescape(found.group(1)), unescape(found.group(2))
                if which == "Options":
                    options[name.upper()] = data
                else:
                    manager.append(name)
        return records

    def check(self, forget):
        for row in self.rows():
            self.put(row)
            forget(row["files"])
            self.compare(row, self.record())

    def compare(self, row, records):
        with self.subTest(row=row["case"]):
            for version in self.VERSIONS:
                options, manager = records.get(version, ({}, []))
                self.assertEqual(options, row["after_options"], version)
                self.assertEqual(sorted(m.lower() for m in manager),
                                 sorted(m.lower() for m in row["after_manager"]), version)

    def test_addin_switch_js(self):
        script = self.work / "addin-switch.js"
        shutil.copyfile(EXAMPLES / "common" / "addin-switch.js", script)

        def forget(files):
            paths = self.work / "paths.txt"
            paths.write_text("\r\n".join(files) + "\r\n", encoding="utf-8")
            done = self.prefix.wine("wscript", "//B", "//Nologo", wine.Prefix.windows_path(script), "forget",
                                    wine.Prefix.windows_path(paths), wine.Prefix.windows_path(self.work / "log.txt"))
            self.assertEqual(done.returncode, 0)
        self.check(forget)

    def test_nsis(self):
        program = self.work / "forget.exe"
        subprocess.run(["makensis", "-V2", f"-DOUT_FILE={program}", str(ROOT / "tests" / "excel-record-forget.nsi")],
                       check=True, capture_output=True, timeout=120)

        def forget(files):
            paths = self.work / "paths.txt"
            paths.write_bytes(("\r\n".join(files) + "\r\n").encode("utf-16-le"))
            done = self.prefix.wine(wine.Prefix.windows_path(program), wine.Prefix.windows_path(paths))
            self.assertEqual(done.returncode, 0)
        self.check(forget)

    def test_innosetup(self):
        # Built with the installers; every row in one run of it, which puts
        # the row's record in place, runs the piece and exports the rest.
        program = pathlib.Path(json.loads((self.fixture.installers / "installers.json").read_text())["record-forget"])
        rows, lines = list(self.rows()), []
        for number, row in enumerate(rows):
            record, paths, after = (self.work / f"{number}{name}" for name in (".reg", ".txt", ".after.reg"))
            self.write_record(row, record)
            paths.write_text("\r\n".join(row["files"]) + "\r\n", encoding="utf-8")
            lines.append("|".join(wine.Prefix.windows_path(f) for f in (record, paths, after)))
        table = self.work / "rows.txt"
        table.write_text("\r\n".join(lines) + "\r\n", encoding="utf-8")
        marker = self.work / "rows.txt.done"
        marker.unlink(missing_ok=True)
        self.prefix.wine(wine.Prefix.windows_path(program), "/VERYSILENT", "/SUPPRESSMSGBOXES",
                         f"/ROWS={wine.Prefix.windows_path(table)}", timeout=180)
        self.assertTrue(marker.exists(), "the piece did not run every row")
        for number, row in enumerate(rows):
            self.compare(row, self.exported(self.work / f"{number}.after.reg"))


RECORD_CASES = ["addin-switch-js", "nsis", "innosetup"]

IDENTITY_CASES = ["msi-needs-its-own-guids", "msi-demo-and-vendor-builds", "msi-product-code-follows-the-version",
                  "active-setup-needs-its-own-component",
                  "per-user-setups-need-their-own-identity", "setup-programs-carry-a-version-resource",
                  "a-vendor-build-of-the-demos-file-stops", "a-vendor-build-is-named-after-its-product",
                  "inno-product-file-lists", "msi-product-file-lists", "nsis-product-file-lists"]


def display_number():
    """The X display that CTest allotted this case, if it did."""
    allotted = os.environ.get("CTEST_RESOURCE_GROUP_0_DISPLAY", "")
    found = re.search(r"id:(\d+)", allotted)
    return int(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--build", type=pathlib.Path, help="build every installer into this folder")
    parser.add_argument("--bin", help="the installed bin folder")
    parser.add_argument("--iscc", default=str(EXAMPLES / "innosetup" / "node_modules" / "innosetup-compiler" / "bin"
                                              / "ISCC.exe"))
    parser.add_argument("--installers", type=pathlib.Path, help="the folder --build filled")
    parser.add_argument("--server", help="the stand-in Excel server exe")
    parser.add_argument("--server64", help="the 64-bit stand-in, as 64-bit Office (where it is built)")
    parser.add_argument("--spawn", help="the exe that runs a UTF-16 command line")
    parser.add_argument("case", nargs="?", help="ENGINE/CASE")
    options = parser.parse_args()

    if options.list:
        for engine in ENGINES:
            for case in CASES + ENGINE_CLASSES[engine].own_cases:
                print(f"{engine}/{case}")
        print("active-setup/machine-wide")
        print("active-setup/upgrade-excel-running")
        print("active-setup/upgrade-lists-one-entry")
        print("active-setup-product/install-upgrade-uninstall")
        print("product/install-upgrade-uninstall")
        print("product/all-or-nothing")
        print("product/xll-pair-across-a-bitness-change")
        print("nsis-product/install-upgrade-uninstall")
        print("nsis-product/all-or-nothing")
        print("nsis-product/data-files")
        print("msi-product/install-upgrade-uninstall")
        print("msi-product/all-or-nothing")
        print("msi-product/release-earlier")
        for case in IDENTITY_CASES:
            print(f"identity/{case}")
        for case in RECORD_CASES:
            print(f"record/{case}")
        return
    if options.build:
        if not pathlib.Path(options.iscc).is_file():
            sys.exit(f"no Inno Setup compiler at {options.iscc}: run scripts/install-deps.sh windows")
        build(options.build.resolve(), pathlib.Path(options.bin).resolve(), pathlib.Path(options.iscc).resolve())
        return

    engine_name, _, case = options.case.partition("/")
    if engine_name == "identity":
        # Built on Linux: no prefix, no display.
        built = json.loads((options.installers / "installers.json").read_text(encoding="utf-8"))
        fixture = types.SimpleNamespace(bin=pathlib.Path(built["bin"]), iscc=pathlib.Path(built["iscc"]))
        runner.main(runner.suite(fixture, Identity, names=["test_" + case.replace("-", "_")]))
    installers = json.loads((options.installers / "installers.json").read_text(encoding="utf-8"))
    prefix = wine.Prefix(options.server)

    def tests_in(prefix):
        machine = Machine(prefix, wine.Prefix.windows_path(options.spawn))
        if engine_name == "record":
            return runner.suite(types.SimpleNamespace(machine=machine, installers=options.installers), Record,
                                names=["test_" + case.replace("-", "_")])
        if engine_name == "product" and case.startswith("xll-pair-"):
            fixture = types.SimpleNamespace(machine=machine, setups=installers["xll-pair"], server64=options.server64)
            return runner.suite(fixture, XllPair, names=["test_" + case[len("xll-pair-"):].replace("-", "_")])
        if engine_name in ("active-setup", "product", "nsis-product", "msi-product",
                           "active-setup-product"):
            fixture = types.SimpleNamespace(machine=machine, setups=installers[engine_name])
            return runner.suite(fixture, {"active-setup": ActiveSetup, "product": Product,
                                          "active-setup-product": ActiveSetupProduct,
                                          "nsis-product": NsisProduct, "msi-product": MsiProduct}[engine_name],
                                names=["test_" + case.replace("-", "_")])
        engine = ENGINE_CLASSES[engine_name](machine)
        fixture = types.SimpleNamespace(machine=machine, engine=engine, installers=installers)
        return runner.suite(fixture, Recipe, names=["test_" + case.replace("-", "_")])

    # Setup programs need a display under Wine even when silent, and one for
    # the prefix's whole life: Wine's desktop process, once started without
    # one, fails their windows later.
    with kit.Display(display_number()) as display:
        prefix.env["DISPLAY"] = display.name
        wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
