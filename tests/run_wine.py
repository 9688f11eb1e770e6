"""Runs cases of the scenario table, the hostile arguments and the Windows
checks against the installed Windows build under Wine, with the stand-in
Excel COM server registered in Wine prefixes of the test run's own.

    run_wine.py --list                  the case ids, one per line
    run_wine.py --list-waiting          those that mostly wait out a bound
    run_wine.py OPTIONS --boot          boots every prefix (a CTest fixture)
    run_wine.py OPTIONS --close         ends their processes and removes them
    run_wine.py OPTIONS ID...           runs those cases in one prefix

Each case holds one prefix for itself: CTest hands it one of the
`wine_prefix` resources that the resource file lists, in the environment;
run by hand, without CTest, a case takes prefix 0 and waits for its lock.
"""

import argparse
import concurrent.futures
import collections
import contextlib
import dataclasses
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import types
import unittest

import hostile
from testing import command_line, runner, scenario_table, wine

ROOT = scenario_table.ROOT
USAGE = "You must supply 2 args (addin, install|uninstall)"
# Within how many seconds of the tool's exit the last stand-in process of a
# case must have gone: the run has ended or awaited what it started, so
# only the system's own teardown is left, which a loaded machine slows. It
# is waited for as it goes, not for the whole bound.
STARTED_EXCEL_GONE = 10


def wine_failed_to_start_excel(done):
    """Whether the run's CreateObject met Wine's way of failing to start a
    local server: when CreateProcess of the registered program fails, Wine
    8.0's combase falls back to a surrogate, whose missing AppId it reports
    (REGDB_E_KEYMISSING) in place of the failure. No registration that the
    cases make yields that code from CreateObject, and on a loaded machine
    the 64-bit stand-in's start fails so now and then; nothing of the world
    has changed by then."""
    return done.stdout.startswith(b"CreateObject(Excel.Application) failed: ") and done.stdout.rstrip().endswith(
        b"(0x80040152)"
    )


def wine_crashed_on_exit(status):
    """Whether the tool's process died by SIGSEGV in Wine's own teardown of
    it: as Wine 8 ends a 32-bit process, a thread of Wine's that is starting
    or ending at that moment (an RPC connection's, which the end of the run
    closes) can fault inside Wine's signal handler, and the process dies by
    the signal after the program has ended as it would have. A program that
    does nothing but start a few threads and return dies so now and then on a
    loaded machine; a Windows caller still gets the program's own exit status
    (the process set it before it died), and a fault of the tool's own is a
    Windows exception, which ends it with that exception's code and Wine's
    report of it, never by a Linux signal. Only a Linux caller such as this
    one sees the signal."""
    return status == -signal.SIGSEGV


