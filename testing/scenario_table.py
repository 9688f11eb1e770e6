"""The scenario table and the checks that every stack runs it with.

A stack knows how to set a world up on its platform and run the tool there;
this module knows what a scenario asks for and whether the outcome meets it.
"""

import dataclasses
import functools
import io
import json
import pathlib
import re
import unittest
import zipfile

from testing import runner

ROOT = pathlib.Path(__file__).resolve().parent.parent  # the source root
TABLE = ROOT / "tests" / "scenarios.json"
SCRIPT = ROOT / "installer" / "addin_load.lua"


@dataclasses.dataclass
class Scenario:
    name: str
    args: list
    world: object  # None for the built-in world, else a dict
    world_text: object  # raw world file text, for malformed ones
    stdout: object  # expected text or bytes, with \n for the platform's line ending
    stdout_regex: object
    status: int
    journal: list
    platforms: object
    # add-in files to make in the case's folder: a name (an empty .xlam), or
    # {"name": ..., "bits": "own" | "other"} for an .xll of the stand-in's own
    # bitness or of the other one, {"name": ..., "signed": true | false} for
    # a signed or unsigned .xll or .xlam (make_files)
    files: list = dataclasses.field(default_factory=list)
    # With several Excels: the order in which they close after the run (1 is
    # the world's own, 2... its "others"), and the add-ins that the user's
    # registry holds then, as Excel writes them ({"open": [...], "manager":
    # [...]}): the last to close wins.
    close_order: object = None
    settings: object = None
    # Whether the user's registry holds the world's add-ins as Excel last
    # wrote them, before the run (the simulated Excel's record is always its
    # world's; under Wine the runner writes it).
    recorded: bool = False


@dataclasses.dataclass
class Outcome:
    stdout: bytes
    stderr: bytes
    status: int
    journal: list
    scenario: object = None  # the scenario as localized for the run, where its stack did
    # the ids of the stand-in's processes, in the order they started, as the
    # journal records them beside its lines
    processes: list = dataclasses.field(default_factory=list)
    settings: object = None  # what the Excels left in the registry, closed in the scenario's order


CHUNK = "installer/addin_load.lua"  # the name that the host gives the script's chunk


@functools.lru_cache(maxsize=None)
def script_lines():
    return SCRIPT.read_text(encoding="utf-8").splitlines()


@functools.lru_cache(maxsize=None)
def raise_site(key):
    """The number of the one script line that raises the message `key` of
    the script's `messages` table: `error(messages.KEY)`, or
    `error(messages.KEY:format(...))` where the run fills something in."""
    site = re.compile(rf"\berror\(messages\.{re.escape(key)}\b")
    found = [n for n, line in enumerate(script_lines(), 1) if site.search(line)]
    if len(found) != 1:
        raise LookupError(f"messages.{key} is raised from {len(found)} lines of {SCRIPT.name}, not one")
    return found[0]


def raised(key):
    """The position that Lua puts before the message `key` as the script
    raises it."""
    return f'[string "{CHUNK}"]:{raise_site(key)}:'


RAISED = re.compile(r"\{raised:(\w+)\}")


def expand(text):
    """The text with each {raised:KEY} as the position of that message's
    raise. A key that names no single raise leaves a text saying so, which
    fails the cases that name it, and only those."""

    def position(match):
        try:
            return raised(match.group(1))
        except LookupError as problem:
            return f"<{problem}>"

    return RAISED.sub(position, text)


def load(path=TABLE):
    table = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    worlds = table.get("worlds", {})
    scenarios = []
    for entry in table["scenarios"]:
        world = entry.get("world")
        if isinstance(world, str):
            world = worlds[world]
        scenarios.append(
            Scenario(
                name=entry["name"],
                args=entry["args"],
                world=world,
                world_text=entry.get("world_text"),
                stdout=expand(entry["stdout"]) if "stdout" in entry else None,
                stdout_regex=entry.get("stdout_regex"),
                status=entry["status"],
                journal=entry["journal"],
                platforms=entry.get("platforms"),
                files=entry.get("files", []),
                close_order=entry.get("close_order"),
                settings=entry.get("settings"),
                recorded=entry.get("recorded", False),
            )
        )
    return scenarios


def scenario(name, args, world=None, **expected):
    """A scenario made in code, for checks that the table cannot hold."""
    return Scenario(
        name=name,
        args=args,
        world=world,
        world_text=None,
        stdout=expected.get("stdout"),
        stdout_regex=expected.get("stdout_regex"),
        status=expected.get("status", 0),
        journal=expected.get("journal", []),
        platforms=None,
    )


