"""Where the Linux build's loader looks for libraries, and what it installs.

- The executable finds its binding through a RUNPATH relative to itself,
  with no empty entry (which the loader reads as the current directory), and
  a library named like Lua's planted in the current directory is not loaded.
- `cmake --install` of the Linux build installs nothing: its binding is the
  simulated Excel, for tests and the demo only.
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import types

from testing import runner



def runpath_entries(binary):
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            return line.split("[", 1)[1].rsplit("]", 1)[0].split(":")
    return []


class Loader(runner.Case):
    """The fixture: the build tree's executable, the library to plant, and
    the folder the build was installed to."""

    def test_runpath_is_relative_to_the_executable(self):
        self.assertEqual(runpath_entries(self.fixture.tool), ["$ORIGIN/../lib"])

    def test_nothing_is_installed(self):
        self.assertEqual(sorted(str(p) for p in pathlib.Path(self.fixture.installed).rglob("*")), [])

    def test_a_library_planted_in_the_current_directory_is_not_loaded(self):
        for tool in (self.fixture.tool,):
            with self.subTest(tool=str(tool)), tempfile.TemporaryDirectory() as cwd:
                shutil.copy(self.fixture.planted, pathlib.Path(cwd) / "liblua5.1.so.0")
                shutil.copy(self.fixture.planted, pathlib.Path(cwd) / "libluacom.so")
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
        fixture = types.SimpleNamespace(tool=pathlib.Path(options.tool), planted=options.planted, installed=prefix)
        passed = runner.run(runner.suite(fixture, Loader))
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