class WineStack:
    platform = "windows"
    newline = "\r\n"

    def __init__(self, prefix, bin_dir, spawn):
        self.prefix = prefix
        self.tool = wine.Prefix.windows_path(pathlib.Path(bin_dir) / "addin_load.exe")
        self.spawn = wine.Prefix.windows_path(spawn)
        self.running = None
        self.others = []  # the further Excels of a case, each its start's Popen
        self.closed = False  # whether the case closed its running Excels itself
        self.registration = contextlib.ExitStack()

    def run(self, scenario):
        """The tool with Wine's own command line: Unix arguments as Unicode."""
        return self.run_with(
            scenario, lambda given, folder: self.prefix.wine(self.tool, *given.args, timeout=90, cwd=folder)
        )

    def run_exact(self, scenario):
        """The tool with a UTF-16 command line made here, as a Windows caller
        would pass it; arguments are WTF-8 bytes, so unpaired surrogates too."""

        def run_tool(given, folder):
            command = command_line.write(self.prefix.root / "command", [self.tool, *given.args])
            return self.prefix.wine(self.spawn, wine.Prefix.windows_path(command), timeout=90, cwd=folder)

        return self.run_with(scenario, run_tool)

    def quoted_command(self, args):
        return command_line.quoted([self.tool, *args])

    def case_folder(self):
        """The case's own folder, empty, where its add-in files are made and
        the tool runs."""
        folder = self.prefix.root / "case"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        return folder

    def run_with(self, scenario, run_tool):
        """The case, set up and run; once more from its start where Wine's
        teardown of the tool's process crashed (wine_crashed_on_exit), which
        leaves no status to check."""
        outcome = self.run_once(scenario, run_tool)
        if wine_crashed_on_exit(outcome.status):
            print(f"Wine's teardown of the tool's process crashed ({outcome.stdout!r}); the case runs once more",
                  file=sys.stderr)
            self.clean_up()
            outcome = self.run_once(scenario, run_tool)
        return outcome

    def run_once(self, scenario, run_tool):
        folder = self.case_folder()
        here = wine.Prefix.windows_path(folder)
        scenario = scenario_table.localize(scenario, here, "\\", self.prefix.bits)
        scenario_table.make_files(scenario, folder, self.prefix.bits)
        self.plant_zone_identifiers(scenario, folder)
        scenario = self.with_short_names(scenario, folder)
        scenario = scenario_table.shorten(scenario, self.prefix.short_path)
        world = scenario.world
        text = None if world is None and scenario.world_text is None else scenario_table.world_file_text(scenario)
        self.prefix.reset_world(text)
        if scenario.recorded:
            self.prefix.set_excel_settings(*recorded_settings(world or {}))
        programs = self.programs(world or {}, folder, here)
        self.closed = False
        self.running = self.prefix.start_running(program=programs[0]) if (world or {}).get("running") else None
        try:
            self.others = [
                self.prefix.start_running(instance=n, program=program) for n, program in enumerate(programs[1:], 2)
            ]
            done = run_tool(scenario, folder)
            if self.running is None and wine_failed_to_start_excel(done):
                print(f"Wine could not start the stand-in ({done.stdout!r}); the case runs once more", file=sys.stderr)
                self.prefix.kill_servers()
                done = run_tool(scenario, folder)
            settings = self.close_in_order(scenario.close_order)
        except BaseException:
            self.prefix.kill_servers()
            self.registration.close()
            raise
        return scenario_table.Outcome(
            done.stdout,
            done.stderr,
            done.returncode,
            scenario_table.read_journal(self.prefix.world_dir / "journal"),
            scenario,
            scenario_table.read_processes(self.prefix.world_dir / "journal"),
            settings,
        )

    def plant_zone_identifiers(self, scenario, folder):
        """The world's Zone.Identifier streams, as Wine 8 keeps a stream: a
        file named `<file>:Zone.Identifier` beside the file."""
        here = wine.Prefix.windows_path(folder)
        for path, stream in ((scenario.world or {}).get("zone_identifiers") or {}).items():
            relative = path[len(here) + 1 :].replace("\\", "/")
            (folder / f"{relative}:Zone.Identifier").write_bytes(stream.encode("utf-8"))

    def with_short_names(self, scenario, folder):
        """{short:PATH} in the arguments and the output, as the 8.3 name that
        Wine gives the case folder's file PATH."""
        pattern = re.compile(r"\{short:(.*?)\}")
        names = {}

        def short(match):
            if match.group(1) not in names:
                long_name = wine.Prefix.windows_path(folder / match.group(1))
                names[match.group(1)] = self.prefix.short_path(long_name)
                if names[match.group(1)].lower() == long_name.lower():
                    raise AssertionError(f"Wine gave {long_name} no 8.3 name")
            return names[match.group(1)]

        def text(value):
            return pattern.sub(short, value) if isinstance(value, str) else value

        return dataclasses.replace(scenario, args=[text(a) for a in scenario.args], stdout=text(scenario.stdout))

    def programs(self, world, folder, here):
        """The program that each of the world's Excels runs (None: the
        stand-in as registered), the world's own first. Where the world
        gives Excel's registration, that is registered for the case, and
        the stand-in is copied to each program that the registration or an
        instance's "image" names, as Office's EXCEL.EXE."""
        images = [world.get("image"), *(other.get("image") for other in world.get("others", []))]
        command = world.get("local_server")
        if not command:
            return [None] * len(images)
        self.registration.enter_context(self.prefix.registration_changed())
        self.prefix.wine("reg", "add", f"HKCR\\CLSID\\{wine.CLSID}\\LocalServer32", "/ve", "/t", "REG_SZ", "/d",
                         command, "/f", f"/reg:{self.prefix.bits}", check=True)
        registered = registered_program(command)
        programs = []
        for image in images:
            image = image or registered
            if not image.lower().startswith(here.lower() + "\\"):
                raise ValueError(f"{image} is outside the case's folder")
            copy = pathlib.Path(folder) / image[len(here) + 1:].replace("\\", "/")
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(self.prefix.server_exe, copy)
            programs.append(copy)
        return programs

    def close_in_order(self, order):
        """Closes the case's running Excels as their user does, one after
        another in `order` (1: the world's own), each writing its add-ins
        as it closes; the user's registry as the last one left it."""
        if not order:
            return None
        processes = [self.running, *self.others]
        for instance in order:
            self.prefix.close_instance(instance, processes[instance - 1])
        self.closed = True
        return self.prefix.excel_settings()

    def prefix_journal(self):
        return scenario_table.read_journal(self.prefix.world_dir / "journal")

    def state(self):
        return json.loads((self.prefix.world_dir / "state.json").read_text(encoding="utf-8"))

    def check_after(self, case, scenario, outcome):
        """Nothing is left behind: a started instance has gone once the tool
        ends (the run awaits it, or ends it when it hangs or refuses to
        quit), unless it hung before the run knew its process; a running
        one is still there with its other add-ins unchanged."""
        try:
            faults = (scenario.world or {}).get("faults") or {}
            # An instance that hangs in CreateObject, or in Hwnd, by which
            # the run learns its process, may still run: the run says so.
            unknown_process = any("freeze" in (faults.get(op) or {}) for op in ("CreateObject", "Hwnd"))
            died = any("die" in fault for fault in faults.values())
            if self.running is not None and not died:
                if not self.closed:
                    case.assertIsNone(self.running.poll(), "the running Excel was closed")
                self.check_other_addins(case, scenario)
            elif not unknown_process:
                # The run ends or awaits what it started, and a start that
                # failed ends by itself; what is awaited here is that end,
                # which a busy machine can delay well past the tool's exit.
                left = self.prefix.wait_for_no_servers(STARTED_EXCEL_GONE)
                case.assertEqual(left, [], "a started Excel is still running: "
                                 + "; ".join(map(wine.process_report, left)))
        finally:
            self.clean_up()

    def clean_up(self):
        """Ends what the case started and takes back its registration."""
        self.prefix.kill_servers()
        for process in [self.running, *self.others]:
            if process is not None:
                process.wait(timeout=30)
        self.running = None
        self.others = []
        self.registration.close()
        if not self.prefix.servers():
            self.prefix.no_excel_settings_left(self.prefix_journal())

    def check_other_addins(self, case, scenario):
        """The add-ins that the run did not name, by title or by file, keep
        their states."""
        named = scenario.args[0].lower() if scenario.args else None
        # An install by file switches off the other entries of its file's
        # name, as Excel cannot open both.
        name = re.split(r"[\\/]", named)[-1] if named else None
        others = [
            a for a in scenario.world.get("addins", [])
            if "title" in a and named not in (a["title"].lower(), a.get("file", "").lower())
            and not (a.get("file") and re.split(r"[\\/]", a["file"].lower())[-1] == name)
        ]
        after = {a["title"]: a["installed"] for a in self.state()["addins"]}
        for addin in others:
            case.assertEqual(after[addin["title"]], addin.get("installed", False), f"{addin['title']} changed")