def localize(scenario, folder, separator, bits):
    """The scenario for a run whose current folder is `folder`, as the
    stack's platform writes it: {dir} stands for that folder and {sep} for
    the platform's separator, {own_bits} and {other_bits} for the stand-in's
    bitness and the other one, in the arguments, the world and what must
    come out; in the journal as the journal writes them, each backslash
    escaped."""
    places = {"{own_bits}": str(bits), "{other_bits}": str(96 - bits)}

    def text(value, escape=lambda s: s):
        if isinstance(value, str):
            value = value.replace("{dir}", escape(folder)).replace("{sep}", escape(separator))
            for place, bits_text in places.items():
                value = value.replace(place, bits_text)
            return value
        if isinstance(value, list):
            return [text(v, escape) for v in value]
        if isinstance(value, dict):
            return {text(k, escape): text(v, escape) for k, v in value.items()}
        return value

    return dataclasses.replace(
        scenario,
        args=text(scenario.args),
        world=text(scenario.world),
        stdout=text(scenario.stdout),
        stdout_regex=text(scenario.stdout_regex),
        journal=text(scenario.journal, lambda s: s.replace("\\", "\\\\")),
        files=text(scenario.files),
        settings=text(scenario.settings),
    )


SHORT = re.compile(r"\{short:(.*?)\}")


def shorten(scenario, short):
    """The scenario with each {short:PATH} of its world (PATH a folder or file
    of the case, localized) in the 8.3 form that `short` makes of it, once
    the case's files are there: Windows knows the form of each file, Linux
    has none, and a link stands for it there."""

    def text(value):
        if isinstance(value, str):
            return SHORT.sub(lambda m: short(m.group(1)), value)
        if isinstance(value, list):
            return [text(v) for v in value]
        if isinstance(value, dict):
            return {k: text(v) for k, v in value.items()}
        return value

    return dataclasses.replace(scenario, world=text(scenario.world))


def linked_short_path(path):
    """An 8.3-like name beside a file or folder (PROGRA~1 for "Program
    Files", CONTOS~1.XLA for "Contoso Tools.xlam", MICROS~1.EXE for MICROSOFTEXCEL.EXE), as a link to it:
    another name of the same file, as Windows' 8.3 name is."""
    path = pathlib.Path(path)
    # A file keeps the first three letters of its extension, as an 8.3 name
    # does (CONTOS~1.XLA, MICROS~1.EXE).
    extension = path.suffix.upper()[:4] if path.is_file() else ""
    name = path.name[: -len(path.suffix)] if extension else path.name
    stem = re.sub(r"[^0-9A-Za-z]", "", name).upper()[:6]
    link = path.with_name(f"{stem}~1{extension}")
    if not link.exists():
        link.symlink_to(path.name, target_is_directory=path.is_dir())
    return str(link)


def pe_image(bits, signed=False):
    """The headers of a DLL of that bitness, as far as a loader reads its
    machine: the DOS header, the PE signature, the file header; signed, an
    optional header too whose certificate table is where an Authenticode
    signature would be."""
    machine = {32: 0x14C, 64: 0x8664}[bits]
    dos = b"MZ" + bytes(0x3A) + (0x40).to_bytes(4, "little")
    image = dos + b"PE\0\0" + machine.to_bytes(2, "little") + bytes(18)
    if not signed:
        return image
    count_at = 92 if bits == 32 else 108
    optional = bytearray(count_at + 4 + 16 * 8)
    optional[0:2] = (0x10B if bits == 32 else 0x20B).to_bytes(2, "little")
    optional[count_at : count_at + 4] = (16).to_bytes(4, "little")
    certificate = count_at + 4 + 4 * 8
    optional[certificate : certificate + 8] = (0x2000).to_bytes(4, "little") + (0x1A8).to_bytes(4, "little")
    return image + bytes(optional)


