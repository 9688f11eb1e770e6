"""Every allocation of a run failed in turn: a run that runs out of memory
ends where it does, with its phase's status and `not enough memory`, and
nothing else unwinds. The test build's ADDIN_LOAD_TEST_FAIL_ALLOCATION=N
fails the Nth request of the run's Lua state for more memory; N goes from
the first request until the run no longer meets the failure. Run under the
sanitizers (linux-sanitize), each failure also shows that no error and no
leak came before it, and that a failure in the binding, between a C++ value
and Lua's error, never unwinds one.

    memory_linux.py --list            the case ids
    memory_linux.py --tool T ID...    runs those cases
"""

import argparse
import concurrent.futures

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
# Runs side by side: each is a process of its own.
BATCH = 8
NO_MEMORY = b"not enough memory"


class FailingMemory(runner.Case):
    def check_every_failure(self, name):
        [found] = [s for s in scenario_table.load() if s.name == SCENARIOS[name]]
        first = 1
        with concurrent.futures.ThreadPoolExecutor(BATCH) as pool:
            while True:
                outcomes = list(pool.map(lambda n: (n, *self.failing_at(found, n)), range(first, first + BATCH)))
                for n, outcome, left in outcomes:
                    with self.subTest(allocation=n):
                        self.assertEqual(outcome.stderr.decode(errors="replace"), "")
                        self.assertNotEqual(left, "running", "the started Excel outlived the run")
                        if not outcome.stdout.endswith(NO_MEMORY):
                            # Past the run's last request: the run as the table has it.
                            self.assertGreater(n, 1)
                            scenario_table.check(self, outcome.scenario, outcome)
                            return
                        self.assertIn(outcome.status, (2, 3), outcome.stdout)
                first += BATCH

    def failing_at(self, found, n):
        stack = run_linux.LinuxStack(self.fixture.tool)
        outcome = stack.run(found, {"ADDIN_LOAD_TEST_FAIL_ALLOCATION": str(n)})
        return outcome, stack.started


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