# The reads that the tool makes and a plain script does not: the scan for
# further entries of a title, and what an install asks before and after the
# switch.
TOOLS_OWN_READS = re.compile(r"^(?:get (?:Count|Title|FullName|Version|Installed|IsOpen)|lookup \d+)$")


def recorded_settings(world):
    """The world's add-ins as Excel writes them as it closes: a switched-on
    file as a quoted full path among the OPEN values, one that is off under
    Add-in Manager, a built-in add-in (a title alone) by its name."""
    open_values, manager = [], []
    for addin in world.get("addins", []):
        file = addin.get("file")
        if addin.get("installed"):
            open_values.append(f'"{file}"' if file else addin["title"])
        elif file:
            manager.append(file)
    return open_values, manager


def unreachable(processes):
    """The refusal that names the running Excel, the first process that
    the journal records."""
    return scenario_table.with_processes(
        f"{scenario_table.raised('unreachable')} Excel is running (process {{process}}), but this run cannot"
        " reach it (it runs elevated, or another program started it): close Excel, or run addin_load as its user"
        " at the same level",
        processes,
    )
def registered_program(command):
    """The program of a LocalServer32 command line, as Windows reads it:
    quoted, or up to the first word that ends in .exe."""
    command = command.strip()
    if command.startswith('"'):
        return command[1:].split('"', 1)[0]
    found = re.match(r"(.*?\.exe)(\s|$)", command, re.IGNORECASE)
    return found.group(1) if found else command.split()[0]


def waits(check):
    """Marks a check that spends its time waiting out a bound in real time."""
    check.waits = True
    return check


