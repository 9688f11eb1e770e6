"""Every command that README.md, docs/, the release's README.txt and the
stand-in kit's README print, each known by a rule of the table below: a rule
says where its reader stands, and what can be shown of it here. Those that
run on this machine run as printed, from the root of the tree, in the Linux
build (the tool over the simulated Excel, ctest's own selection, the Python
programs' --help); the build commands' presets, targets, cache variables,
scripts and files must exist as named; the Windows ones are for a Windows
machine (the release's and installers' tests run those that Wine can). A
command that no rule knows fails, so that a new one is placed here too.

    doc_commands_test.py --build DIR (the linux preset's build folder)"""

import argparse
import json
import pathlib
import re
import shlex
import subprocess
import sys

from testing import runner

ROOT = pathlib.Path(__file__).resolve().parent.parent
MARKDOWN = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RELEASE_README = ROOT / "release" / "README.txt.in"
KIT_README = ROOT / "standin" / "kit" / "README.txt.in"
PRESETS = json.loads((ROOT / "CMakePresets.json").read_text(encoding="utf-8"))


def markdown_commands(path):
    """(line number, text) of each line of an indented code block; fenced
    blocks hold output (the benchmarks' table), not commands."""
    found, fenced, after_blank, in_block = [], False, True, False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if not line.strip():
            after_blank = True
            continue
        in_block = bool(re.match(r" {4,}\S", line)) and (after_blank or in_block)
        if in_block:
            found.append((number, line.strip()))
        after_blank = False
    return found


def text_readme_commands(path, pattern):
    """The lines of a plain-text README whose first column is a command."""
    return [(n, m.group(1).strip()) for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
            if (m := re.match(pattern, line))]


def printed():
    """{(file, line): command} of every printed command."""
    commands = {}
    for path in MARKDOWN:
        for number, text in markdown_commands(path):
            commands[(path.relative_to(ROOT).as_posix(), number)] = text
    # README.txt's examples; the kit's README: the command column of its
    # tables (two blanks in, then at least two before the explanation).
    for number, text in text_readme_commands(RELEASE_README, r"^  (bin\\addin_load\.exe .*)$"):
        commands[("release/README.txt.in", number)] = text
    for number, text in text_readme_commands(
            KIT_README, r"^ {2,}((?:register|unregister)\.cmd\b.*?|type .*?|reg (?:query|delete) .*?|start .*?"
                        r"|echo .*?)(?: {2,}\S.*)?$"):
        commands[("standin/kit/README.txt.in", number)] = text
    return commands


# Where each command's reader stands. The first rule that matches decides.
WINDOWS = "windows"  # a Windows machine (cmd, PowerShell, the unzipped tool): not run here
HERE = "here"  # a clone of this tree on Debian: checked, and run where that is cheap
INSTALLERS = "installers"  # a recipe's build, run as printed by tests/installers_wine.py
OUTPUT = "output"  # what a program prints, shown beside its command
RULES = [
    (r"^INVARIANT (ok|BROKEN): ", OUTPUT),
    (r"^addin_load <add-in> ", OUTPUT),  # the synopsis
    # The native Windows build of docs/development.md, in a folder `build`.
    (r"^cmake (-B build|--build build|--install build) ", WINDOWS),
    (r"^(bash|cmake|ctest|python3|export|sha256sum|build/linux/bin/addin_load|osslsigncode verify) ", HERE),
    (r"^(makensis|wine|sh examples/|\(cd examples/innosetup)", INSTALLERS),
    (r"^(addin_load|bin\\addin_load\.exe|addin_load\\bin\\addin_load\.exe|winget|scoop|choco|certutil|msiexec|reg"
     r"|rmdir|for /f|cmd /c|powershell|rem|register\.cmd|unregister\.cmd|type|copy|start|echo|my-setup\.exe"
     r"|demo-addin[-\w]*\.(exe|msi)|ISCC\.exe|Get-\w+|Unblock-File|exit)\b", WINDOWS),
    # PowerShell: a call (&), a variable set, a condition, .NET, an expression.
    (r"^(& \"|\$\w+ = |if \(|\[Console\]::|\(Get-FileHash |\"%LOCALAPPDATA%)", WINDOWS),
]


def where(command):
    return next((kind for pattern, kind in RULES if re.match(pattern, command)), None)


def cache_variables():
    """The cache variables and options that the tree's CMake files define."""
    names = set()
    for path in [ROOT / "CMakeLists.txt", *ROOT.glob("*/CMakeLists.txt"), *ROOT.glob("*/*/CMakeLists.txt"),
                 *(ROOT / "cmake").glob("*.cmake")]:
        text = path.read_text(encoding="utf-8")
        names.update(re.findall(r"\boption\((\w+)", text))
        names.update(re.findall(r"\bset\((\w+)\s[^)]*\bCACHE\b", text))
    return names


def targets():
    names = set()
    for path in [ROOT / "CMakeLists.txt", *ROOT.glob("**/CMakeLists.txt")]:
        if "build" in path.relative_to(ROOT).parts[:1] or "node_modules" in path.parts:
            continue
        names.update(re.findall(r"\badd_(?:executable|library|custom_target)\(\s*(\w+)",
                                path.read_text(encoding="utf-8")))
    return names


