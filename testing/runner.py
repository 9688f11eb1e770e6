"""How every test program of this tree runs its cases: what the program was
given (prefixes, folders, options) reaches the cases of a class as its
fixture (`self.fixture`, `cls.fixture` in setUpClass), handed over by
suite(); main() runs them and ends the program with their outcome."""

import sys
import unittest


class Case(unittest.TestCase):
    """A case of this tree's tests; `fixture` is what its program set up."""

    maxDiff = None
    fixture = None


def suite(fixture, *cases, names=None):
    """The tests of each Case class given (only those in `names`, where
    given), which see `fixture`."""
    tests = unittest.TestSuite()
    for case in cases:
        case.fixture = fixture
        if names is None:
            tests.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
        else:
            tests.addTests(case(name) for name in unittest.defaultTestLoader.getTestCaseNames(case) if name in names)
    return tests


def run(tests):
    """Runs the tests; returns whether all passed."""
    return unittest.TextTestRunner(verbosity=2).run(tests).wasSuccessful()


def main(tests):
    """Runs the tests and ends the program with their outcome."""
    sys.exit(0 if run(tests) else 1)