class Windows(runner.Case):
    """What only the Windows build shows; the fixture holds the stack and
    the installed bin folder."""

    def test_installed_files_are_all_it_needs(self):
        names = sorted(p.name for p in pathlib.Path(self.fixture.bin_dir).iterdir())
        self.assertEqual(names, ["addin_load.exe", "lua51.dll", "luacom.dll"])
        # This prefix is new: nothing but these three and Windows itself is there.
        done = self.fixture.stack.prefix.wine(self.fixture.stack.tool)
        self.assertEqual(done.stdout, USAGE.encode())
        self.assertEqual(done.returncode, 1)

    def test_unicode_titles_round_trip(self):
        world = {"addins": [{"title": "Herramientas para análisis"}, {"title": "分析ツール"}]}
        for name in ("分析ツール", "Herramientas para análisis"):
            with self.subTest(name=name):
                scenario = scenario_table.scenario(name, [name, "install"], world)
                outcome = self.fixture.stack.run(scenario)
                try:
                    self.assertEqual(outcome.stdout, f"Add-In Load Successfully installed {name}\r\n".encode())
                    self.assertEqual(outcome.status, 0)
                    self.assertIn(f"lookup {name}", outcome.journal)
                finally:
                    self.fixture.stack.check_after(self, scenario, outcome)

    def test_type_information_from_the_server(self):
        """With no registered type library the binding asks the server's own
        type information, and still never reads a method as a property."""
        with self.fixture.stack.prefix.registration_changed() as prefix:
            prefix.unregister_typelib()
            scenario = scenario_table.scenario("server's type information", ["Solver Add-in", "install"])
            outcome = self.fixture.stack.run(scenario)
            self.fixture.stack.check_after(self, scenario, outcome)
        self.assertEqual(outcome.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
        scan = [line for n in range(1, 5) for line in (f"lookup {n}", "get Title")]
        self.assertEqual(
            outcome.journal,
            ["start", "get Hwnd", "get Application", "get AddIns", "lookup Solver Add-in", "get Count", *scan,
             "get FullName", "get Version", "get Installed", "put Installed true", "get IsOpen", "quit"],
        )

    def calls_of_a_scan(self, listed):
        """The calls that the stand-in served for an install by file past
        `listed` add-ins, each with a file of its own: {line: how many}."""
        world = {
            "addins": [{"title": f"Listed {i}", "file": f"C:\\listed\\{i}.xlam"} for i in range(listed)],
            "count_calls": True,
        }
        scenario = dataclasses.replace(
            scenario_table.scenario("scan", ["{dir}{sep}Contoso Tools.xlam", "install"], world),
            files=["Contoso Tools.xlam"],
        )
        outcome = self.fixture.stack.run(scenario)
        self.fixture.stack.check_after(self, scenario, outcome)
        self.assertEqual(outcome.status, 0, outcome.stdout)
        log = self.fixture.stack.prefix.world_dir / "calls.log"
        return collections.Counter(log.read_text(encoding="utf-8").splitlines())

    def test_objects_of_one_interface_share_what_is_learnt_of_it(self):
        """Each listed add-in is an AddIn object of its own: past the first,
        one costs its Item, its FullName and its release, and no type
        information, where the library is registered (AddIns.Item is
        declared to return AddIn). With no library the server's own type
        information is asked of each object, which names an interface
        already known; its DISPIDs are asked once all the same."""
        per_addin = {
            "registered": {"AddIns Invoke Item": 1, "AddIn Invoke FullName": 1, "AddIn Release": 1},
            "unregistered": {
                "AddIns Invoke Item": 1, "AddIn GetTypeInfoCount": 1, "AddIn GetTypeInfo": 1,
                "AddIn Invoke FullName": 1, "AddIn Release": 1,
            },
        }
        for registration, expected in per_addin.items():
            with self.subTest(registration=registration):
                with self.fixture.stack.prefix.registration_changed() as prefix:
                    if registration == "unregistered":
                        prefix.unregister_typelib()
                    few, many = self.calls_of_a_scan(2), self.calls_of_a_scan(12)
                more = many - few
                self.assertEqual({line: count / 10 for line, count in more.items()}, expected)
                self.assertEqual(many["AddIn GetIDsOfNames FullName"], 1)

    def test_excel_is_asked_no_type_information(self):
        """Under the registration that names a library (the class's, or, as
        Office registers Excel, none under the class and the library inside
        the program that LocalServer32 starts), the binding reads that
        library in process and asks Excel for no type information of its
        own: each such question is a call into a busy Excel."""
        world = {"count_calls": True}
        scenario = scenario_table.scenario("type information", ["Solver Add-in", "install"], world)
        outcome = self.fixture.stack.run(scenario)
        self.fixture.stack.check_after(self, scenario, outcome)
        self.assertEqual(outcome.status, 0, outcome.stdout)
        log = (self.fixture.stack.prefix.world_dir / "calls.log").read_text(encoding="utf-8").splitlines()
        self.assertIn("_Application Invoke Version", log)
        self.assertEqual([line for line in log if line.split()[1] == "GetTypeInfo"], [])

    def test_no_registered_excel(self):
        with self.fixture.stack.prefix.registration_changed() as prefix:
            prefix.unregister()
            done = prefix.wine(self.fixture.stack.tool, "Solver Add-in", "install")
        self.assertEqual(done.stdout, b"CreateObject(Excel.Application) failed: Invalid class string (0x800401F3)")
        self.assertEqual(done.returncode, 3)

    def test_a_class_with_only_an_in_process_server(self):
        """CreateObject asks for a separate process, as Excel is; a class
        that only a DLL serves is reported in words."""
        clsid = f"HKEY_CLASSES_ROOT\\CLSID\\{wine.CLSID}"
        with self.fixture.stack.prefix.registration_changed(removed=[f"{clsid}\\InprocServer32"]) as prefix:
            prefix.regedit(
                f"[-{clsid}\\LocalServer32]\n\n[{clsid}\\InprocServer32]\n@=\"C:\\\\windows\\\\system32\\\\scrrun.dll\"\n\n"
            )
            done = prefix.wine(self.fixture.stack.tool, "Solver Add-in", "install")
        # REGDB_E_CLASSNOTREG here; REGDB_E_KEYMISSING where the key is there but empty.
        self.assertRegex(
            done.stdout,
            rb"^CreateObject\(Excel\.Application\) failed: the class has only an in-process server, "
            rb"which cannot run as a separate process \(0x8004015[24]\)$",
        )
        self.assertEqual(done.returncode, 3)

    @waits
    def test_wine_carries_out_calls_that_a_message_filter_turns_away(self):
        """Wine 8 asks a server's message filter, but carries a call that it
        turns away out all the same ("retry call later not implemented"), so
        the client's own filter is never asked to retry: the run succeeds
        under Wine where Windows would fail it as rejected after 30 s."""
        world = {"busy": {"seconds": 38, "filter": True}}
        scenario = scenario_table.scenario("filter", ["Solver Add-in", "install"], world)
        outcome = self.fixture.stack.run(scenario)
        self.fixture.stack.check_after(self, scenario, outcome)
        self.assertEqual(outcome.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
        self.assertGreater(self.fixture.stack.state()["rejected_by_filter"], 0)

    def test_vbscript_drives_the_stand_in_as_excel(self):
        """A VBScript, as administrators script Excel, leaves the same journal
        as the tool but for the reads that only the tool makes (its scan for
        further entries of the title, and what it asks before and after the
        switch), and meets a missing add-in as error 9."""
        script = self.fixture.stack.prefix.root / "peer.vbs"
        script.write_text(
            'Set xls = CreateObject("Excel.Application")\r\n'
            "window = xls.Hwnd\r\n"
            "On Error Resume Next\r\n"
            "Set xaddin = xls.Application.AddIns(WScript.Arguments(0))\r\n"
            "If Err.Number <> 0 Then\r\n"
            '  WScript.Echo Err.Number & " " & Err.Description\r\n'
            "  Err.Clear\r\n"
            "Else\r\n"
            "  xaddin.Installed = True\r\n"
            "End If\r\n"
            "On Error GoTo 0\r\n"
            "xls.Quit\r\n",
            encoding="ascii",
        )
        for name, echoed in (("Solver Add-in", b""), ("Nonesuch", b"9 Subscript out of range")):
            with self.subTest(name=name):
                self.fixture.stack.prefix.reset_world(None)
                peer = self.fixture.stack.prefix.wine("cscript", "//nologo", wine.Prefix.windows_path(script), name)
                peer_journal = scenario_table.read_journal(self.fixture.stack.prefix.world_dir / "journal")
                self.assertEqual(peer.stdout.strip(), echoed)
                self.assertEqual(self.fixture.stack.prefix.wait_for_no_servers(15), [])
                scenario = scenario_table.scenario(name, [name, "install"])
                ours = self.fixture.stack.run(scenario)
                self.fixture.stack.check_after(self, scenario, ours)
                self.assertEqual(peer_journal, [line for line in ours.journal if not TOOLS_OWN_READS.match(line)])

    @waits
    def test_a_hung_started_excel_is_ended_with_the_run(self):
        """The run learns the process of the Excel it starts from
        Application.Hwnd and ends it when a call goes unanswered: no
        stand-in outlives the run (check_after), without a test's stop."""
        scenario = dataclasses.replace(
            scenario_table.scenario(
                "hangs in Add",
                ["{dir}{sep}Contoso Tools.xlam", "install"],
                {"addins": [], "faults": {"Add": {"freeze": True}}},
                stdout="Add failed: Excel did not answer for 60 seconds; the Excel that this run started was ended: nothing was changed",
                status=3,
                journal=["start", "get Hwnd", "get Version", "get Application", "get AddIns", "get Count",
                         "add {dir}{sep}Contoso Tools.xlam"],
            ),
            files=["Contoso Tools.xlam"],
        )
        outcome = self.fixture.stack.run(scenario)
        try:
            scenario_table.check(self, outcome.scenario, outcome, self.fixture.stack.newline)
        finally:
            self.fixture.stack.check_after(self, outcome.scenario, outcome)

    def test_only_the_registered_excel_counts(self):
        """A stand-in that runs but is hidden from GetObject, as an elevated
        Excel is, is found by the full path of the image that the class's
        LocalServer32 names, quoted or not: the run fails, names its process
        and starts no second Excel. The same program run from another folder
        is another program: the run starts an Excel of its own."""
        prefix = self.fixture.stack.prefix
        copy = prefix.root / "Program Files" / "Excel Stand-in" / prefix.server_exe.name
        copy.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(prefix.server_exe, copy)
        world_dir = wine.Prefix.windows_path(prefix.world_dir)
        unquoted = f"{wine.Prefix.windows_path(copy)} /automation --dir {world_dir}"
        # REG_EXPAND_SZ, as an installer may register it: the tool's own
        # environment expands it, as COM's does.
        expandable = f'"%ADDIN_LOAD_STANDIN_HOME%\\{copy.name}" --dir {world_dir}'
        # (registered value, where the hidden instance's program is, refused)
        # The path as the registration spells it, in other letter case:
        # Windows names files without regard to it.
        other_case = f'"{wine.Prefix.windows_path(prefix.server_exe).upper()}" --dir {world_dir}'
        forms = {
            "quoted, with arguments": (None, prefix.server_exe, True),
            "in other letter case": (("REG_SZ", other_case), prefix.server_exe, True),
            "unquoted, blanks in its folders, arguments": (("REG_SZ", unquoted), copy, True),
            "an environment variable in it": (("REG_EXPAND_SZ", expandable), copy, True),
            "another program of the same name": (None, copy, False),
        }
        prefix.env["ADDIN_LOAD_STANDIN_HOME"] = wine.Prefix.windows_path(copy.parent)
        self.addCleanup(prefix.env.pop, "ADDIN_LOAD_STANDIN_HOME")
        world = {"running": True, "faults": {"GetObject": {"nothing": True}}}
        registered = prefix.server_exe
        for form, (command, program, refused) in forms.items():
            with self.subTest(form=form), prefix.registration_changed():
                if command:
                    # reg add, since Wine's reg import reads REG_EXPAND_SZ data as bytes.
                    kind, value = command
                    prefix.wine("reg", "add", f"HKCR\\CLSID\\{wine.CLSID}\\LocalServer32", "/ve", "/t", kind,
                                "/d", value, "/f", f"/reg:{prefix.bits}", check=True)
                prefix.server_exe = program
                scenario = scenario_table.scenario(form, ["Solver Add-in", "install"], world)
                try:
                    outcome = self.fixture.stack.run(scenario)
                finally:
                    prefix.server_exe = registered
                try:
                    if refused:
                        self.assertEqual(outcome.stdout, unreachable(outcome.processes).encode())
                        self.assertEqual(outcome.status, 3)
                        self.assertEqual(outcome.journal, [], "a second Excel was started")
                        self.assertEqual(len(prefix.servers()), 1)
                    else:
                        self.assertEqual(outcome.stdout, b"Add-In Load Successfully installed Solver Add-in\r\n")
                        self.assertEqual(outcome.journal[0], "start")
                finally:
                    self.fixture.stack.check_after(self, scenario, outcome)

    def test_the_run_knows_its_account(self):
        """The binding reads the run's account as a user's SID (Wine runs
        every program as the prefix's user), which no service account has:
        an account that cannot be read would let a service run through."""
        done = self.fixture.stack.prefix.wine(wine.Prefix.windows_path(self.fixture.account_probe))
        sid, service = done.stdout.decode().splitlines()
        self.assertRegex(sid, r"^S-1-5-21(-\d+){4}$")
        self.assertEqual(service, "")

    def test_both_stand_ins_tell_the_same_kind_of_each_member(self):
        """Each of Excel's members is read or called alike on both stacks:
        the COM stand-in's type library, as the binding reads it, gives
        each member the kind that the Linux stand-in answers."""
        done = self.fixture.stack.prefix.wine(wine.Prefix.windows_path(self.fixture.kinds_probe))
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def test_interfaces_that_share_a_member_name_keep_their_own_dispids(self):
        """What the binding learns of an interface is the interface's own: of
        two that give Count different DISPIDs, each is called by its own,
        and none of their type information is held once their objects have
        gone, before COM closes."""
        done = self.fixture.stack.prefix.wine(wine.Prefix.windows_path(self.fixture.dispatch_probe))
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def run_tool(self, *args):
        done = self.fixture.stack.prefix.wine(self.fixture.stack.tool, *args, timeout=120)
        return done.stdout.decode("utf-8", "replace"), done.returncode

    @waits
    def test_excel_keeps_add_in_states_in_the_registry(self):
        """As Excel does, the stand-in writes which add-ins are on to the
        user's registry when it closes after Quit (a file of its add-ins
        folder by name, any other by its quoted full path, one that is off
        under Add-in Manager), and reads them when it starts; one that is
        ended before it closes loses its change."""
        prefix = self.fixture.stack.prefix
        self.addCleanup(prefix.clear_excel_settings)
        self.addCleanup(prefix.kill_servers)
        folder = self.fixture.stack.case_folder()
        for name in ("AddIns/Folder Tool.xlam", "Vendor/Contoso Tools.xlam"):
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(b"PK\x05\x06" + bytes(18))
        here = wine.Prefix.windows_path(folder)
        vendor = f"{here}\\Vendor\\Contoso Tools.xlam"
        world = {"addins": [{"title": "Solver Add-in"}], "addins_folder": f"{here}\\AddIns"}
        prefix.reset_world(json.dumps(world))
        on, off = f'"{vendor}"', vendor
        steps = [
            # (arguments, world keys, status, OPEN values, Add-in Manager); the
            # vendor's file is added once, and listed from the registry after.
            ([vendor, "install"], {}, 0, [on], []),
            (["Folder Tool", "install"], {}, 0, ["Folder Tool.xlam", on], []),
            # Ended past the bound before it closed: its change is lost.
            (["Solver Add-in", "install"], {"close_delay": 90}, 3, ["Folder Tool.xlam", on], []),
            ([vendor, "uninstall"], {}, 0, ["Folder Tool.xlam"], [off]),
            ([vendor, "install"], {}, 0, ["Folder Tool.xlam", on], []),
        ]
        added = "add " + vendor.replace("\\", "\\\\")  # as the journal escapes it
        for n, (args, keys, status, opened, manager) in enumerate(steps):
            with self.subTest(args=args, **keys):
                (prefix.world_dir / "world.json").write_text(json.dumps({**world, **keys}), encoding="utf-8")
                (prefix.world_dir / "journal").unlink(missing_ok=True)
                out, code = self.run_tool(*args)
                self.assertEqual(code, status, out)
                self.assertEqual(added in self.fixture.stack.prefix_journal(), n == 0)
                self.assertEqual(prefix.excel_settings(), {"open": opened, "manager": manager})
                self.assertEqual(prefix.wait_for_no_servers(5), [])

    def test_of_two_excels_the_last_to_close_wins(self):
        """Two instances read the registry as they start and each writes its
        own add-ins as it closes: the change of the one that closes first is
        lost."""
        prefix = self.fixture.stack.prefix
        self.addCleanup(prefix.clear_excel_settings)
        self.addCleanup(prefix.kill_servers)
        script, go = prefix.root / "two.vbs", prefix.root / "go"
        script.write_text(
            'Set fso = CreateObject("Scripting.FileSystemObject")\r\n'
            'Set a = CreateObject("Excel.Application")\r\n'
            'Set b = CreateObject("Excel.Application")\r\n'
            'a.AddIns("Analysis ToolPak").Installed = True\r\n'
            'b.AddIns("Solver Add-in").Installed = True\r\n'
            'If WScript.Arguments(0) = "a" Then\r\n'
            "  Set first = a : Set last = b\r\n"
            "Else\r\n"
            "  Set first = b : Set last = a\r\n"
            "End If\r\n"
            "Set a = Nothing : Set b = Nothing\r\n"
            "first.Quit : Set first = Nothing\r\n"
            # No WScript.Sleep: Wine 8's cscript silently ended the script there.
            "Do Until fso.FileExists(WScript.Arguments(1))\r\n"
            "  waited = waited + 1\r\n"
            "Loop\r\n"
            "last.Quit : Set last = Nothing\r\n",
            encoding="ascii",
        )
        for first, kept in (("a", "Solver Add-in"), ("b", "Analysis ToolPak")):
            with self.subTest(first_to_close=first):
                # An Excel that a failed subtest left is not counted as this one's.
                prefix.kill_servers()
                prefix.reset_world(None)
                go.unlink(missing_ok=True)
                peer = subprocess.Popen(
                    ["wine", "cscript", "//nologo", wine.Prefix.windows_path(script), first, wine.Prefix.windows_path(go)],
                    env=prefix.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                )
                try:
                    # The first has closed, and written, before the last is let go.
                    deadline = time.monotonic() + 30
                    while not (self.fixture.stack.prefix_journal().count("quit") == 1 and len(prefix.servers()) == 1):
                        self.assertIsNone(peer.poll(), "the script ended early")
                        self.assertLess(time.monotonic(), deadline, "the first Excel did not close after its Quit")
                        time.sleep(0.05)
                    go.touch()
                    self.assertEqual(peer.wait(timeout=60), 0)
                finally:
                    if peer.poll() is None:
                        peer.kill()
                self.assertEqual(prefix.wait_for_no_servers(10), [])
                self.assertEqual(prefix.excel_settings(), {"open": [kept], "manager": []})


# The longest command line that CreateProcess takes, in UTF-16 units, with
# its terminator.
LONGEST_COMMAND_LINE = 32767


def hostile_cases(quoted_command):
    cases = list(hostile.word_cases())
    names = dict(hostile.NAMES)
    names["unpaired surrogates"] = "\ud800 a\udc00 \udbff\ud800".encode("utf-8", "surrogatepass")
    fixed = len(quoted_command(["", "install"]))
    names["longest command line"] = b"n" * (LONGEST_COMMAND_LINE - 1 - fixed)
    cases += [hostile.name_case(label, name) for label, name in names.items()]
    return cases


def windows_checks():
    return {f"windows/{name[len('test_'):]}": name for name in unittest.defaultTestLoader.getTestCaseNames(Windows)}


def all_cases():
    placeholder = command_line.quoted
    return scenario_table.by_id(
        {"scenario": scenario_table.on("windows", scenario_table.load()), "hostile": hostile_cases(placeholder)}
    )


def case_ids():
    return [*all_cases(), *windows_checks()]


def waiting_ids():
    scenarios = [i for i, scenario in all_cases().items() if scenario_table.waits(scenario)]
    checks = [i for i, name in windows_checks().items() if getattr(getattr(Windows, name), "waits", False)]
    return scenarios + checks


def prefix_ids(resources):
    allotment = json.loads(pathlib.Path(resources).read_text(encoding="utf-8"))
    return [entry["id"] for entry in allotment["local"][0]["wine_prefix"]]


def given_prefix():
    """The prefix CTest allotted to this case ("id:2,slots:1"), if any."""
    allotted = os.environ.get("CTEST_RESOURCE_GROUP_0_WINE_PREFIX")
    if not allotted:
        return None
    fields = dict(item.split(":", 1) for item in allotted.split(","))
    return fields["id"]


@contextlib.contextmanager
def held(root):
    """The prefix for this process alone, for runs outside CTest's allotment."""
    root.mkdir(parents=True, exist_ok=True)
    with open(root / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def run_cases(options, ids):
    prefix_id = given_prefix()
    root = pathlib.Path(options.prefixes) / (prefix_id or "0")
    with held(root) if prefix_id is None else contextlib.nullcontext():
        prefix = wine.Prefix(options.server, root=root)
        if not prefix.booted():
            sys.exit(f"no Wine prefix at {root}: run the cases through ctest, whose fixture boots it")
        stack = WineStack(prefix, options.bin, options.spawn)
        cases = scenario_table.by_id(
            {
                "scenario": scenario_table.on("windows", scenario_table.load()),
                "hostile": hostile_cases(stack.quoted_command),
            }
        )
        checks = windows_checks()
        tests = unittest.TestSuite()
        plain = {i: cases[i] for i in ids if i.startswith("scenario/")}
        exact = {i: cases[i] for i in ids if i.startswith("hostile/")}
        tests.addTests(scenario_table.suite(stack, plain))
        tests.addTests(scenario_table.suite(stack, exact, run=stack.run_exact))
        fixture = types.SimpleNamespace(
            stack=stack,
            bin_dir=options.bin,
            account_probe=options.account_probe,
            kinds_probe=options.kinds_probe,
            dispatch_probe=options.dispatch_probe,
        )
        tests.addTests(runner.suite(fixture, Windows, names=[checks[i] for i in ids if i in checks]))
        prefix.serve()
        return runner.run(tests)


def every_prefix(options, action):
    prefixes = [wine.Prefix(options.server, root=pathlib.Path(options.prefixes) / i) for i in prefix_ids(options.resources)]
    with concurrent.futures.ThreadPoolExecutor() as pool:
        list(pool.map(action, prefixes))


def boot_every_prefix(options):
    """One boot, the template that every prefix of the test run copies: many
    prefixes let the cases that wait run side by side, and booting each
    would cost a CPU-bound boot apiece."""
    template = os.environ.get(wine.TEMPLATE_VARIABLE)
    if not template:
        sys.exit(f"{wine.TEMPLATE_VARIABLE} names no folder for the booted template")
    wine.make_template(template)
    prefixes = [wine.Prefix(options.server, root=pathlib.Path(options.prefixes) / i) for i in prefix_ids(options.resources)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(wine.Prefix.boot, prefixes))


def close_every_prefix(options):
    every_prefix(options, wine.Prefix.close)
    if os.environ.get(wine.TEMPLATE_VARIABLE):
        shutil.rmtree(os.environ[wine.TEMPLATE_VARIABLE], ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print the case ids")
    parser.add_argument("--list-waiting", action="store_true", help="print the ids of the cases that mostly wait")
    parser.add_argument("--prefixes", help="the folder that holds the prefixes")
    parser.add_argument("--resources", help="CTest's resource file, which names the prefixes")
    parser.add_argument("--bin", help="the installed bin folder")
    parser.add_argument("--server", help="the stand-in Excel server exe")
    parser.add_argument("--spawn", help="the exe that runs a UTF-16 command line")
    parser.add_argument("--account-probe", help="the exe that prints the account as the binding reads it")
    parser.add_argument("--kinds-probe", help="the exe that compares the stand-ins' kinds of Excel's members")
    parser.add_argument("--dispatch-probe", help="the exe that checks what the binding learns of interfaces")
    parser.add_argument("--boot", action="store_true")
    parser.add_argument("--close", action="store_true")
    parser.add_argument("ids", nargs="*")
    options = parser.parse_args()
    if options.list or options.list_waiting:
        print("\n".join(case_ids() if options.list else waiting_ids()))
        return
    if options.boot:
        boot_every_prefix(options)
        return
    if options.close:
        close_every_prefix(options)
        return
    unknown = [i for i in options.ids if i not in case_ids()]
    if unknown or not options.ids:
        parser.error(f"unknown cases: {unknown}" if unknown else "name the cases to run")
    sys.exit(0 if run_cases(options, options.ids) else 1)


if __name__ == "__main__":
    main()
