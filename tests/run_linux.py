"""Runs cases of the scenario table and the hostile arguments against the
Linux build: the tool over the simulated automation world, one process per
case, under a wrapper (valgrind) where one is given.

    run_linux.py --list                      the case ids, one per line
    run_linux.py --tool T [--wrapper W] ID…  runs those cases
"""

import argparse
import dataclasses
import json
import os
import shlex
import struct
import subprocess
import tempfile

import hostile
from testing import runner, scenario_table

STANDIN_VARIABLES = ("EXCEL_STANDIN_WORLD", "EXCEL_STANDIN_JOURNAL", "EXCEL_STANDIN_STATE", "EXCEL_STANDIN_STARTED")
# The longest that a started Excel which has accepted Quit may still take to
# close by itself once the tool has ended: it is gone within seconds of the
# tool's exit, as on Windows.
CLOSES_WITHIN = 5

# The longest single argument that Linux passes to a program (MAX_ARG_STRLEN,
# 128 KiB with its terminator).
LONGEST_ARGUMENT = 128 * 1024 - 1


class LinuxStack:
    platform = "linux"
    newline = "\n"
    # The simulated stand-in is built for this machine.
    bits = struct.calcsize("P") * 8

    def __init__(self, tool, wrapper=()):
        self.command = [*wrapper, tool]
        self.started = None

    def localize(self, scenario, folder):
        return scenario_table.localize(scenario, os.path.realpath(folder), "/", self.bits)

    def run(self, scenario, environment=None):
        """Runs the scenario's tool, with `environment` added to the test's:
        variables, or a function of the stand-in's files ({variable: path})
        that gives them."""
        with tempfile.TemporaryDirectory() as folder:
            case_dir = os.path.join(folder, "case")
            os.mkdir(case_dir)
            scenario = self.localize(scenario, case_dir)
            scenario_table.make_files(scenario, case_dir, self.bits)
            scenario = scenario_table.shorten(scenario, scenario_table.linked_short_path)
            scenario = self.with_short_names(scenario, case_dir)
            env = {k: v for k, v in os.environ.items() if k not in STANDIN_VARIABLES}
            journal = os.path.join(folder, "journal")
            lists = os.path.join(folder, "lists.json")
            started = os.path.join(folder, "started")
            files = {"EXCEL_STANDIN_JOURNAL": journal, "EXCEL_STANDIN_STATE": lists, "EXCEL_STANDIN_STARTED": started}
            env.update((environment(files) if callable(environment) else environment) or {})
            env.update(files)
            if scenario.world is not None or scenario.world_text is not None:
                world = os.path.join(folder, "world.json")
                with open(world, "w", encoding="utf-8") as f:
                    f.write(scenario_table.world_file_text(scenario))
                env["EXCEL_STANDIN_WORLD"] = world
            done = subprocess.run(
                [*self.command, *scenario.args], env=env, cwd=case_dir, capture_output=True, timeout=300
            )
            try:
                with open(started, encoding="utf-8") as f:
                    self.started = f.read()
            except FileNotFoundError:
                self.started = None
            return scenario_table.Outcome(
                done.stdout,
                done.stderr,
                done.returncode,
                scenario_table.read_journal(journal),
                scenario,
                scenario_table.read_processes(journal),
                self.settings(scenario, lists),
            )

    @staticmethod
    def with_short_names(scenario, case_dir):
        """{short:PATH} in the arguments and the output, PATH a file of the
        case's folder, as a link beside it: Linux has no 8.3 names."""

        def text(value):
            if not isinstance(value, str):
                return value
            return scenario_table.SHORT.sub(
                lambda m: scenario_table.linked_short_path(os.path.join(case_dir, m.group(1))), value)

        return dataclasses.replace(scenario, args=[text(a) for a in scenario.args], stdout=text(scenario.stdout))

    @staticmethod
    def settings(scenario, lists):
        """The simulated Excels write nothing as they close: each one's list
        as it stands after the run is what it would write, and the last to
        close is the one whose list stays."""
        if not scenario.close_order or not os.path.exists(lists):
            return None
        with open(lists, encoding="utf-8") as f:
            return json.load(f)[scenario.close_order[-1] - 1]

    def check_after(self, case, scenario, outcome):
        # The tool writes nothing to stderr; a sanitizer's or valgrind's
        # report would land there.
        case.assertEqual(outcome.stderr.decode(errors="replace"), "")
        # What the run started it ended, or left closing by itself, on
        # every path; the simulation cannot go on without the tool.
        close_delay = ((scenario.world if isinstance(scenario.world, dict) else None) or {}).get("close_delay", 0)
        left = self.started == "running" or (self.started == "closing" and close_delay > CLOSES_WITHIN)
        case.assertFalse(left, f"the started Excel outlived the run: {self.started}")


def hostile_cases():
    names = {**hostile.NAMES, **hostile.LINUX_NAMES, "128 KiB long": b"n" * LONGEST_ARGUMENT}
    cases = list(hostile.word_cases())
    cases += [hostile.name_case(label, name) for label, name in names.items()]
    return cases


def all_cases():
    return scenario_table.by_id(
        {"scenario": scenario_table.on("linux", scenario_table.load()), "hostile": hostile_cases()}
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print the case ids")
    parser.add_argument("--tool")
    parser.add_argument("--wrapper", default="", help="a command to run the tool under, such as valgrind")
    parser.add_argument("ids", nargs="*", help="the cases to run (all when none is given)")
    options = parser.parse_args()
    cases = all_cases()
    if options.list:
        print("\n".join(cases))
        return
    unknown = [i for i in options.ids if i not in cases]
    if unknown or not options.tool:
        parser.error(f"unknown cases: {unknown}" if unknown else "--tool is required")
    selected = {i: cases[i] for i in options.ids} if options.ids else cases
    stack = LinuxStack(options.tool, shlex.split(options.wrapper))
    runner.main(scenario_table.suite(stack, selected))


if __name__ == "__main__":
    main()
