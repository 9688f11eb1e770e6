"""What the Windows build does when a run is interrupted, and when runs
overlap, under Wine, each group of checks in a prefix of its own with the
stand-in Excel registered:

- interrupts: Ctrl+C while the tool waits inside a call into Excel closes
  the Excel that the run started and leaves a running one alone (status 3,
  the run said to be interrupted); Ctrl+Break where Wine can send it.
- turns: runs in one session take turns, so ten at once, each switching
  another add-in, all succeed and Excel keeps all ten changes; a run waits
  for one in progress as long as a run can take, and takes the turn of one
  that was killed.

    reliability_wine.py --list
    reliability_wine.py --bin B --server S --helper H GROUP
"""

import json
import os
import pathlib
import re
import signal
import subprocess
import threading
import time
import types

from testing import command_line, runner, scenario_table, wine

MUTEX = "Local\\addin_load"
BUSY = {"busy": {"seconds": 6}}
INTERRUPTED = r"^(\S+) failed: the run was interrupted by {} \(0x80004004\)$"


class Case(runner.Case):
    """The fixture: the prefix, the installed bin folder, the helper that
    runs the tool and sends it console events."""

    @property
    def tool(self):
        return wine.Prefix.windows_path(pathlib.Path(self.fixture.bin_dir) / "addin_load.exe")

    def journal(self):
        return scenario_table.read_journal(self.fixture.prefix.world_dir / "journal")

    def tearDown(self):
        self.fixture.prefix.kill_servers()


