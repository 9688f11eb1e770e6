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


def table(registration):
    """The table's scenarios that reach Excel, less those that wait out the
    bounds (38 s of a busy Excel, 60 s of a frozen one or of one that does
    not close: the short busy case stays, and the bounds are the binding's,
    whatever the library); with no registered library, the lifecycle cases
    alone, each of which reads the server's own type information."""
    scenarios = [
        s for s in scenario_table.on("windows", scenario_table.load())
        if s.journal and not ((s.world or {}).get("busy") or {}).get("seconds") and not frozen(s)
        and not scenario_table.waits(s) and (s.world or {}).get("close_delay", 0) < 60
    ]
    if registration == "none":
        scenarios = [s for s in scenarios if s.status == 0 and not (s.world or {}).get("faults")]
    return scenarios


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
        tests.addTests(runner.suite(fixture, run_wine.Windows, names=["test_unicode_titles_round_trip"]))
        return tests

    wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
