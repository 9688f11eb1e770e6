"""Runs a vendor's installer against the stand-in Excel under Wine, with no
Windows and no Excel at hand: a throwaway Wine prefix, the stand-in Excel
COM server registered in it as Excel.Application, the installer run in it
silently, and then what Excel would have kept.

    python3 -m scripts.try_installer --installer my-setup.exe --args "/S"     (from the source root)
                                     [--excel-running] [--world world.json]
                                     [--then "COMMAND"] [--standin excel_standin.exe]

--installer   the setup program (.exe), or a Windows Installer package
              (.msi, run as `msiexec /i PACKAGE ARGS`)
--args        its command line after the program, as cmd.exe reads it
--then        a Windows command line to run after the installer, in the
              same prefix (an uninstaller, a second installer); repeatable
--excel-running  an Excel is running for the user before the installer
              starts (it is closed, and so writes its add-ins, at the end);
              it holds its switched-on add-ins' files open as Excel does,
              unless the world says otherwise ("holds_files": false)
--world       the stand-in's world (README: "A world is a JSON file"); the
              default lists the add-in files of the user's add-ins folder
--standin     the stand-in exe; by default build/windows/standin's, built
              first when it is missing

It prints each command's exit status (the full Windows status), the
stand-in's journal (one line per call that reached Excel), the add-ins' states
and the values under HKCU\\Software\\Microsoft\\Office\\16.0\\Excel that Excel
would keep, and exits 1 when a command ended non-zero (2 when the run itself
could not be set up).
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

from testing import wine

ROOT = pathlib.Path(__file__).resolve().parent.parent

EXCEL_KEY = "HKCU\\Software\\Microsoft\\Office\\16.0\\Excel"
DEFAULT_WORLD = '{"user_addins_folder": true}'


def holding(world_text):
    """The world with Excel holding its switched-on add-ins' files open, as
    a real Excel that its user has open does, where the world does not say."""
    try:
        world = json.loads(world_text)
    except ValueError:
        return world_text  # the stand-in reports what is wrong with it
    if isinstance(world, dict):
        world.setdefault("holds_files", True)
    return json.dumps(world, ensure_ascii=False)


def standin(given):
    """The stand-in exe: the one given, or the Windows build's, built first."""
    if given:
        return pathlib.Path(given).resolve()
    exe = ROOT / "build" / "windows" / "standin" / "excel_standin.exe"
    if not exe.is_file():
        print("Building the stand-in Excel (cmake --preset windows) ...", file=sys.stderr, flush=True)
        subprocess.run(["cmake", "--preset", "windows"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "windows", "--target", "excel_standin"], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
    return exe


class Display:
    """An X server for the run: setup programs need a display under Wine even
    when silent, for the prefix's whole life."""

    def __init__(self, number=None):
        self.process = None
        self.number = number
        self.name = None if number is not None else os.environ.get("DISPLAY")

    def __enter__(self):
        if self.name:
            return self
        # The display asked for first; others on the machine (another
        # checkout's tests) may hold it.
        for number in ([self.number] if self.number is not None else []) + list(range(200, 300)):
            if pathlib.Path(f"/tmp/.X{number}-lock").exists():
                continue
            process = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                self.process = process
                self.name = f":{number}"
                return self
        raise RuntimeError("no free X display for Xvfb")

    def __exit__(self, *_):
        if self.process:
            self.process.terminate()
            self.process.wait()


def run_command(prefix, command, timeout=600):
    """Runs a Windows command line from a batch file that waits for it and
    writes its whole status (a Unix exit status has only its low 8 bits)."""
    work = prefix.root / "try"
    work.mkdir(exist_ok=True)
    status = work / "status"
    status.unlink(missing_ok=True)
    script = work / "run.cmd"
    script.write_bytes(f"@{command}\r\n@> {wine.Prefix.windows_path(status)} echo %ERRORLEVEL%\r\n".encode("utf-8"))
    with tempfile.TemporaryFile() as out:
        subprocess.run(["wine", "cmd", "/c", wine.Prefix.windows_path(script)], env=prefix.env, stdout=out,
                       stderr=out, timeout=timeout)
        out.seek(0)
        printed = out.read().decode(errors="replace")
    if not status.exists():
        raise RuntimeError(f"no status from {command}: {printed}")
    return int(status.read_text().strip())


def registry_values(prefix, key):
    """The values of one key as {name: data}, None when there is no key."""
    done = prefix.wine("reg", "query", key)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.decode(errors="replace").splitlines():
        if not line.startswith("    "):
            continue
        parts = line.strip().split(None, 2)
        if len(parts) >= 2:
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def excel_state(prefix):
    """What Excel keeps of its add-ins: {subkey: {name: data}}."""
    return {name: registry_values(prefix, f"{EXCEL_KEY}\\{name}") for name in ("Options", "Add-in Manager")}


def report(prefix, statuses):
    for command, status in statuses:
        print(f"[exit status {status}] {command}")
    journal = prefix.world_dir / "journal"
    print("\nJournal (each call that reached Excel):")
    print(journal.read_text(encoding="utf-8").rstrip() if journal.exists() else "(nothing reached Excel)")
    print("\nAdd-ins (title: switched on):")
    state = prefix.world_dir / "state.json"
    if state.exists():
        for addin in json.loads(state.read_text(encoding="utf-8")).get("addins", []):
            print(f"  {addin['title']}: {str(addin['installed']).lower()}")
    else:
        print("  (Excel never ran)")
    print(f"\nWhat Excel keeps ({EXCEL_KEY}):")
    for name, values in excel_state(prefix).items():
        if values is None:
            print(f"  {name}: (no key)")
            continue
        print(f"  {name}:")
        for value, data in values.items():
            print(f"    {value} = {data}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--installer", required=True, help="the setup program (.exe) or package (.msi)")
    parser.add_argument("--args", default="", help="its command line after the program")
    parser.add_argument("--then", action="append", default=[], help="a command line to run afterwards")
    parser.add_argument("--excel-running", action="store_true", help="an Excel runs before the installer starts")
    parser.add_argument("--world", help="the stand-in's world file (JSON)")
    parser.add_argument("--standin", help="the stand-in exe (default: build/windows/standin's)")
    options = parser.parse_args()

    installer = pathlib.Path(options.installer).resolve()
    if not installer.is_file():
        print(f"no installer at {installer}", file=sys.stderr)
        return 2
    world = pathlib.Path(options.world).read_text(encoding="utf-8") if options.world else DEFAULT_WORLD
    if options.excel_running:
        world = holding(world)
    try:
        server = standin(options.standin)
    except subprocess.CalledProcessError as failure:
        print(f"cannot build the stand-in Excel: {failure}", file=sys.stderr)
        return 2
    if installer.suffix.lower() == ".msi":
        command = f'msiexec /i "{wine.Prefix.windows_path(installer)}" {options.args}'
    else:
        command = f'"{wine.Prefix.windows_path(installer)}" {options.args}'

    prefix = wine.Prefix(server)
    running = None
    statuses = []
    with Display() as display:
        prefix.env["DISPLAY"] = display.name
        try:
            print("Booting a Wine prefix with the stand-in Excel registered ...", file=sys.stderr, flush=True)
            prefix.boot()
            prefix.reset_world(world)
            if options.excel_running:
                running = prefix.start_running()
            for line in [command, *options.then]:
                try:
                    statuses.append((line, run_command(prefix, line)))
                except subprocess.TimeoutExpired:
                    print(f"{line} did not end within 10 minutes: does it wait for a click? Give its silent"
                          " switches in --args", file=sys.stderr)
                    statuses.append((line, "none (stopped)"))
                    break
            # Excel writes its add-ins as it closes: closed as its user
            # closes it, and ended if it will not.
            prefix.close_running()
            prefix.kill_servers()
            if running is not None:
                running.wait(timeout=30)
            report(prefix, statuses)
        finally:
            prefix.close()
    return 0 if all(status == 0 for _, status in statuses) else 1


if __name__ == "__main__":
    sys.exit(main())