class Interrupts(Case):
    def interrupt(self, kind, world, after_line, args=("Solver Add-in", "install")):
        """Runs the tool under the helper, which sends the event once the
        journal shows `after_line`. The helper's stdin is a terminal: Wine
        gives a program a console only then, and console events need one."""
        self.fixture.prefix.reset_world(json.dumps(world))
        running = self.fixture.prefix.start_running() if world.get("running") else None
        command = command_line.write(self.fixture.prefix.root / "command", [self.tool, *args])
        go = self.fixture.prefix.root / "go"
        go.unlink(missing_ok=True)
        out, err = self.fixture.prefix.root / "out", self.fixture.prefix.root / "err"
        terminal, console = os.openpty()
        try:
            with open(out, "wb") as stdout, open(err, "wb") as stderr:
                helper = subprocess.Popen(
                    ["wine", str(self.fixture.helper), "event", kind, wine.Prefix.windows_path(go),
                     wine.Prefix.windows_path(command)],
                    env=self.fixture.prefix.env, stdin=console, stdout=stdout, stderr=stderr, start_new_session=True)
            os.close(console)
            console = None
            threading.Thread(target=drain, args=(terminal,), daemon=True).start()
            deadline = time.monotonic() + (60 if after_line else 3)
            while (after_line or "") not in self.journal() and time.monotonic() < deadline \
                    and helper.poll() is None:
                time.sleep(0.02)
            go.touch()
            status = helper.wait(timeout=120)
        finally:
            if console is not None:
                os.close(console)
        return status, out.read_bytes(), err.read_bytes().decode(errors="replace"), running

    def test_ctrl_c_closes_the_excel_that_the_run_started(self):
        # Excel turns calls away for a while: the event comes while the tool
        # asks again and again, and the Quit that follows waits for Excel too.
        status, out, err, _ = self.interrupt("c", BUSY, "start")
        self.assertRegex(out.decode(), INTERRUPTED.format("Ctrl\\+C"), err)
        self.assertEqual(status, 3)
        self.assertEqual(self.journal(), ["start", "quit"])
        self.assertEqual(self.fixture.prefix.wait_for_no_servers(30), [], "the started Excel is still running")

    def test_an_interrupt_inside_the_change_or_the_quit_reports_what_excel_did(self):
        """Ctrl+C while Excel carries out the put (an add-in that loads
        slowly) or closes after an accepted Quit: the run waits for Excel and
        reports what it did; the Excel that it started closes by itself,
        writing what changed as it goes."""
        made = (b"Add-In Load Successfully installed Solver Add-in\r\n", 0, ["Solver Add-in"])
        cases = [
            # (where, world, the journal line after which the event comes, (stdout, status, add-ins on))
            ("inside the put", {"faults": {"Installed": {"delay": 4}}}, "put Installed true", made),
            ("inside a put that fails", {"faults": {"Installed": {"error": "The add-in could not be loaded", "after": 4}}},
             "put Installed true", (b"Installed failed: The add-in could not be loaded (0x800A03EC)", 3, [])),
            ("inside Quit", {"faults": {"Quit": {"delay": 4}}}, "quit", made),
        ]
        for where, world, after_line, (stdout, status, on) in cases:
            with self.subTest(where=where):
                self.fixture.prefix.clear_excel_settings()
                done, out, err, _ = self.interrupt("c", world, after_line)
                self.assertEqual(out, stdout, err)
                self.assertEqual(done, status)
                self.assertEqual(self.fixture.prefix.wait_for_no_servers(5), [], "the started Excel is still running")
                self.assertEqual(self.fixture.prefix.excel_settings()["open"], on)

    def test_an_interrupt_while_the_run_waits_for_its_turn(self):
        """Ctrl+C before anything has reached Excel, as the run waits for
        another's turn: status 3, the run said to be interrupted, nothing
        changed."""
        self.fixture.prefix.reset_world(None)
        holder = Turns.hold_turn(self, 20)
        try:
            status, out, err, _ = self.interrupt("c", {}, None)
        finally:
            holder.kill()
            holder.wait(timeout=30)
        self.assertEqual(out, b"the run was interrupted by Ctrl+C", err)
        self.assertEqual(status, 3)
        self.assertEqual(self.journal(), [])

    def test_ctrl_c_during_workbooks_add_closes_the_workbook(self):
        # The workbook that Excel opens for the run is slow to come: the
        # event fails that call in place of its result, while the workbook is
        # open all the same; it is closed unsaved, and the Excel with it.
        addin = self.fixture.prefix.root / "Contoso Tools.xlam"
        addin.write_bytes(b"PK\x05\x06" + bytes(18))
        world = {"addins": [], "add_needs_workbook": True, "faults": {"Workbooks.Add": {"delay": 6}}}
        status, out, err, _ = self.interrupt("c", world, "add workbook", [wine.Prefix.windows_path(addin), "install"])
        self.assertRegex(out.decode(), INTERRUPTED.format("Ctrl\\+C"), err)
        self.assertTrue(out.startswith(b"Workbooks.Add failed: "), out)
        self.assertEqual(status, 3)
        # Closed by the result that came back, not by a count of workbooks.
        self.assertEqual(self.journal()[-3:], ["add workbook", "close workbook false", "quit"])
        self.assertEqual(self.fixture.prefix.wait_for_no_servers(30), [], "the started Excel is still running")

    def test_ctrl_c_leaves_a_running_excel_alone(self):
        world = {"running": True, **BUSY}
        status, out, err, running = self.interrupt("c", world, "attach")
        try:
            self.assertRegex(out.decode(), INTERRUPTED.format("Ctrl\\+C"), err)
            self.assertEqual(status, 3)
            self.assertEqual(self.journal()[0], "attach")
            self.assertNotIn("quit", self.journal())
            self.assertIsNone(running.poll(), "the running Excel was closed")
        finally:
            self.fixture.prefix.kill_servers()
            running.wait(timeout=30)

    def test_ctrl_break_closes_the_excel_that_the_run_started(self):
        status, out, err, _ = self.interrupt("break", BUSY, "start")
        if status == 124 and "error 6" in err:
            # Measured under Wine 8: its server implements no console event
            # but Ctrl+C, so GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) fails
            # with ERROR_INVALID_HANDLE and nothing reaches the tool.
            self.skipTest("Wine cannot send Ctrl+Break: " + err.strip())
        self.assertRegex(out.decode(), INTERRUPTED.format("Ctrl\\+Break"), err)
        self.assertEqual(status, 3)
        self.assertEqual(self.journal()[-1], "quit")
        self.assertEqual(self.fixture.prefix.wait_for_no_servers(30), [], "the started Excel is still running")


