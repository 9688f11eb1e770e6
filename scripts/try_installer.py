"""Runs a vendor's installer against the stand-in Excel under Wine, with no
Windows and no Excel at hand: a throwaway Wine prefix, the stand-in Excel
COM server registered in it as Excel.Application, the installer run in it
silently, and then what Excel would have kept.

    python3 -m scripts.try_installer --installer my-setup.exe --args "/S"     (from the source root)
                                     [--excel-running] [--second-excel workbook|none]
                                     [--world world.json] [--timeout SECONDS]
                                     [--then "COMMAND"] [--standin excel_standin.exe]

--installer   the setup program (.exe), a Windows Installer package (.msi,
              run as `msiexec /i PACKAGE ARGS`), or a batch file (.cmd,
              .bat, as a deployment tool's wrapper; run as `cmd /c`)
--args        its command line after the program, as cmd.exe reads it
--then        a Windows command line to run after the installer, in the
              same prefix (an uninstaller, a second installer); repeatable
--excel-running  an Excel is running for the user before the installer
              starts (it is closed, and so writes its add-ins, at the end);
              it holds its switched-on add-ins' files open as Excel does,
              unless the world says otherwise ("holds_files": false)
--second-excel  a second Excel of the user runs beside the first (with
              --excel-running), with a saved workbook open ("workbook"), by
              which a tool reaches it, or none ("none"), which nothing can
              reach; each writes its own add-ins as it closes, the second
              after the first
--world       the stand-in's world (docs/testing.md: "A world is a JSON file"); the
              default lists the add-in files of the user's add-ins folder
--standin     the stand-in exe; by default build/windows/standin's, built
              first when it is missing
--timeout     how long each command may run before it is reported as hung
              and ended (default 600 seconds)

Each run has an X display of its own (Xvfb), whatever DISPLAY says, so that
runs side by side never share one.

For each command (the installer, each --then, and the logon that runs an
Active Setup component's StubPath where a command registered one, as Windows
does: where the user's own record, HKCU\\...\\Active Setup\\Installed
Components\\<id>, is missing or names an older Version, which the logon then
writes) it prints
the exit status (the full Windows status) and the command's own output, the
files it added, changed or removed under the user's profile and Program
Files (and those it wrote again as they were), the Uninstall entries and
Active Setup components it added, changed or removed, the lines it wrote to
setup logs in the user's TEMP folder, and what Excel saw (the stand-in's
journal, one line per call that reached it).
Then the add-ins' states, the values under
HKCU\\Software\\Microsoft\\Office\\16.0\\Excel that Excel would keep, and one
line per invariant, "INVARIANT ok: ..." or "INVARIANT BROKEN: ...":

  after a failed command (or a hung one), nothing it added is left, it
  changed or removed none of the files and entries there were, and Excel
  lists nothing new switched on and nothing switched off;
  after an uninstall that succeeded (a command that removed what an earlier
  one added, or any command that an Uninstall entry names, even where it
  removed nothing), nothing of the product is left, none of the add-in
  files it added or wrote over, and Excel has it off; a file that Windows
  is to delete at the next restart (MoveFileEx's delayed delete, as a
  machine-wide uninstall leaves a held file) counts as gone;
  after an install that succeeded, every add-in file it added or changed is
  switched on in Excel by its full path, and exists;
  after an install that succeeded and wrote an Uninstall entry (added or
  changed it: an upgrade), it added or changed an add-in file that Excel has
  on; one that could not replace the file Excel held is a broken upgrade;
  after an upgrade that succeeded (it changed the Uninstall entry that an
  earlier command wrote, or removed it and wrote its own), Excel has none of
  the earlier version's add-in files on that it did not write again (even
  as they were): a file that this version renamed or no longer ships, left
  on. A product of several files (add-in files, an .xll of each bitness,
  data files) is held to each of these for every file.

Exit status: 0 all commands ended 0 and every invariant holds; 1 a command
ended non-zero, with every invariant holding (a careful failure); 3 an
invariant is broken; 2 the run itself could not be set up. Paths are
written as Windows writes them.
"""

import argparse
import hashlib
import json
import pathlib
import re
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


