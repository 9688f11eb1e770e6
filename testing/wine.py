"""A throwaway Wine prefix with the stand-in Excel registered in it, and the
processes of the run inside it."""

import argparse
import contextlib
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from testing import runner

CLSID = "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}"
LIBID = "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C20}"
# The stand-in's dual interfaces, as its library declares them.
INTERFACES = {
    "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C30}": "_Application",
    "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C31}": "AddIns",
    "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C32}": "AddIn",
    "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C33}": "Workbooks",
    "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C34}": "Workbook",
}
PROGID = "Excel.Application"
# Where Excel keeps its add-ins between runs, and the stand-in as well.
EXCEL_KEY = "HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Excel"
PS_OA_INTERFACE = "{00020424-0000-0000-C000-000000000046}"
REGISTRATIONS = ("class", "office", "none")
LIBRARIES = ("small", "excel")


def pe_bits(path):
    """32 or 64: the kind of a Windows executable, from its PE header."""
    data = pathlib.Path(path).read_bytes()[:4096]
    offset = int.from_bytes(data[0x3C:0x40], "little")
    machine = int.from_bytes(data[offset + 4:offset + 6], "little")
    return 64 if machine == 0x8664 else 32


# Files that Wine installs into a prefix as they are and never writes again.
WINE_IMAGES = {".dll", ".exe", ".drv", ".sys", ".vxd", ".ocx", ".cpl", ".acm", ".tlb", ".ds", ".ax", ".com", ".nls"}
# Where a test run keeps one booted prefix with nothing registered, which
# Prefix.boot copies (CTest's fixture wine/prefixes/boot makes it).
TEMPLATE_VARIABLE = "ADDIN_LOAD_WINE_TEMPLATE"
# How long a prefix's own wineserver (Prefix.serve) waits for a next program:
# the cases that CTest lends the same prefix one after another find it there.
SERVER_LINGER = 120


def wine_environment(prefix_dir):
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix_dir), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64",
               LC_ALL="C.UTF-8")
    for name in ("EXCEL_STANDIN_WORLD", "EXCEL_STANDIN_JOURNAL", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def boot_bare(env):
    subprocess.run(["wineboot", "-i"], env=env, check=True, capture_output=True, timeout=240)
    subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=240)


def make_template(folder):
    """Boots a prefix with nothing registered in `folder`, for boot() to copy."""
    folder = pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    boot_bare(wine_environment(folder / "prefix"))
    (folder / "booted").touch()


def booted_template():
    folder = os.environ.get(TEMPLATE_VARIABLE)
    if folder and (pathlib.Path(folder) / "booted").exists():
        return pathlib.Path(folder) / "prefix"
    return None


def copy_or_link(source, target):
    if pathlib.Path(source).suffix.lower() in WINE_IMAGES:
        os.link(source, target)
    else:
        shutil.copy2(source, target)


def copy_prefix(source, target):
    """A prefix of its own, copied from a booted one: Wine's images, which no
    run writes, as hard links; everything else copied, since Wine rewrites
    its registry files in place."""
    shutil.copytree(source, target, symlinks=True, copy_function=copy_or_link)


