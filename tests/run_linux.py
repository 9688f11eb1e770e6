"""Runs the scenario table against the Linux build: the tool over the
simulated automation world, one process per scenario."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

import scenario_table

STANDIN_VARIABLES = ("EXCEL_STANDIN_WORLD", "EXCEL_STANDIN_JOURNAL")


class LinuxStack:
    platform = "linux"
    newline = "\n"

    def __init__(self, tool):
        self.tool = tool

    def run(self, scenario, args=None):
        with tempfile.TemporaryDirectory() as folder:
            env = {k: v for k, v in os.environ.items() if k not in STANDIN_VARIABLES}
            journal = os.path.join(folder, "journal")
            env["EXCEL_STANDIN_JOURNAL"] = journal
            if scenario.world is not None or scenario.world_text is not None:
                world = os.path.join(folder, "world.json")
                with open(world, "w", encoding="utf-8") as f:
                    f.write(scenario_table.world_file_text(scenario))
                env["EXCEL_STANDIN_WORLD"] = world
            done = subprocess.run(
                [self.tool, *(scenario.args if args is None else args)],
                env=env,
                capture_output=True,
                timeout=60,
            )
            return scenario_table.Outcome(
                done.stdout, done.stderr, done.returncode, scenario_table.read_journal(journal)
            )

    def check_after(self, case, scenario, outcome):
        # The tool writes nothing to stderr; a sanitizer's report would land there.
        case.assertEqual(outcome.stderr, b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    options = parser.parse_args()
    result = unittest.TextTestRunner(verbosity=2).run(scenario_table.suite(LinuxStack(options.tool)))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