class Kills(Case):
    """The tool killed outright (an installer's time-out, a closed console)
    while the Excel that it started hangs: that Excel is tied to the tool's
    process by a job that kills on close, and ends with it."""

    def tool_processes(self):
        """Linux pids of the tool's processes in this prefix."""
        prefix = b"WINEPREFIX=" + self.fixture.prefix.env["WINEPREFIX"].encode()
        found = []
        for proc in pathlib.Path("/proc").iterdir():
            if proc.name.isdigit():
                try:
                    if b"addin_load.exe" in (proc / "cmdline").read_bytes() and \
                            prefix in (proc / "environ").read_bytes().split(b"\0"):
                        found.append(int(proc.name))
                except OSError:
                    pass
        return found

    def test_the_started_excel_ends_with_a_killed_tool_unless_it_is_closing(self):
        """Until it has accepted Quit; one that is closing then is let
        close by itself, and saves the change."""
        cases = [
            # (what Excel does, its world, the journal line after which the tool is killed, and how much
            # later: Quit's line comes as Excel takes the call, a moment before the tool has its answer)
            ("hangs in Installed", {"faults": {"Installed": {"freeze": True}}}, "put Installed true", 0, []),
            ("hangs in Application", {"faults": {"Application": {"freeze": True}}}, "get Application", 0, []),
            ("closes slowly after Quit", {"close_delay": 3}, "quit", 0.5, ["Solver Add-in"]),
        ]
        for what, world, line, later, on in cases:
            with self.subTest(excel=what):
                self.fixture.prefix.clear_excel_settings()
                self.fixture.prefix.reset_world(json.dumps(world))
                run = subprocess.Popen(["wine", self.tool, "Solver Add-in", "install"], env=self.fixture.prefix.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       stdin=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while line not in self.journal() and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertIn(line, self.journal())
                time.sleep(later)
                self.assertNotEqual(self.fixture.prefix.servers(), [])
                for pid in self.tool_processes():
                    os.kill(pid, signal.SIGKILL)
                run.wait(timeout=30)
                left = self.fixture.prefix.wait_for_no_servers(5)
                self.assertEqual(left, [], "the started Excel outlived the killed tool")
                self.assertEqual(self.fixture.prefix.excel_settings()["open"], on)
                # It blocks no later run.
                self.fixture.prefix.reset_world(None)
                done = self.fixture.prefix.wine(self.tool, "Solver Add-in", "install")
                self.assertEqual(done.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")


class Busy(Case):
    def test_an_excel_busy_for_good_is_ended_and_the_next_run_succeeds(self):
        self.fixture.prefix.reset_world(json.dumps({"busy": {"seconds": 100000}}))
        done = self.fixture.prefix.wine(self.tool, "Solver Add-in", "install", timeout=150)
        self.assertEqual(done.stdout, b"Hwnd failed: Excel stayed busy for 30 seconds (0x8001010A); the Excel that"
                         b" this run started was ended: the change may not be saved")
        self.assertEqual(done.returncode, 3)
        self.assertEqual(self.fixture.prefix.wait_for_no_servers(5), [], "the busy Excel is still running")
        self.fixture.prefix.reset_world(None)
        again = self.fixture.prefix.wine(self.tool, "Solver Add-in", "install")
        self.assertEqual((again.stdout, again.returncode),
                         (b"Add-In Load Successfully installed Solver Add-in\r\n", 0))

    def test_a_started_excel_that_outlasts_the_close_bound_is_ended(self):
        """The test build divides the close bound: a sixth (10 s) is shorter
        than the stand-in's close delay; the message keeps the bound's
        words."""
        self.fixture.prefix.reset_world(json.dumps({"close_delay": 40}))
        started = time.monotonic()
        done = self.fixture.prefix.wine(self.tool, "Solver Add-in", "install",
                                        environment={"ADDIN_LOAD_TEST_CLOSE_DIVISOR": "6"})
        self.assertLess(time.monotonic() - started, 35, "the run did not end the Excel at the bound")
        self.assertRegex(done.stdout.decode(), r"Excel did not close within 60 seconds of Quit and was ended")
        self.assertEqual(done.returncode, 3)
        self.assertEqual(self.fixture.prefix.wait_for_no_servers(5), [], "the started Excel is still running")


class Turns(Case):
    def test_ten_runs_at_once_each_switching_another_add_in(self):
        titles = [f"Add-in {n}" for n in range(10)]
        self.fixture.prefix.reset_world(json.dumps({"addins": [{"title": t} for t in titles]}))
        runs = []
        for n, title in enumerate(titles):
            out = self.fixture.prefix.root / f"out{n}"
            with open(out, "wb") as stdout:
                runs.append((title, out, subprocess.Popen(
                    ["wine", self.tool, title, "install"], env=self.fixture.prefix.env, stdout=stdout,
                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)))
        for title, out, run in runs:
            with self.subTest(title=title):
                self.assertEqual(run.wait(timeout=400), 0, out.read_bytes())
                self.assertEqual(out.read_bytes(), f"Add-In Load Successfully installed {title}\r\n".encode())
        # Each instance read what the one before had written as it closed:
        # the add-ins of the world, known by title, are Excel's own, by name.
        self.assertEqual(sorted(self.fixture.prefix.excel_settings()["open"]), titles)
        self.assertEqual(self.journal().count("start"), 10)
        self.assertEqual(self.fixture.prefix.wait_for_no_servers(30), [], "a started Excel is still running")

    def hold_turn(self, seconds, how="released"):
        """Starts the helper holding the runs' mutex for `seconds`; returns
        it once it holds it."""
        ready = self.fixture.prefix.root / "ready"
        ready.unlink(missing_ok=True)
        hold = ["hold", MUTEX, wine.Prefix.windows_path(ready), str(seconds)]
        holder = subprocess.Popen(
            ["wine", str(self.fixture.helper), *hold, *(["abandon"] if how == "abandoned" else [])],
            env=self.fixture.prefix.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not ready.exists():
            self.assertIsNone(holder.poll(), "the helper could not hold the mutex")
            time.sleep(0.02)
        return holder

    def test_a_run_waits_for_the_one_in_progress(self):
        for how, seconds in (("released", 3), ("abandoned", 1)):
            with self.subTest(how=how):
                self.fixture.prefix.reset_world(None)
                holder = self.hold_turn(seconds, how)
                held_since = time.monotonic()
                done = self.fixture.prefix.wine(self.tool, "Solver Add-in", "install")
                waited = time.monotonic() - held_since
                self.assertEqual(holder.wait(timeout=30), 0)
                self.assertEqual(done.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
                self.assertEqual(done.returncode, 0)
                self.assertGreaterEqual(waited, float(seconds))
                self.assertEqual(self.fixture.prefix.wait_for_no_servers(30), [])

    def test_a_run_waits_for_its_turn_as_long_as_a_run_can_take(self):
        """The wait for another run is a run's whole bound, 112 minutes. The
        test build lets the test divide it: a sixtieth (112 s) outlasts a
        hold of 25 s, far longer than what a slip of minutes for seconds
        would leave, and a wait cut to a second says the bound in words."""
        cases = [
            # (divisor, seconds held, status, output)
            (60, 25, 0, b"Add-In Load Successfully installed Solver Add-in\r\n"),
            (112 * 60, 5, 3, b"another run of addin_load did not end within 112 minutes"),
        ]
        for divisor, seconds, status, output in cases:
            with self.subTest(divisor=divisor, held=seconds):
                self.fixture.prefix.reset_world(None)
                holder = self.hold_turn(seconds)
                done = self.fixture.prefix.wine(self.tool, "Solver Add-in", "install",
                                                environment={"ADDIN_LOAD_TEST_TURN_DIVISOR": str(divisor)})
                self.assertEqual(holder.wait(timeout=60), 0)
                self.assertEqual((done.stdout, done.returncode), (output, status))
                self.assertEqual(self.journal() != [], status == 0, "Excel was reached while another run held the turn")
                self.assertEqual(self.fixture.prefix.wait_for_no_servers(30), [])


def drain(fd):
    """Reads what the console writes to its terminal, so that it never blocks."""
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


GROUPS = {"interrupts": Interrupts, "turns": Turns, "kills": Kills, "busy": Busy}


def tests_in(prefix, options, _):
    fixture = types.SimpleNamespace(prefix=prefix, bin_dir=options.bin, helper=wine.Prefix.windows_path(options.helper))
    return runner.suite(fixture, GROUPS[options.group])


if __name__ == "__main__":
    wine.main(tests_in, arguments=[("--helper", "the exe that runs the tool and sends it console events")],
              groups=GROUPS)