def quoted(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def live_processes(matches):
    """Linux pids of the processes, zombies aside, whose command line
    `matches(pid, cmdline)` accepts (an OSError in it passes the process
    over: it has ended meanwhile). Cases look several times over all the
    machine's processes: the state is read only of those that match, and
    with plain opens, which cost a third of what pathlib's do."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as file:
                if not matches(name, file.read()):
                    continue
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as file:
                state = file.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            found.append(int(name))
    return found


class Prefix:
    """A Wine prefix with the stand-in Excel registered as Excel is, in
    `root` (a new temporary folder when none is given), which boot() makes
    afresh and close() removes.

    server_exe    the stand-in; a 64-bit one is registered in the 64-bit
                  registry view only, as 64-bit Office is, a 32-bit one in
                  the 32-bit view
    registration  how its type library is registered:
                  "class"   saved and registered by the server itself
                            (RegisterTypeLib), and named under the class
                            (CLSID\\{clsid}\\TypeLib)
                  "office"  as Office's installer registers it: the library
                            inside the program, as Excel's is inside
                            EXCEL.EXE (server_exe is then a copy of the
                            stand-in that carries it), that file under
                            TypeLib\\{libid}\\1.0\\0\\win32 (win64 for a 64-bit
                            server), each interface under Interface\\{iid} with
                            its TypeLib, nothing under the class
                  "none"    not at all: only the server's own type information
    library       "small" (the stand-in's few members) or "excel" (Application
                  as large as Excel's): the registered file and every world
                  that the stand-in reads (reset_world) take this size
    """

    def __init__(self, server_exe, root=None, registration="class", library="small"):
        if registration not in REGISTRATIONS or library not in LIBRARIES:
            raise ValueError(f"registration {registration!r}, library {library!r}")
        self.root = pathlib.Path(root) if root else pathlib.Path(tempfile.mkdtemp(prefix="addin_load-wine-"))
        self.world_dir = self.root / "world"
        self.world_dir.mkdir(parents=True, exist_ok=True)
        self.server_exe = pathlib.Path(server_exe).resolve()
        self.bits = pe_bits(self.server_exe)
        # The stand-in as built, from which a program with the library
        # inside is made.
        self.standin_exe = self.server_exe
        if registration == "office":
            self.server_exe = self.root / "office" / self.standin_exe.name
        self.registration = registration
        self.library = library
        self.env = wine_environment(self.root / "prefix")
        # Whether what runs in the prefix since reset_world may write Excel's
        # settings without a Quit in the journal (no_excel_settings_left).
        self.settings_written = True

    # --- lifetime -------------------------------------------------------------

    def boot(self):
        """A new prefix with the stand-in registered: a copy of the test
        run's booted template where there is one (TEMPLATE_VARIABLE), which
        costs a fraction of a boot, else booted here."""
        shutil.rmtree(self.root / "prefix", ignore_errors=True)
        (self.root / "booted").unlink(missing_ok=True)
        template = booted_template()
        if template:
            copy_prefix(template, self.root / "prefix")
        else:
            boot_bare(self.env)
        self.serve()
        self.register()
        (self.root / "booted").touch()

    def booted(self):
        return (self.root / "booted").exists()

    def serve(self):
        """A wineserver for the prefix that stays after its programs end,
        until close() or SERVER_LINGER seconds with no program; nothing
        when the prefix has its server already. A server that Wine starts by
        itself leaves as soon as its last program ends, and while it leaves
        it refuses new processes: a COM server that a program starts then
        fails, and Wine reports that as a missing AppId. Its services,
        booted again for every program, also cost a second or two each."""
        # Its output to /dev/null: it outlives this call, and would hold a
        # caller's pipe open.
        subprocess.run(["wineserver", f"-p{SERVER_LINGER}"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)

    # --- paths and registry ---------------------------------------------------

    @staticmethod
    def windows_path(path):
        # Wine's Z: drive is the Unix root.
        return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")

    def regedit(self, text):
        reg = self.root / "import.reg"
        reg.write_text("REGEDIT4\n\n" + text, encoding="ascii")
        self.wine("regedit", "/S", self.windows_path(reg), check=True)

    def reg_import(self, text, bits=None):
        """Imports registry text into one registry view: the server's, unless
        told otherwise."""
        reg = self.root / "import.reg"
        reg.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + text.replace("\n", "\r\n"), encoding="ascii")
        self.wine("reg", "import", self.windows_path(reg), f"/reg:{bits or self.bits}", check=True)

    def register(self):
        command = f'"{self.windows_path(self.server_exe)}" --dir {self.windows_path(self.world_dir)}'
        self.reg_import(
            f"[HKEY_CLASSES_ROOT\\{PROGID}\\CLSID]\n@=\"{CLSID}\"\n\n"
            f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}]\n@=\"Stand-in Excel\"\n\n"
            f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\ProgID]\n@=\"{PROGID}\"\n\n"
            f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\LocalServer32]\n@=\"{quoted(command)}\"\n\n"
        )
        self.register_typelib()

    def register_typelib(self):
        """The type library, registered as the prefix's registration says."""
        if self.registration == "none":
            return
        library_dir = self.root / "library"
        library_dir.mkdir(exist_ok=True)
        (library_dir / "world.json").write_text(json.dumps({"type_library": self.library}), encoding="utf-8")
        tlb = self.windows_path(self.root / "excel_standin.tlb")
        if self.registration == "class":
            self.wine(str(self.standin_exe), "--register-typelib", tlb, "--dir", self.windows_path(library_dir),
                      check=True)
            self.reg_import(f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\TypeLib]\n@=\"{LIBID}\"\n\n")
            return
        # Made once: a stand-in may be running from it.
        if not self.server_exe.exists():
            self.server_exe.parent.mkdir(exist_ok=True)
            self.wine(str(self.standin_exe), "--save-typelib", tlb, "--image", self.windows_path(self.server_exe),
                      "--dir", self.windows_path(library_dir), check=True)
        tlb = self.windows_path(self.server_exe)
        platform = "win64" if self.bits == 64 else "win32"
        text = (
            f"[HKEY_CLASSES_ROOT\\TypeLib\\{LIBID}\\1.0]\n@=\"ExcelStandIn\"\n\n"
            f"[HKEY_CLASSES_ROOT\\TypeLib\\{LIBID}\\1.0\\0\\{platform}]\n@=\"{quoted(tlb)}\"\n\n"
            f"[HKEY_CLASSES_ROOT\\TypeLib\\{LIBID}\\1.0\\FLAGS]\n@=\"0\"\n\n"
            f"[HKEY_CLASSES_ROOT\\TypeLib\\{LIBID}\\1.0\\HELPDIR]\n@=\"{quoted(self.windows_path(self.root))}\"\n\n"
        )
        for iid, name in INTERFACES.items():
            text += (
                f"[HKEY_CLASSES_ROOT\\Interface\\{iid}]\n@=\"{name}\"\n\n"
                f"[HKEY_CLASSES_ROOT\\Interface\\{iid}\\ProxyStubClsid32]\n@=\"{PS_OA_INTERFACE}\"\n\n"
                f"[HKEY_CLASSES_ROOT\\Interface\\{iid}\\TypeLib]\n@=\"{LIBID}\"\n\"Version\"=\"1.0\"\n\n"
            )
        self.reg_import(text)

    @contextlib.contextmanager
    def registration_changed(self, removed=()):
        """For a case that changes the stand-in's registration in this
        prefix: afterwards the keys in `removed` are deleted, the
        registration is made again and checked. A prefix whose registration
        cannot be restored is no longer taken as booted, so that every later
        case in it fails at once, saying so, instead of meeting a broken
        registration."""
        try:
            yield self
        finally:
            try:
                if removed:
                    self.regedit("".join(f"[-{key}]\n\n" for key in removed))
                self.register()
                self.check_registered()
            except BaseException:
                (self.root / "booted").unlink(missing_ok=True)
                raise

    def check_registered(self):
        """Raises unless the class and, where the prefix registers one, its
        type library are registered as register() leaves them."""
        keys = [f"HKCR\\{PROGID}\\CLSID", f"HKCR\\CLSID\\{CLSID}\\LocalServer32"]
        if self.registration == "class":
            keys.append(f"HKCR\\CLSID\\{CLSID}\\TypeLib")
        elif self.registration == "office":
            keys.append(f"HKCR\\TypeLib\\{LIBID}")
        for key in keys:
            if self.wine("reg", "query", key, f"/reg:{self.bits}").returncode != 0:
                raise RuntimeError(f"the stand-in's registration was not restored: {key} is missing")

    def unregister_typelib(self):
        """No type library registered anywhere: in both views, since
        RegisterTypeLib in a 64-bit process writes interfaces to both."""
        text = f"[-HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\TypeLib]\n\n[-HKEY_CLASSES_ROOT\\TypeLib\\{LIBID}]\n\n"
        text += "".join(f"[-HKEY_CLASSES_ROOT\\Interface\\{iid}]\n\n" for iid in INTERFACES)
        for bits in (32, 64):
            self.reg_import(text, bits)

    # --- Excel's settings -------------------------------------------------------

    def clear_excel_settings(self):
        self.wine("reg", "delete", EXCEL_KEY, "/f")

    @property
    def settings_clear(self):
        """The prefix's note that its Excel settings are as reset_world left
        them: none. A case that provably wrote none leaves it
        (no_excel_settings_left), the next reset_world takes it instead of a
        `reg` run of its own, and any program run in the prefix drops it."""
        return self.root / "excel-settings-clear"

    def no_excel_settings_left(self, journal):
        """Notes that the case since reset_world left no Excel settings: the
        stand-in writes them only as it closes after a Quit, which the
        journal shows, or as its user closes it (close_running,
        close_instance), and as it starts only for a world's
        disabled_items or registry; the test's own settings
        (set_excel_settings) count too. Every stand-in must have ended."""
        quit = any(line == "quit" or line.endswith(": quit") for line in journal)
        if not (quit or self.settings_written):
            self.settings_clear.touch()

    def clear_planted_registry(self, world_text):
        """Takes out the registry keys that the stand-in planted for an earlier
        case's world (its "registry": policies, Trusted Locations) and notes
        those of the next one, in the prefix's folder, so that a later case of
        any process meets none; a world without any costs nothing."""
        noted = self.root / "planted-registry.json"
        for key in json.loads(noted.read_text(encoding="utf-8")) if noted.exists() else []:
            self.wine("reg", "delete", f"HKEY_CURRENT_USER\\{key}", "/f")
        noted.unlink(missing_ok=True)
        try:
            world = json.loads(world_text) if world_text is not None else {}
        except ValueError:
            world = {}
        keys = list(world.get("registry", {})) if isinstance(world, dict) else []
        if keys:
            noted.write_text(json.dumps(keys), encoding="utf-8")

    def excel_settings(self):
        """What the Excels of this prefix left in the user's registry as they
        closed: {"open": the data of OPEN, OPEN1, ... in order, "manager":
        the value names under Add-in Manager}."""
        exported = self.root / "excel.reg"
        exported.unlink(missing_ok=True)
        self.wine("reg", "export", EXCEL_KEY, self.windows_path(exported), "/y")
        settings = {"open": [], "manager": []}
        if not exported.exists():
            return settings
        opened, section = {}, None
        for line in exported.read_bytes().decode("utf-16").splitlines():
            if line.startswith("["):
                section = line.strip("[]").rsplit("\\", 1)[-1]
                continue
            value = re.fullmatch(r'"((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)"', line)
            if not value:
                continue
            name, data = (re.sub(r"\\(.)", r"\1", part) for part in value.groups())
            index = re.fullmatch(r"OPEN(\d*)", name)
            if section == "Options" and index:
                opened[int(index.group(1) or 0)] = data
            elif section == "Add-in Manager":
                settings["manager"].append(name)
        settings["open"] = [opened[i] for i in sorted(opened)]
        return settings

    def set_excel_settings(self, open_values=(), manager=()):
        """Settings as an earlier Excel would have left them."""
        self.settings_written = True
        text = f"[{EXCEL_KEY}\\Options]\n"
        text += "".join(f'"OPEN{i or ""}"="{quoted(v)}"\n' for i, v in enumerate(open_values))
        text += f"\n[{EXCEL_KEY}\\Add-in Manager]\n"
        text += "".join(f'"{quoted(path)}"=""\n' for path in manager)
        self.reg_import(text + "\n")

    def unregister(self):
        self.reg_import(f"[-HKEY_CLASSES_ROOT\\{PROGID}]\n\n")

    # --- processes ------------------------------------------------------------

    def wine(self, *args, check=False, timeout=120, cwd=None, environment=None):
        """Runs a Windows program to its end, in `cwd` (a Unix folder, which
        Wine makes its current folder) where given, with `environment`'s
        variables added. Its output goes to files, not pipes: a COM server
        that it starts inherits its handles and would hold a pipe open for as
        long as it runs."""
        self.settings_clear.unlink(missing_ok=True)
        env = {**self.env, **(environment or {})}
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(
                ["wine", *args], env=env, stdout=out, stderr=err, timeout=timeout, check=check, cwd=cwd
            )
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def reset_world(self, world_text):
        """The world of the next run, with no add-in states left by an
        earlier one; a world that does not set the library's size takes the
        prefix's."""
        for name in ("world.json", "journal", "journal.processes", "state.json", "calls.log", "ready", "stop", "close"):
            (self.world_dir / name).unlink(missing_ok=True)
        # A further instance's own files: ready-2, close-2, state-2.json.
        for name in ("ready-*", "close-*", "state-*.json"):
            for path in self.world_dir.glob(name):
                path.unlink(missing_ok=True)
        if self.settings_clear.exists():
            self.settings_clear.unlink()
        else:
            self.clear_excel_settings()
        self.clear_planted_registry(world_text)
        try:
            world = json.loads(world_text) if world_text is not None else {}
        except ValueError:
            world = None  # a malformed world stays as it is
        self.settings_written = not isinstance(world, dict) or bool(world.get("disabled_items") or world.get("registry"))
        if self.library != "small":
            if isinstance(world, dict):
                world.setdefault("type_library", self.library)
                world_text = json.dumps(world, ensure_ascii=False)
        if world_text is not None:
            (self.world_dir / "world.json").write_text(world_text, encoding="utf-8")

    def start_running(self, *options, instance=1, program=None):
        """Starts the stand-in as the running instance, in the running
        object table, and waits until it can be attached to. A start that
        fails at once is tried once more: a new prefix can still be
        settling. `instance` 2... is one of the world's "others", a further
        Excel of the user; `program` a copy of the stand-in to run, as the
        image that its process reports."""
        self.settings_clear.unlink(missing_ok=True)
        ready = "ready" if instance == 1 else f"ready-{instance}"
        if instance != 1:
            options = (*options, "--instance", str(instance))
        for attempt in range(2):
            log = self.root / "running.log"
            with open(log, "wb") as err:
                process = subprocess.Popen(
                    ["wine", str(program or self.server_exe), "--dir", self.windows_path(self.world_dir), "--running",
                     *options],
                    env=self.env,
                    stdout=subprocess.DEVNULL,
                    stderr=err,
                )
            deadline = time.monotonic() + 60
            while not (self.world_dir / ready).exists():
                if time.monotonic() > deadline:
                    break
                if process.poll() is not None:
                    break
                time.sleep(0.05)
            else:
                return process
            process.kill()
            process.wait()
            reason = log.read_text(errors="replace").strip()
            print(f"the running stand-in Excel did not come up (status {process.returncode}): {reason!r}",
                  file=sys.stderr)
        raise RuntimeError(f"the running stand-in Excel did not come up: {reason!r}")

    def servers(self):
        """Linux pids of the live stand-in processes of this run."""
        marker = self.windows_path(self.world_dir).encode()

        def of_this_run(pid, cmdline):
            # A copy of the stand-in may run as EXCEL.EXE, as Office's is called.
            return (b"excel_standin" in cmdline or b"EXCEL.EXE" in cmdline) and marker in cmdline

        return live_processes(of_this_run)

    def wait_for_no_servers(self, seconds):
        """Waits until no stand-in process of the run is left, woken as each
        one ends, for at most `seconds`; returns those still there then."""
        deadline = time.monotonic() + seconds
        while True:
            left = self.servers()
            remaining = deadline - time.monotonic()
            if not left or remaining <= 0:
                return left
            # Looked at again now and then all the same, for a stand-in that
            # starts meanwhile.
            wait_for_an_end(left, min(remaining, 1.0))

    def close_instance(self, instance, process, seconds=30):
        """Closes one of the running stand-ins as its user closes Excel, so
        that it writes its add-ins to the registry as it closes; `process`
        is its start's Popen. Raises where it is still running after
        `seconds`."""
        self.settings_written = True
        request = self.world_dir / f"close-{instance}"
        request.touch()
        try:
            process.wait(timeout=seconds)
        finally:
            request.unlink(missing_ok=True)

    def short_path(self, path):
        """Wine's 8.3 form of a Windows path whose file exists. Its output to
        a file, as every program's here: a wineserver that it starts would
        hold a pipe open."""
        return self.wine("winepath", "-s", path, check=True).stdout.decode().strip()

    def close_running(self, seconds=30):
        """Closes the stand-ins of the run as their user closes Excel, so
        that they write their add-ins to the registry as they close; returns
        those still running after `seconds`."""
        self.settings_written = True
        if self.servers():
            (self.world_dir / "close").touch()
        left = self.wait_for_no_servers(seconds)
        (self.world_dir / "close").unlink(missing_ok=True)
        return left

    def kill_servers(self):
        """Stops the stand-ins of the run: asked first, so that they revoke
        their registrations, then killed."""
        if self.servers():
            (self.world_dir / "stop").touch()
            self.wait_for_no_servers(10)
        for pid in self.servers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.wait_for_no_servers(10):
            print(f"a stand-in outlived SIGKILL: {process_report(pid)}", file=sys.stderr)


def process_report(pid):
    """What Linux says of a process that will not end, for the test log."""
    proc = pathlib.Path("/proc") / str(pid)
    try:
        status = dict(line.split(":\t", 1) for line in (proc / "status").read_text().splitlines() if ":\t" in line)
        tasks = sorted(task.name for task in (proc / "task").iterdir())
        waits = {task: (proc / "task" / task / "wchan").read_text() for task in tasks}
    except OSError as error:
        return f"pid {pid}: {error}"
    return (f"pid {pid} state {status.get('State')} parent {status.get('PPid')} "
            f"tracer {status.get('TracerPid')} signals pending {status.get('SigPnd')}/{status.get('ShdPnd')}, "
            f"threads waiting in {waits}")


def wait_for_an_end(pids, seconds):
    """Returns once one of the processes has ended, or after `seconds`."""
    watched = select.poll()
    descriptors = []
    try:
        for pid in pids:
            try:
                descriptor = os.pidfd_open(pid)
            except ProcessLookupError:
                return  # already gone
            descriptors.append(descriptor)
            watched.register(descriptor, select.POLLIN)
        watched.poll(seconds * 1000)
    finally:
        for descriptor in descriptors:
            os.close(descriptor)


def main(tests_for, arguments=(), groups=None, around=None):
    """The program of a test module whose cases run in one Wine prefix of
    its own: it takes the installed bin folder (--bin) and the stand-in
    (--server), each of `arguments` ((name, help) pairs, all required),
    and, with `groups` ({name: what}), --list to print their names or the
    name of the one to run. `around(prefix, options)`, where given, is a
    context that the cases run inside, whose value they get. Runs in the
    prefix the tests that tests_for(prefix, options, value) sets up, and
    ends the program with their outcome."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", help="the installed bin folder")
    parser.add_argument("--server", help="the stand-in Excel server exe")
    for name, description in arguments:
        parser.add_argument(name, help=description)
    if groups is not None:
        parser.add_argument("--list", action="store_true", help="print the groups' names")
        parser.add_argument("group", nargs="?", choices=sorted(groups))
    options = parser.parse_args()
    if groups is not None and options.list:
        print("\n".join(groups))
        return
    needed = ["--bin", "--server", *(name for name, _ in arguments)]
    given = [getattr(options, name.lstrip("-").replace("-", "_")) for name in needed]
    if groups is not None:
        needed.append("a group")
        given.append(options.group)
    if not all(given):
        parser.error(f"{', '.join(needed)} are required")
    prefix = Prefix(options.server)
    with around(prefix, options) if around else contextlib.nullcontext() as value:
        run_in(prefix, lambda prefix: tests_for(prefix, options, value))


def run_in(prefix, tests_for):
    """Boots the prefix, runs in it the tests that tests_for(prefix) sets up
    and returns, closes it whatever happens, and ends the program with their
    outcome."""
    try:
        prefix.boot()
        passed = runner.run(tests_for(prefix))
    finally:
        prefix.close()
    sys.exit(0 if passed else 1)
