"""The Linux build as installed, and where its loader looks for libraries.

- The installed tree (bin/addin_load, lib/libluacom.so) finds its library
  through a RUNPATH relative to the executable and passes the scenario table.
- Neither the build tree's executable nor the installed one has an empty
  RUNPATH entry (which the loader reads as the current directory), and a
  library named like Lua's planted in the current directory is not loaded.
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import run_linux
import scenario_table


def runpath_entries(binary):
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            return line.split("[", 1)[1].rsplit("]", 1)[0].split(":")
    return []


class Installed(unittest.TestCase):
    build_tool = None
    installed_tool = None
    planted = None

    def test_runpath_is_relative_to_the_executable(self):
        for tool in (self.build_tool, self.installed_tool):
            with self.subTest(tool=str(tool)):
                self.assertEqual(runpath_entries(tool), ["$ORIGIN/../lib"])

    def test_a_library_planted_in_the_current_directory_is_not_loaded(self):
        for tool in (self.build_tool, self.installed_tool):
            with self.subTest(tool=str(tool)), tempfile.TemporaryDirectory() as cwd:
                shutil.copy(self.planted, pathlib.Path(cwd) / "liblua5.1.so.0")
                shutil.copy(self.planted, pathlib.Path(cwd) / "libluacom.so")
                done = subprocess.run(
                    [str(tool), "Solver Add-in", "install"], cwd=cwd, capture_output=True, timeout=60
                )
                self.assertEqual(done.stdout, b"Add-In Load Successfully installed Solver Add-in\n")
                self.assertEqual(done.returncode, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build", required=True, help="the build tree to install from")
    parser.add_argument("--tool", required=True, help="the build tree's executable")
    parser.add_argument("--planted", required=True, help="the library to plant")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(
            [options.cmake, "--install", options.build, "--prefix", prefix], check=True, capture_output=True, timeout=120
        )
        Installed.build_tool = pathlib.Path(options.tool)
        Installed.installed_tool = pathlib.Path(prefix) / "bin" / "addin_load"
        Installed.planted = options.planted
        tests = unittest.TestSuite()
        tests.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(Installed))
        stack = run_linux.LinuxStack(str(Installed.installed_tool))
        cases = scenario_table.by_id({"installed": scenario_table.on("linux", scenario_table.load())})
        tests.addTests(scenario_table.suite(stack, cases))
        result = unittest.TextTestRunner(verbosity=2).run(tests)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
