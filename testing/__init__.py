"""What the tests, the benchmarks and the scripts share: Wine prefixes with the
stand-in Excel registered (wine), the scenario table's checks
(scenario_table), UTF-16 command files (command_line), and how a test program
hands its cases their fixture and ends (runner).

The tests import it with the source root on PYTHONPATH (CTest sets it); the
benchmarks and the scripts run as modules from the source root
(`python3 -m bench.run`, `python3 -m scripts.wine_demo`)."""
