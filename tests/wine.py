"""A throwaway Wine prefix with the stand-in Excel registered in it, and the
processes of the run inside it."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLSID = "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}"
LIBID = "{5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C20}"
PROGID = "Excel.Application"


class Prefix:
    """A prefix in `root` (a new temporary folder when none is given), which
    boot() makes afresh and close() removes."""

    def __init__(self, server_exe, root=None):
        self.root = pathlib.Path(root) if root else pathlib.Path(tempfile.mkdtemp(prefix="addin_load-wine-"))
        self.world_dir = self.root / "world"
        self.world_dir.mkdir(parents=True, exist_ok=True)
        self.server_exe = pathlib.Path(server_exe).resolve()
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=str(self.root / "prefix"),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEARCH="win64",
            LC_ALL="C.UTF-8",
        )
        for name in ("EXCEL_STANDIN_WORLD", "EXCEL_STANDIN_JOURNAL", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    # --- lifetime -------------------------------------------------------------

    def boot(self):
        shutil.rmtree(self.root / "prefix", ignore_errors=True)
        (self.root / "booted").unlink(missing_ok=True)
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, capture_output=True, timeout=240)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=240)
        self.register()
        (self.root / "booted").touch()

    def booted(self):
        return (self.root / "booted").exists()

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

    def register(self):
        def quoted(text):
            return text.replace("\\", "\\\\").replace('"', '\\"')

        command = f'"{self.windows_path(self.server_exe)}" --dir {self.windows_path(self.world_dir)}'
        self.regedit(
            f"[HKEY_CLASSES_ROOT\\{PROGID}\\CLSID]\n@=\"{CLSID}\"\n\n"
            f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}]\n@=\"Stand-in Excel\"\n\n"
            f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\ProgID]\n@=\"{PROGID}\"\n\n"
            f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\LocalServer32]\n@=\"{quoted(command)}\"\n\n"
        )
        self.register_typelib()

    def register_typelib(self):
        """The class's type library, registered as Excel's is."""
        tlb = self.windows_path(self.root / "excel_standin.tlb")
        self.wine(str(self.server_exe), "--register-typelib", tlb, check=True)
        self.regedit(f"[HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\TypeLib]\n@=\"{LIBID}\"\n\n")

    def unregister_typelib(self):
        self.regedit(f"[-HKEY_CLASSES_ROOT\\CLSID\\{CLSID}\\TypeLib]\n\n")

    def unregister(self):
        self.regedit(f"[-HKEY_CLASSES_ROOT\\{PROGID}]\n\n")

    # --- processes ------------------------------------------------------------

    def wine(self, *args, check=False, timeout=120):
        """Runs a Windows program to its end. Its output goes to files, not
        pipes: a COM server that it starts inherits its handles and would
        hold a pipe open for as long as it runs."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(
                ["wine", *args], env=self.env, stdout=out, stderr=err, timeout=timeout, check=check
            )
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def reset_world(self, world_text):
        for name in ("world.json", "journal", "state.json", "addins.json", "ready", "stop"):
            (self.world_dir / name).unlink(missing_ok=True)
        if world_text is not None:
            (self.world_dir / "world.json").write_text(world_text, encoding="utf-8")

    def start_running(self, *options):
        """Starts the stand-in as the running instance, in the running
        object table, and waits until it can be attached to. A start that
        fails at once is tried once more: a new prefix can still be
        settling."""
        for attempt in range(2):
            log = self.root / "running.log"
            with open(log, "wb") as err:
                process = subprocess.Popen(
                    ["wine", str(self.server_exe), "--dir", self.windows_path(self.world_dir), "--running", *options],
                    env=self.env,
                    stdout=subprocess.DEVNULL,
                    stderr=err,
                )
            deadline = time.monotonic() + 60
            while not (self.world_dir / "ready").exists():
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
        found = []
        for proc in pathlib.Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                cmdline = (proc / "cmdline").read_bytes()
                state = (proc / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if b"excel_standin" in cmdline and marker in cmdline and state != "Z":
                found.append(int(proc.name))
        return found

    def wait_for_no_servers(self, seconds):
        deadline = time.monotonic() + seconds
        while self.servers() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.servers()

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
        self.wait_for_no_servers(10)