def preset_names(kind):
    return {p["name"] for p in PRESETS[kind] if not p.get("hidden")}


def steps(command):
    """A shell line's commands, split at && and ;."""
    return [shlex.split(part, comments=True) for part in re.split(r"\s*(?:&&|;)\s*", command) if part.strip()]


class Commands(runner.Case):
    """The fixture: the options the program was given."""

    def test_every_printed_command_is_placed(self):
        commands = printed()
        self.assertGreater(len(commands), 60, "the docs' commands were not read")
        for (path, number), command in commands.items():
            with self.subTest(at=f"{path}:{number}", command=command):
                self.assertIsNotNone(where(command), "no rule says where this command runs")

    def here(self):
        return [(at, c) for at, c in printed().items() if where(c) == HERE]

    def test_build_commands_name_what_the_tree_has(self):
        variables, known_targets = cache_variables(), targets()
        builds = {p["binaryDir"].replace("${sourceDir}/", "").replace("${presetName}", p["name"])
                  for p in PRESETS["configurePresets"] if "binaryDir" in p}
        builds |= {f"build/{name}" for name in preset_names("configurePresets")}
        for at, command in self.here():
            for argv in steps(command):
                with self.subTest(at=at, step=" ".join(argv)):
                    self.check_step(argv, variables, known_targets, builds)

    def check_step(self, argv, variables, known_targets, builds):
        program, args = argv[0], argv[1:]
        option = lambda name: args[args.index(name) + 1] if name in args else None  # noqa: E731
        if program == "cmake":
            if "--workflow" in args:
                self.assertIn(option("--preset"), preset_names("workflowPresets"))
            elif "--build" in args and option("--preset"):
                self.assertIn(option("--preset"), preset_names("buildPresets"))
                if "--target" in args:
                    for target in args[args.index("--target") + 1:]:
                        self.assertIn(target, known_targets)
            elif "--install" in args:
                self.assertIn(option("--install"), builds)
            elif "--preset" in args:
                self.assertIn(option("--preset"), preset_names("configurePresets"))
            for definition in (a for a in args if a.startswith("-D")):
                self.assertIn(definition[2:].split("=", 1)[0], variables)
        elif program == "ctest":
            self.assertIn(option("--preset"), preset_names("testPresets"))
        elif program == "bash":
            self.assertTrue((ROOT / args[0]).is_file(), args[0])
            if args[0] == "scripts/install-deps.sh":
                self.assertIn(args[1], ("linux", "windows"))
        elif program == "python3" and args[0] == "-m":
            self.assertTrue((ROOT / (args[1].replace(".", "/") + ".py")).is_file(), args[1])
        elif program == "export":
            name = args[0].split("=", 1)[0]
            self.assertIn(name, (ROOT / "release" / "sign.py").read_text(encoding="utf-8"))
        for path in (a for a in args if re.match(r"(examples|release|scripts|standin|tests|docs)/", a)):
            self.assertTrue((ROOT / path).exists(), path)

    def test_the_linux_tool_runs_as_printed(self):
        """README's run over the simulated Excel, from the root of the tree
        once the linux preset has built it."""
        runs = [c for _, c in self.here() if "build/linux/bin/addin_load " in c]
        self.assertTrue(runs, "README.md prints no run of the Linux tool")
        self.assertEqual(pathlib.Path(self.fixture.build).resolve(), (ROOT / "build" / "linux").resolve())
        for command in runs:
            tool_run = command[command.index("build/linux/bin/addin_load "):]
            done = subprocess.run(tool_run, shell=True, cwd=ROOT, capture_output=True, text=True, timeout=60)
            with self.subTest(command=tool_run):
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "Add-In Load Successfully installed Solver Add-in\n")

    def test_the_linux_test_selections_select_tests(self):
        """testing.md's ctest lines: each, asked only to list (-N), names at
        least one test of the linux preset."""
        lines = [argv for _, c in self.here() for argv in steps(c) if argv[:3] == ["ctest", "--preset", "linux"]]
        self.assertGreaterEqual(len(lines), 2, "docs/testing.md prints no ctest line for Linux")
        for argv in lines:
            listed = argv if "-N" in argv else [*argv, "-N"]
            done = subprocess.run(listed, cwd=ROOT, capture_output=True, text=True, timeout=120)
            with self.subTest(command=" ".join(argv)):
                self.assertEqual(done.returncode, 0, done.stderr)
                total = re.search(r"Total Tests: (\d+)", done.stdout)
                self.assertTrue(total and int(total.group(1)) > 0, done.stdout[-500:])

    def test_the_python_programs_start(self):
        """Each `python3 -m` program that the docs print answers --help from
        the root of the tree."""
        modules = sorted({argv[2] for _, c in self.here() for argv in steps(c) if argv[:2] == ["python3", "-m"]})
        self.assertIn("bench.run", modules)
        for module in modules:
            done = subprocess.run([sys.executable, "-m", module, "--help"], cwd=ROOT, capture_output=True,
                                  text=True, timeout=60)
            with self.subTest(module=module):
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage:", done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    runner.main(runner.suite(parser.parse_args(), Commands))


if __name__ == "__main__":
    main()
