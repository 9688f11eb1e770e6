"""Every allocation of a run failed in turn: a run that runs out of memory
ends where it does, with its phase's status and `not enough memory`, and
nothing else unwinds. The test build's ADDIN_LOAD_TEST_FAIL_ALLOCATION=N
fails the Nth request of the run's Lua state for more memory; N goes from
the first request until the run no longer meets the failure. Run under the
sanitizers (linux-sanitize), each failure also shows that no error and no
leak came before it, and that a failure in the binding, between a C++ value
and Lua's error, never unwinds one.

Every N is failed in one run (ADDIN_LOAD_TEST_FAIL_EACH_ALLOCATION): at each
request the run forks, the child fails it and ends as the run with that N
would, and the run itself goes on to its end, which is the run as the table
has it. A child is the run with its N up to the failure, so each N costs a
fork and the child's end, not a sanitized process start and the script's
load again.

    memory_linux.py --list            the case ids
    memory_linux.py --tool T ID...    runs those cases
"""

import argparse
import pathlib
import re
import tempfile

import run_linux
from testing import runner, scenario_table

# A few representative runs of the table: a start and its Quit, two
# Excels through the running object table by file (AddIns.Add among them),
# a set-back after a refusal, and the script's own refusal.
SCENARIOS = {
    "started": "install, Excel not running: started and closed after the line",
    "two-excels-by-file": "two reachable Excels: install by file adds it to both; the first closes last",
    "set-back": "two reachable Excels: the second refuses the change, the first is set back",
    "wrong-word": "wrong word: past form",
}
NO_MEMORY = b"not enough memory"
# What LeakSanitizer says in a child forked while the binding's watchdog
# thread runs: the thread is not in the child, so its stack is not scanned.
# That can only add leaks to the report, never hide one.
THREAD_NOT_IN_THE_CHILD = re.compile(r"^==\d+==Running thread \d+ was not suspended\. False leaks are possible\.\n",
                                     re.M)


class FailingMemory(runner.Case):
    def check_every_failure(self, name):
        [found] = [s for s in scenario_table.load() if s.name == SCENARIOS[name]]
        with tempfile.TemporaryDirectory() as children:
            stack = run_linux.LinuxStack(self.fixture.tool)
            outcome = stack.run(found, lambda files: {
                "ADDIN_LOAD_TEST_FAIL_EACH_ALLOCATION": children,
                "ADDIN_LOAD_TEST_FAIL_SNAPSHOT": files["EXCEL_STANDIN_STARTED"],
            })
            # Past the run's last request: the run as the table has it.
            scenario_table.check(self, outcome.scenario, outcome)
            stack.check_after(self, outcome.scenario, outcome)
            folder = pathlib.Path(children)
            statuses = [line.split() for line in (folder / "statuses").read_text().splitlines()]
            self.assertGreater(len(statuses), 1)
            self.assertEqual([int(n) for n, _ in statuses], list(range(1, len(statuses) + 1)))
            for n, status in statuses:
                with self.subTest(allocation=int(n)):
                    stderr = (folder / f"{n}.err").read_text(errors="replace")
                    self.assertEqual(THREAD_NOT_IN_THE_CHILD.sub("", stderr), "")
                    snapshot = folder / f"{n}.snapshot"
                    left = snapshot.read_text() if snapshot.exists() else None
                    self.assertNotEqual(left, "running", "the started Excel outlived the run")
                    stdout = (folder / f"{n}.out").read_bytes()
                    self.assertTrue(stdout.endswith(NO_MEMORY), stdout)
                    self.assertIn(int(status), (2, 3), stdout)


def case_method(name):
    def test(self):
        self.check_every_failure(name)
    return test


for case in SCENARIOS:
    setattr(FailingMemory, "test_" + case.replace("-", "_"), case_method(case))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true", help="print the case ids")
    parser.add_argument("--tool")
    parser.add_argument("ids", nargs="*", help="the cases to run (all when none is given)")
    options = parser.parse_args()
    if options.list:
        print("\n".join(SCENARIOS))
        return
    unknown = [i for i in options.ids if i not in SCENARIOS]
    if unknown or not options.tool:
        parser.error(f"unknown cases: {unknown}" if unknown else "--tool is required")
    fixture = argparse.Namespace(tool=options.tool)
    names = ["test_" + i.replace("-", "_") for i in options.ids or SCENARIOS]
    runner.main(runner.suite(fixture, FailingMemory, names=names))


if __name__ == "__main__":
    main()
