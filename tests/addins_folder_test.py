"""The stand-in's add-ins folder on Linux: the add-in files of a folder are
listed by file name without the extension (in any letter case), other
entries are not.

    addins_folder_test.py --tool build/linux/bin/addin_load
"""

import argparse
import json
import os
import pathlib
import subprocess
import tempfile

from testing import runner


class AddinsFolder(runner.Case):
    """The fixture: the tool."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="addins-folder-"))
        self.folder = self.dir / "AddIns"
        self.folder.mkdir()
        for name in ("Alpha.xlam", "Beta.XLA", "Gamma.xll", "notes.txt", "Delta.xlsx", "solver add-in.xlam"):
            (self.folder / name).write_text("x")
        (self.folder / "Epsilon.xlam").mkdir()

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)])

    def run_tool(self, world, *args):
        (self.dir / "world.json").write_text(json.dumps(world))
        env = dict(os.environ, EXCEL_STANDIN_WORLD=str(self.dir / "world.json"),
                   EXCEL_STANDIN_JOURNAL=str(self.dir / "journal"))
        return subprocess.run([self.fixture.tool, *args], env=env, capture_output=True, timeout=60)

    def test_which_entries_are_listed(self):
        world = {"addins": [{"title": "Solver Add-in"}], "addins_folder": str(self.folder)}
        for title, listed in (("Alpha", True), ("beta", True), ("Gamma", True), ("notes", False),
                              ("Delta", False), ("Epsilon", False), ("Alpha.xlam", False)):
            with self.subTest(title=title):
                done = self.run_tool(world, title, "install")
                self.assertEqual(done.returncode, 0 if listed else 3, done.stdout)

    def test_a_missing_folder_lists_nothing(self):
        done = self.run_tool({"addins": [], "addins_folder": str(self.dir / "none")}, "Alpha", "install")
        self.assertEqual(done.returncode, 3)
        self.assertIn(b"Could not find Add-In", done.stdout)

    def test_the_user_folder_needs_the_com_stand_in(self):
        done = self.run_tool({"user_addins_folder": True}, "Alpha", "install")
        self.assertEqual(done.returncode, 3)
        self.assertIn(b"user's add-ins folder", done.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    runner.main(runner.suite(parser.parse_args(), AddinsFolder))