def with_second_excel(world_text, workbook):
    """The world with a second Excel of the user beside the first, with a
    saved workbook open or none, unless the world gives its others itself."""
    try:
        world = json.loads(world_text)
    except ValueError:
        return world_text
    if isinstance(world, dict):
        world.setdefault("others", [{"workbooks": ["Book2.xlsx"]} if workbook else {}])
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
        self.name = None

    def __enter__(self):
        # A display of the run's own, never the caller's DISPLAY: two runs
        # side by side on one display see each other's windows.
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


def run_captured(prefix, command, timeout=600):
    """Runs a Windows command line from a batch file that waits for it and
    writes its whole status (a Unix exit status has only its low 8 bits);
    answers the status and what the command printed."""
    work = prefix.root / "try"
    work.mkdir(exist_ok=True)
    status = work / "status"
    status.unlink(missing_ok=True)
    script = work / "run.cmd"
    script.write_bytes(f"@{command}\r\n@> {wine.Prefix.windows_path(status)} echo %ERRORLEVEL%\r\n".encode("utf-8"))
    with tempfile.TemporaryFile() as out:
        try:
            subprocess.run(["wine", "cmd", "/c", wine.Prefix.windows_path(script)], env=prefix.env, stdout=out,
                           stderr=out, timeout=timeout)
        except subprocess.TimeoutExpired as hung:
            # Ended with every program of the prefix: the command and what
            # it started (a dialog nobody answers) would outlive the run.
            subprocess.run(["wineserver", "-k"], env=prefix.env, capture_output=True, timeout=60)
            out.seek(0)
            hung.output = out.read().decode(errors="replace")
            raise hung
        out.seek(0)
        printed = out.read().decode(errors="replace")
    if not status.exists():
        raise RuntimeError(f"no status from {command}: {printed}")
    return int(status.read_text().strip()), printed


def run_command(prefix, command, timeout=600):
    return run_captured(prefix, command, timeout)[0]


# A value as `reg query` lists it: name, type and data four spaces apart
# (a name may hold spaces itself, a file's path among them).
VALUE_LINE = re.compile(r"^    (.*?)    (REG_[A-Z_]+)(?:    (.*))?$")


def value_of(line):
    """(name, data) of a value line, None for another line."""
    found = VALUE_LINE.match(line.rstrip("\r"))
    return (found.group(1), found.group(3) or "") if found else None


def registry_values(prefix, key):
    """The values of one key as {name: data}, None when there is no key."""
    done = prefix.wine("reg", "query", key)
    if done.returncode != 0:
        return None
    return dict(filter(None, map(value_of, done.stdout.decode(errors="replace").splitlines())))


def registry_tree(prefix, key, *options):
    """Every key under `key` with its values: {key: {name: data}}."""
    done = prefix.wine("reg", "query", key, "/s", *options)
    tree, current = {}, None
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith("HKEY_"):
            current = line.strip()
            tree[current] = {}
        elif current is not None and value_of(line):
            name, data = value_of(line)
            tree[current][name] = data
    return tree


USER_ACTIVE_SETUP = "HKCU\\Software\\Microsoft\\Active Setup\\Installed Components"


def version_tuple(text):
    """An Active Setup Version ("1,0,2", "1.0.2") as numbers to compare."""
    return tuple(int(part) for part in re.findall(r"\d+", text or ""))


def user_record(component):
    """The key of the user's own record of a machine component, which
    Windows' Active Setup writes once it has run the StubPath for them."""
    return f"{USER_ACTIVE_SETUP}\\{component.rsplit(chr(92), 1)[-1]}"


def stub_due(prefix, component, values):
    """Whether the user's logon runs the component's StubPath, as Windows
    decides it: never run for this user, or run for an older Version."""
    mine = registry_values(prefix, user_record(component))
    return mine is None or version_tuple(mine.get("Version")) < version_tuple(values.get("Version"))


def record_stub_run(prefix, component, values):
    """The user's record of the component, as Windows writes it at the logon."""
    prefix.wine("reg", "add", user_record(component), "/v", "Version", "/d", values.get("Version", ""), "/f")