def package(signed):
    """An .xlam's zip with a VBA project, and its signature where signed."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("xl/vbaProject.bin", b"")
        if signed:
            archive.writestr("xl/vbaProjectSignature.bin", b"")
    return out.getvalue()


def make_files(scenario, folder, bits):
    """Makes the scenario's add-in files under `folder` (a local path), an
    .xll's for a stand-in of `bits`: a name is an empty .xlam; {"name",
    "bits": "own" | "other"} an .xll of that bitness, {"name", "signed"} an
    .xlam with a VBA project, an .xll of the stand-in's own bitness, signed
    or not."""
    for entry in scenario.files:
        name = entry if isinstance(entry, str) else entry["name"]
        path = pathlib.Path(folder) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(entry, str):
            path.write_bytes(b"PK\x05\x06" + bytes(18))  # an empty zip, as an .xlam is a zip
        elif name.lower().endswith(".xll"):
            own = entry.get("bits", "own") == "own"
            path.write_bytes(pe_image(bits if own else 96 - bits, entry.get("signed", False)))
        else:
            path.write_bytes(package(entry.get("signed", False)))


def world_file_text(scenario):
    if scenario.world_text is not None:
        return scenario.world_text
    return json.dumps(scenario.world, ensure_ascii=False)


def with_processes(text, processes):
    """The text with {process} standing for the id of the stand-in's first
    process, and {process:N} for the Nth's; a process that did not run is
    left named so, and fails the comparison."""

    def named(match):
        n = int(match.group(1) or 1)
        return str(processes[n - 1]) if 0 < n <= len(processes) else match.group(0)

    return re.sub(r"\{process(?::(\d+))?\}", named, text)


def check(case, scenario, outcome, newline="\n"):
    """Asserts what every stack must show for a scenario."""
    if scenario.stdout is not None:
        expected = scenario.stdout
        if isinstance(expected, str):
            expected = with_processes(expected, outcome.processes)
        if isinstance(expected, str):
            expected = expected.encode("utf-8")
        # {CR} and {LF} are line-end bytes of a name, written as they came.
        expected = expected.replace(b"\n", newline.encode()).replace(b"{CR}", b"\r").replace(b"{LF}", b"\n")
        case.assertEqual(outcome.stdout, expected)
    else:
        case.assertRegex(outcome.stdout.decode("utf-8", "replace"), scenario.stdout_regex)
    case.assertEqual(outcome.status, scenario.status, outcome.stdout)
    case.assertEqual(outcome.journal, scenario.journal)
    if scenario.settings is not None:
        case.assertEqual(outcome.settings, scenario.settings, f"closed in the order {scenario.close_order}")


def slug(name):
    return re.sub(r"\W+", "_", name, flags=re.ASCII).strip("_").lower()


def by_id(groups):
    """Case ids ("group/slug") for the scenarios of each group, which CTest
    names its tests by; two cases that would share an id are an error."""
    cases = {}
    for group, scenarios in groups.items():
        for scenario in scenarios:
            case_id = f"{group}/{slug(scenario.name)}"
            if case_id in cases:
                raise ValueError(f"two cases are named {case_id}")
            cases[case_id] = scenario
    return cases


def suite(stack, cases, run=None):
    """One test for each of `cases` ({id: scenario}), run on the stack (with
    `run`, where the stack has another way to run these)."""
    run = run or stack.run
    Scenarios = type("Scenarios", (runner.Case,), {})
    for case_id, scenario in cases.items():

        def test(self, scenario=scenario):
            outcome = run(scenario)
            scenario = outcome.scenario or scenario
            try:
                check(self, scenario, outcome, stack.newline)
            finally:
                stack.check_after(self, scenario, outcome)

        setattr(Scenarios, f"test_{slug(case_id)}", test)
    return unittest.defaultTestLoader.loadTestsFromTestCase(Scenarios)


# A busy Excel or a slow close shorter than this keeps a case short. An
# Excel that turns a number of calls away is no waiting case: the case
# counts its refusals within the bound, and each refusal's time counts
# against it, so it runs with the working cases, not in the crowd of Wine
# starts that the waiting ones make.
LONG_WAIT_SECONDS = 10


def waits(scenario):
    """Whether the case spends its time waiting out a bound in real time (a
    frozen Excel, one that stays busy or is slow to close) rather than
    working: such cases can run side by side beyond the working ones."""
    world = scenario.world if isinstance(scenario.world, dict) else {}
    # A second Excel that freezes or answers late keeps the case waiting as
    # long as the first one would.
    faults = [*(world.get("faults") or {}).values()]
    for other in world.get("others") or []:
        faults += (other.get("faults") or {}).values()
    busy = world.get("busy") or {}
    # So does another program's hung entry in the running object table.
    hung = any(entry.get("kind") == "frozen" for entry in world.get("table_entries") or [])
    return (
        hung
        or any("freeze" in fault or fault.get("delay", 0) >= LONG_WAIT_SECONDS for fault in faults)
        or busy.get("seconds", 0) >= LONG_WAIT_SECONDS
        or world.get("close_delay", 0) >= LONG_WAIT_SECONDS
    )


def on(platform, scenarios):
    return [s for s in scenarios if not s.platforms or platform in s.platforms]


def read_processes(journal):
    """The process ids that the stand-ins recorded beside the journal at
    `journal`, in order."""
    path = pathlib.Path(f"{journal}.processes")
    return [int(line) for line in path.read_text(encoding="ascii").split()] if path.exists() else []


def read_journal(path):
    path = pathlib.Path(path)
    if not path.exists():
        return []
    lines = path.read_bytes().decode("utf-8", "surrogateescape").split("\n")
    return lines[:-1] if lines and lines[-1] == "" else lines
