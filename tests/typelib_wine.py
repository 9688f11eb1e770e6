"""The scenario table under Wine against the stand-in Excel as Office
registers it: an Excel-sized type library, registered in each way a machine
can have it, and a 64-bit stand-in registered in the 64-bit registry view
only, as 64-bit Office is, driven by the 32-bit tool. Each case runs in a
prefix of its own, with the same checks as run_wine.py: the journal, and no
started Excel left running.

    typelib_wine.py --list                                              the case names
    typelib_wine.py --bin DIR --server EXE --server64 EXE --case NAME
"""

import argparse
import json
import re
import types
import unittest

import run_wine
from testing import runner, scenario_table, wine

# case: (which server, how its library is registered, the library's size)
CASES = {
    "x86-class-excel": ("server", "class", "excel"),
    "x86-office-excel": ("server", "office", "excel"),
    "x64-class-excel": ("server64", "class", "excel"),
    "x64-office-excel": ("server64", "office", "excel"),
    "x64-office-small": ("server64", "office", "small"),
    "x64-none-excel": ("server64", "none", "excel"),
}


def frozen(scenario):
    return any("freeze" in fault for fault in ((scenario.world or {}).get("faults") or {}).values())


def call(line):
    """A journal line as the binding meets it: the member and how it is
    called (an index by number or by name, a file or a workbook to add),
    not the value passed."""
    found = re.fullmatch(r"((?:excel \d+: )?)(lookup|add) (.*)", line)
    if not found:
        return line
    instance, member, value = found.groups()
    if member == "lookup":
        return instance + ("lookup #" if value.isdigit() else "lookup $")
    return instance + ("add workbook" if value == "workbook" else "add $")


def reaching_the_binding(world):
    """What of a world can change how the binding reaches Excel's members:
    the faults by operation and kind, busy answers, type information, the
    version (members it lacks), the running object table's other entries,
    Excel's registration and image, and the further Excels."""
    world = world or {}

    def faults(given):
        return {operation: sorted(fault) for operation, fault in (given or {}).items()}

    return json.dumps({
        "faults": faults(world.get("faults")), "busy": sorted(world.get("busy") or {}),
        "type_info": world.get("type_info", True), "version": world.get("version"),
        "table_entries": world.get("table_entries"), "late_registration": "late_registration" in world,
        "local_server": "local_server" in world, "image": "image" in world,
        "others": [(other.get("hidden", False), faults(other.get("faults")), "image" in other)
                   for other in world.get("others", [])],
    }, sort_keys=True)


def one_for_each_way_in(scenarios):
    """The first scenario of each way that the binding reaches Excel: the
    same calls in the same order (call()) over a world that reaches the
    binding alike (reaching_the_binding()). What a registration changes is
    how the binding resolves each member (its DISPID, its kind, where its
    type information comes from, what is cached per interface), which
    depends on those calls alone; the scenarios that share them differ only
    in the script's facts (titles, files and their spellings, policies,
    the mark of the web, settings), which the table's own run under Wine
    checks, and would repeat the same resolution here."""
    seen, kept = set(), []
    for scenario in scenarios:
        way = (tuple(call(line) for line in scenario.journal), reaching_the_binding(scenario.world))
        if way not in seen:
            seen.add(way)
            kept.append(scenario)
    return kept


def table(registration):
    """The table's scenarios that reach Excel, less those that wait out the
    bounds (38 s of a busy Excel, 60 s of a frozen one or of one that does
    not close: the short busy case stays, and the bounds are the binding's,
    whatever the library); with no registered library, the lifecycle cases
    alone, each of which reads the server's own type information; of those,
    one for each way that the binding reaches Excel (one_for_each_way_in)."""
    scenarios = [
        s for s in scenario_table.on("windows", scenario_table.load())
        if s.journal and not ((s.world or {}).get("busy") or {}).get("seconds") and not frozen(s)
        and not scenario_table.waits(s) and (s.world or {}).get("close_delay", 0) < 60
    ]
    if registration == "none":
        scenarios = [s for s in scenarios if s.status == 0 and not (s.world or {}).get("faults")]
    return one_for_each_way_in(scenarios)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--bin", help="the installed bin folder")
    parser.add_argument("--server", help="the 32-bit stand-in Excel server exe")
    parser.add_argument("--server64", help="the 64-bit stand-in Excel server exe")
    parser.add_argument("--spawn", help="the exe that runs a UTF-16 command line")
    parser.add_argument("--case", choices=sorted(CASES))
    options = parser.parse_args()
    if options.list:
        print("\n".join(CASES))
        return
    if not (options.bin and options.server and options.server64 and options.spawn and options.case):
        parser.error("--bin, --server, --server64, --spawn and --case are required")

    server, registration, library = CASES[options.case]
    prefix = wine.Prefix(getattr(options, server), registration=registration, library=library)

    def tests_in(prefix):
        stack = run_wine.WineStack(prefix, options.bin, options.spawn)
        tests = unittest.TestSuite()
        tests.addTests(scenario_table.suite(stack, scenario_table.by_id({"scenario": table(registration)})))
        fixture = types.SimpleNamespace(stack=stack, bin_dir=options.bin)
        names = ["test_unicode_titles_round_trip"]
        if registration != "none":
            names.append("test_excel_is_asked_no_type_information")
        tests.addTests(runner.suite(fixture, run_wine.Windows, names=names))
        return tests

    wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