def excel_state(prefix):
    """What Excel keeps of its add-ins: {subkey: {name: data}}."""
    return {name: registry_values(prefix, f"{EXCEL_KEY}\\{name}") for name in ("Options", "Add-in Manager")}


# --- what a command changed ------------------------------------------------------

UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
ACTIVE_SETUP = "HKLM\\SOFTWARE\\Microsoft\\Active Setup\\Installed Components"
ADDIN_EXTENSIONS = (".xlam", ".xla", ".xll")


class Machine:
    """The places of the prefix that an installer changes, as Windows names
    them."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.drive_c = pathlib.Path(prefix.env["WINEPREFIX"]) / "drive_c"
        self.profile = next((p for p in (self.drive_c / "users").iterdir()
                             if p.is_dir() and p.name not in ("Public", "Default")), None)
        self.temp = self.unix(self.expand("%TEMP%"))

    def expand(self, text):
        return self.prefix.wine("cmd", "/c", f"echo {text}", check=True).stdout.decode().strip()

    def unix(self, windows_path):
        if windows_path[:3].upper() != "C:\\":
            return None
        return self.drive_c.joinpath(*windows_path[3:].split("\\"))

    def windows(self, path):
        return "C:\\" + str(pathlib.Path(path).relative_to(self.drive_c)).replace("/", "\\")

    def roots(self):
        roots = [self.drive_c / "Program Files", self.drive_c / "Program Files (x86)"]
        return roots + ([self.profile] if self.profile else [])

    def files(self, stamps=None):
        """{Windows path: digest} of the files under the profile and Program
        Files, the TEMP folder left out (setup programs unpack there);
        `stamps`, where given, takes each one's (inode, change time): a file
        written again with the bytes it had shows there, not in its digest."""
        found = {}
        for root in self.roots():
            for path in root.rglob("*") if root.exists() else []:
                if self.temp and (path == self.temp or self.temp in path.parents):
                    continue
                if path.is_file() and not path.is_symlink():
                    name = self.windows(path)
                    found[name] = hashlib.sha256(path.read_bytes()).hexdigest()
                    if stamps is not None:
                        status = path.stat()
                        stamps[name] = (status.st_ino, status.st_ctime_ns)
        return found

    def logs(self):
        """{Windows path: lines} of the setup logs in the user's TEMP folder."""
        logs = {}
        for path in self.temp.glob("*.log") if self.temp and self.temp.exists() else []:
            logs[self.windows(path)] = path.read_text(encoding="utf-8", errors="replace").splitlines()
        return logs

    def registry(self):
        """The Uninstall entries (the user's and the machine's, both views)
        and the Active Setup components."""
        entries = {}
        for root, options in (("HKCU", ()), ("HKLM", ("/reg:32",)), ("HKLM", ("/reg:64",))):
            entries.update(registry_tree(self.prefix, f"{root}\\{UNINSTALL}", *options))
        components = registry_tree(self.prefix, ACTIVE_SETUP, "/reg:64")
        return {"Uninstall entries": without_parents(entries), "Active Setup components": without_parents(components)}

    def excel(self):
        """The add-ins as the last Excel of the run listed them."""
        state = self.prefix.world_dir / "state.json"
        return json.loads(state.read_text(encoding="utf-8")).get("addins", []) if state.exists() else []

    def journal(self):
        journal = self.prefix.world_dir / "journal"
        lines = journal.read_text(encoding="utf-8").splitlines() if journal.exists() else []
        # The journal escapes a backslash; Windows writes one.
        return [line.replace("\\\\", "\\") for line in lines]

    def pending_deletes(self):
        """The files that Windows deletes at the next restart (MoveFileEx with
        MOVEFILE_DELAY_UNTIL_REBOOT and no new name), lower case."""
        done = self.prefix.wine("reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                "/v", "PendingFileRenameOperations")
        text = done.stdout.decode(errors="replace") if done.returncode == 0 else ""
        found = re.search(r"PendingFileRenameOperations\s+REG_MULTI_SZ\s+(.*)", text)
        parts = found.group(1).split("\\0") if found else []
        # Pairs of (file, new name); an empty new name deletes.
        return {parts[i].removeprefix("\\??\\").lower() for i in range(0, len(parts) - 1, 2)
                if parts[i] and not parts[i + 1]}

    def uninstall_commands(self):
        """The commands that the Uninstall entries name, lower case."""
        commands = set()
        for values in self.registry()["Uninstall entries"].values():
            for name in ("UninstallString", "QuietUninstallString"):
                if values.get(name):
                    commands.add(values[name].strip().lower())
        return commands

    def snapshot(self):
        stamps = {}
        return {"files": self.files(stamps), "stamps": stamps, "logs": self.logs(), "registry": self.registry(),
                "excel": self.excel(), "journal": self.journal(), "pending": self.pending_deletes(),
                "complaint": self.complaint()}

    def complaint(self):
        """What the stand-in said of its world as it refused to start."""
        file = self.prefix.world_dir / "complaint"
        return file.read_text(encoding="utf-8", errors="replace").strip() if file.exists() else ""


def without_parents(tree):
    """The keys of a tree that are not only a parent of others."""
    return {key: values for key, values in tree.items()
            if values or not any(other.startswith(key + "\\") for other in tree)}


def changes(before, after):
    """(added, changed, removed) between two {name: value} maps."""
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(name for name in set(before) & set(after) if before[name] != after[name])
    return added, changed, removed


def switched_on(addins):
    return {(addin.get("file") or addin["title"]).lower() for addin in addins if addin["installed"]}


class Step:
    """One command and what it changed."""

    def __init__(self, label, command, status, printed, before, after):
        self.label, self.command, self.status, self.printed = label, command, status, printed
        self.user_record = []
        self.before, self.after = before, after
        self.files = changes(before["files"], after["files"])
        # Written again as they were: no change, but the command's own.
        self.rewritten = sorted(name for name, digest in after["files"].items() if before["files"].get(name) == digest
                                and before["stamps"][name] != after["stamps"][name])
        self.registry = {kind: changes(before["registry"][kind], after["registry"][kind])
                         for kind in before["registry"]}
        self.new_lines = {path: lines[len(before["logs"].get(path, [])):] for path, lines in after["logs"].items()}
        self.seen = after["journal"][len(before["journal"]):]
        self.kind = "uninstall" if self.removes() else "install"
        self.expanded = command  # with the user's environment variables expanded
        # For a logon: the add-in files the component's install added.
        self.components_before_logon = []

    def removes(self):
        """A command that removed files or entries and added none is an uninstall."""
        added = self.files[0] or self.registry["Uninstall entries"][0]
        removed = self.files[2] or self.registry["Uninstall entries"][2]
        return bool(removed) and not added

    def components(self):
        """The Active Setup components it added or changed: {key: values}."""
        added, changed, _ = self.registry["Active Setup components"]
        return {key: self.after["registry"]["Active Setup components"][key] for key in added + changed}

    def print(self):
        print(f"\n== {self.label}: {self.command}")
        print(f"[exit status {self.status}] {self.command}")
        section("its output", self.printed.splitlines())
        for word, names in zip(("added", "changed", "removed"), self.files):
            section(f"files {word}", names)
        section("files written again as they were", self.rewritten)
        for kind, (added, changed, removed) in self.registry.items():
            for word, names in zip(("added", "changed", "removed"), (added, changed, removed)):
                section(f"{kind} {word}", names)
        section("setup log lines it wrote",
                [f"{path}: {line}" for path, lines in self.new_lines.items() for line in lines
                 if path.lower().endswith("setup.log")]
                + [f"{path}: ({len(lines)} lines)" for path, lines in self.new_lines.items()
                   if lines and not path.lower().endswith("setup.log")])
        section("what Excel saw", self.seen or ["(nothing reached Excel)"])
        section("the user's Active Setup record, as Windows writes it at the logon", self.user_record)
        if self.after["complaint"]:
            section("the stand-in would not start, its world is wrong", [self.after["complaint"]])


def section(title, lines):
    if not lines:
        return
    print(f"{title}:")
    for line in lines:
        print(f"  {line}")


# --- the invariants ----------------------------------------------------------------

def kept_for_removal(registry):
    """The files that the remaining Active Setup components' StubPaths name,
    and those beside the programs they run: a machine uninstall keeps them
    for each user's removal at logon."""
    kept = set()
    for values in registry["Active Setup components"].values():
        for path in re.findall(r'"([A-Za-z]:\\[^"]+)"', values.get("StubPath", "")):
            kept.add(path.lower())
            if path.lower().endswith((".js", ".exe", ".cmd", ".vbs")):
                kept.add(path.lower().rsplit("\\", 1)[0] + "\\")
    return kept


def is_kept(path, kept):
    path = path.lower()
    return path in kept or path.rsplit("\\", 1)[0] + "\\" in kept


def invariants(steps):
    """(holds, text) for each invariant that each step is held to."""
    results = []
    product_files, product_entries, product_on = set(), set(), set()
    # For each product's Uninstall entry, the add-in files that its last
    # install wrote, by which an upgrade of it is judged.
    entry_addins = {}
    for step in steps:
        added_files, changed_files, _ = step.files
        added_entries = step.registry["Uninstall entries"][0]
        now_files = step.after["files"]
        now_on = switched_on(step.after["excel"])
        newly_on = now_on - switched_on(step.before["excel"])
        if step.status != 0:
            left = [f for f in added_files if f in now_files] + added_entries
            results.append((not left, f"{step.label} failed, and nothing it added is left"
                            + (f": left {', '.join(left)}" if left else "")))
            # What was there before stays as it was: a failure that took the
            # earlier version away, or damaged it, is no careful one. Its
            # logs are its own to write.
            _, changed_entries, removed_entries = step.registry["Uninstall entries"]
            touched = [f"changed {f}" for f in changed_files if not f.lower().endswith(".log")]
            touched += [f"removed {f}" for f in step.files[2] if not f.lower().endswith(".log")]
            touched += [f"changed {e}" for e in changed_entries] + [f"removed {e}" for e in removed_entries]
            results.append((not touched, f"{step.label} failed, and it changed and removed nothing that was there"
                            + (f": {', '.join(touched)}" if touched else "")))
            results.append((not newly_on, f"{step.label} failed, and Excel lists nothing new switched on"
                            + (f": {', '.join(sorted(newly_on))} switched on" if newly_on else "")))
            newly_off = switched_on(step.before["excel"]) - now_on
            results.append((not newly_off, f"{step.label} failed, and Excel has switched nothing off"
                            + (f": {', '.join(sorted(newly_off))} switched off" if newly_off else "")))
            continue
        if step.kind == "uninstall":
            # The program that ran in place cannot remove itself. An add-in
            # file is left only where a removal still to come names it: each
            # user's Excel is switched off by the file's path, which needs no
            # file.
            own = step.expanded.lower()
            kept = kept_for_removal(step.after["registry"])
            pending = step.after["pending"]
            left = sorted(f for f in product_files if f in now_files and f.lower() not in pending and (
                f.lower() not in kept if f.lower().endswith(ADDIN_EXTENSIONS)
                else f.lower() not in own and not is_kept(f, kept)))
            left += sorted(e for e in product_entries if e in step.after["registry"]["Uninstall entries"])
            results.append((not left, f"{step.label} uninstalled, and nothing of the product is left"
                            + (f": left {', '.join(left)}" if left else "")))
        if step.kind in ("uninstall", "removal logon") and not step.components():
            still_on = sorted(product_on & now_on)
            results.append((not still_on, f"{step.label} uninstalled, and Excel has it off"
                            + (f": {', '.join(still_on)} still on" if still_on else "")))
        if step.kind in ("install", "logon") and not step.components():
            addins = [f for f in added_files + changed_files if f.lower().endswith(ADDIN_EXTENSIONS)]
            if step.kind == "logon":
                addins += [f for f in step.components_before_logon if f.lower().endswith(ADDIN_EXTENSIONS)]
            for addin in addins:
                on = addin.lower() in now_on and addin in now_files
                results.append((on, f"{step.label} installed, and Excel has {addin} on by its full path, which exists"))
            # An entry that says a new version is installed, over an add-in
            # file that stayed as it was (one that Excel held open, say):
            # the upgrade that reports success for a file it did not replace.
            _, changed_entries, removed_entries = step.registry["Uninstall entries"]
            entries = added_entries + changed_entries
            if step.kind == "install" and entries:
                on = [addin for addin in addins if addin.lower() in now_on and addin in now_files]
                results.append((bool(on), f"{step.label} wrote the Uninstall entry {', '.join(entries)}, and added or"
                                " changed an add-in file that Excel has on"
                                + ("" if on else ": none, a broken upgrade (the earlier add-in file is still in place)")))
                # An upgrade (of the product whose entry it changed, or
                # replaced with one of its own) takes the earlier version's
                # place: an earlier add-in file that it did not write again,
                # a renamed one or one it no longer ships, must not stay on.
                # One that it wrote again, even as it was, is its own.
                written = set(addins) | {f for f in step.rewritten if f.lower().endswith(ADDIN_EXTENSIONS)}
                upgraded = [e for e in changed_entries + removed_entries if e in entry_addins]
                earlier = set().union(*(entry_addins[e] for e in upgraded))
                if upgraded and written:
                    left_on = sorted(f for f in earlier - written if f.lower() in now_on)
                    results.append((not left_on, f"{step.label} upgraded, and Excel has no earlier add-in file on that"
                                    " it left as it was"
                                    + (f": {', '.join(left_on)} still on, renamed or no longer shipped by this version"
                                       if left_on else "")))
                # The next upgrade is judged against this version's files.
                for entry in entries:
                    entry_addins[entry] = written
        # The product's files: those it added, and the add-in files it wrote
        # over, which are its own from then on.
        product_files |= set(added_files) | {f for f in changed_files if f.lower().endswith(ADDIN_EXTENSIONS)}
        product_entries |= set(added_entries)
        product_on |= newly_on
    return results


def report(prefix, steps):
    for step in steps:
        step.print()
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
    results = invariants(steps)
    print("\nInvariants:")
    for holds, text in results:
        print(f"INVARIANT {'ok' if holds else 'BROKEN'}: {text}")
    if not results:
        print("  (none applied)")
    return all(holds for holds, _ in results)


def run_steps(prefix, commands, timeout=600, switches_given=True):
    """Runs each command, and after one that registered an Active Setup
    component, its StubPath as the user's next logon does. A command that
    does not end within `timeout` seconds is ended, reported as hung, and
    the run goes no further."""
    machine = Machine(prefix)
    steps = []
    queue = [(f"[{i + 1}]", line, None, [], None) for i, line in enumerate(commands)]
    while queue:
        label, line, kind, installed, component = queue.pop(0)
        before = machine.snapshot()
        expanded = re.sub(r"%[A-Za-z_][A-Za-z0-9_()]*%", lambda name: machine.expand(name.group(0)), line)
        uninstaller = expanded.strip().lower() in machine.uninstall_commands()
        try:
            status, printed = run_captured(prefix, line, timeout)
        except subprocess.TimeoutExpired as hung:
            hint = "" if switches_given or label != "[1]" else ": does it wait for a click? Give its silent switches in --args"
            print(f"HUNG: {line} did not end within {timeout:g} seconds, and was ended{hint}", file=sys.stderr)
            steps.append(Step(label, line, "hung (ended)", hung.output or "", before, machine.snapshot()))
            break
        if component:
            record_stub_run(prefix, *component)
        step = Step(label, line, status, printed, before, machine.snapshot())
        if component:
            # Read back, as the next logon will find it.
            mine = registry_values(prefix, user_record(component[0]))
            step.user_record = [f"{user_record(component[0])}: Version {mine.get('Version', '')}"] if mine else []
        # What an Uninstall entry names is an uninstall, whatever it did.
        step.kind = kind or ("uninstall" if uninstaller else step.kind)
        step.expanded = expanded
        step.components_before_logon = installed
        steps.append(step)
        if step.status == 0:
            # An install's component switches its add-in on at logon; an
            # uninstall's is the removal.
            logon = "removal logon" if step.kind == "uninstall" else "logon"
            files = [f for f in step.files[0] + step.files[1]]
            queue = [(f"{label} {logon}", values["StubPath"], logon, files, (key, values))
                     for key, values in step.components().items()
                     if values.get("StubPath") and stub_due(prefix, key, values)] + queue
    return steps


EXAMPLE = r'''example, from the source root: an NSIS installer, with Excel open, then its uninstaller

  python3 -m scripts.try_installer --installer demo-addin-setup.exe --args /S --excel-running \
      --then '"%LOCALAPPDATA%\Programs\Demo Add-in\uninstall.exe" /S _?=%LOCALAPPDATA%\Programs\Demo Add-in'

exit status:
  0  every command ended 0 and every invariant holds
  1  a command ended non-zero or hung, with every invariant holding (a careful failure)
  2  the run itself could not be set up
  3  an invariant is broken (each is printed as INVARIANT BROKEN: ...)
'''


def main():
    parser = argparse.ArgumentParser(prog="python3 -m scripts.try_installer", description=__doc__.split("\n\n")[0],
                                     epilog=EXAMPLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--installer", required=True,
                        help="the setup program (.exe), package (.msi) or batch file (.cmd, .bat)")
    parser.add_argument("--args", default="", help="its command line after the program, as cmd.exe reads it")
    parser.add_argument("--then", action="append", default=[], metavar="COMMAND",
                        help="a Windows command line to run afterwards in the same prefix (an uninstaller, a second"
                             " installer); give it again for each further command, run in order")
    parser.add_argument("--excel-running", action="store_true", help="an Excel runs before the installer starts")
    parser.add_argument("--second-excel", choices=("workbook", "none"),
                        help="a second Excel runs beside the first, with a saved workbook open or none")
    parser.add_argument("--world", help="the stand-in's world file (JSON)")
    parser.add_argument("--standin", help="the stand-in exe (default: build/windows/standin's)")
    parser.add_argument("--timeout", type=float, default=600, metavar="SECONDS",
                        help="how long each command may run before it is reported as hung and ended (default 600)")
    options = parser.parse_args()

    installer = pathlib.Path(options.installer).resolve()
    if not installer.is_file():
        print(f"no installer at {installer}", file=sys.stderr)
        return 2
    world = pathlib.Path(options.world).read_text(encoding="utf-8") if options.world else DEFAULT_WORLD
    if options.second_excel and not options.excel_running:
        print("--second-excel runs beside the first: give --excel-running too", file=sys.stderr)
        return 2
    if options.excel_running:
        world = holding(world)
    if options.second_excel:
        world = with_second_excel(world, options.second_excel == "workbook")
    try:
        server = standin(options.standin)
    except subprocess.CalledProcessError as failure:
        print(f"cannot build the stand-in Excel: {failure}", file=sys.stderr)
        return 2
    if installer.suffix.lower() == ".msi":
        command = f'msiexec /i "{wine.Prefix.windows_path(installer)}" {options.args}'
    elif installer.suffix.lower() in (".cmd", ".bat"):
        # Named alone in the kit's own batch file, a batch file would take
        # its place and never come back to write the status.
        command = f'cmd /c ""{wine.Prefix.windows_path(installer)}" {options.args}"'
    else:
        command = f'"{wine.Prefix.windows_path(installer)}" {options.args}'

    prefix = wine.Prefix(server)
    running = None
    with Display() as display:
        prefix.env["DISPLAY"] = display.name
        try:
            print("Booting a Wine prefix with the stand-in Excel registered ...", file=sys.stderr, flush=True)
            prefix.boot()
            prefix.reset_world(world)
            if options.excel_running:
                running = prefix.start_running()
            second = prefix.start_running(instance=2) if options.second_excel else None
            steps = run_steps(prefix, [command, *options.then], options.timeout, bool(options.args.strip()))
            # Excel writes its add-ins as it closes: closed as its user
            # closes it, and ended if it will not; a second one after the
            # first, so that its list is the one kept. After a hang every
            # program of the prefix was ended already.
            if not any(isinstance(step.status, str) for step in steps):
                if second is not None:
                    prefix.close_instance(1, running)
                prefix.close_running()
            prefix.kill_servers()
            for process in (running, second):
                if process is not None:
                    process.wait(timeout=30)
            kept = report(prefix, steps)
        finally:
            prefix.close()
    if not kept:
        return 3
    return 0 if all(step.status == 0 for step in steps) else 1


if __name__ == "__main__":
    sys.exit(main())
