"""The administrator's guide's troubleshooting table names every message that
the tool, its script and the binding can print. The messages are read out of
the sources: each line that holds message text gives the text pieces in their
order (what the code puts between them is left open), and some row of the
table must hold those pieces in that order. A literal that is no message is
listed below, so that a new message cannot slip past unlisted."""

import pathlib
import re
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "admin-guide.md"
# The release's README.txt, which lists the common messages and leaves the
# rest to the guide that the zip carries.
README = ROOT / "release" / "README.txt.in"
GUIDE_IN_ZIP = "docs\\admin-guide.md"
# README.txt's stand-ins for what varies: the title, a line number, the
# member called, Windows' text, the HRESULT.
README_GAP = re.compile(
    r"\b(?:TITLE|N|WHAT|TEXT|PATH)\b|(?<=0x)CODE\b|\.\.\.|^(?:Application|AddIns|Installed|Quit)(?= failed:)")
SOURCES = ["addin_load.cpp", "installer/addin_load.lua", "luacom/binding.cpp", "luacom/messages.cpp",
           "luacom/com/backend.cpp", "luacom/watchdog.cpp"]

# Literals that never reach the output: names of things, words compared
# against, metatable keys, registry paths, a __tostring text (the host never
# prints an object).
NOT_MESSAGES = {
    "", "C", "main", "install", "uninstall", "Excel.Application", "CreateObject", "GetObject", "luacom",
    "luacom.object", "luacom.platform", "__call", "__gc", "__index", "__metatable", "__newindex", "__tostring",
    "automation object (%s)", "automation object (released)", "CLSID\\\\", "TypeLib\\\\", "\\\\TypeLib",
    "\\\\InprocServer32", "\\\\LocalServer32", "kernel32.dll", "SetDefaultDllDirectories", "win32", "win64",
    "\\\\%lx\\\\%ls", "Local\\\\addin_load", "%x.%x", "\\\\Version", "Version", "Interface\\\\",
    "[\\\\/]", ".xlam", ".xla", ".xll", "(0x800A03EC)", "FullPath", "FileExists", "ServiceAccount",
    "ServerRunning", "WatchProcess", "AwaitProcess", "LocalSystem", "LocalService", "NetworkService",
    "S-1-5-18", "S-1-5-19", "S-1-5-20",
}

C_LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# `cond ? "one" : "other"`: the line makes either text.
CHOICE = re.compile(r'\?\s*("(?:[^"\\]|\\.)*")\s*:\s*("(?:[^"\\]|\\.)*")')
FORMAT = re.compile(r"%[-0-9.]*[sdxXuc]")


def pieces_of(literal):
    """The fixed text of a literal: format directives are left open."""
    text = literal.replace('\\"', '"').replace("\\\\", "\\")
    return [p for p in FORMAT.split(text) if p.strip()]


def messages():
    """(file, line, pieces) for each source line with message text."""
    found = []
    for name in SOURCES:
        path = ROOT / name
        if not path.exists():
            continue
        comment = "--" if path.suffix == ".lua" else "//"
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if line.lstrip().startswith(("#include", comment)):
                continue
            variants = [line]
            choice = CHOICE.search(line)
            if choice:
                variants = [line[: choice.start()] + alternative + line[choice.end() :] for alternative in choice.groups()]
            for variant in variants:
                literals = [m for m in C_LITERAL.findall(variant) if m not in NOT_MESSAGES]
                pieces = [p for literal in literals for p in pieces_of(literal)]
                if pieces:
                    found.append((name, number, pieces))
    return found


def table_rows():
    text = GUIDE.read_text(encoding="utf-8")
    section = text.split("## Troubleshooting", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    # As a reader sees the cells: no code marks, no escaped bars.
    return [row.replace("`", "").replace("\\|", "|") for row in rows]


def in_order(row, pieces):
    at = 0
    for piece in pieces:
        at = row.find(piece, at)
        if at < 0:
            return False
        at += len(piece)
    return True


class Guide(unittest.TestCase):
    def test_every_message_is_in_the_table(self):
        rows = table_rows()
        found = messages()
        self.assertGreater(len(found), 20, "the sources were not read")
        for name, number, pieces in found:
            with self.subTest(source=f"{name}:{number}", pieces=pieces):
                self.assertTrue(any(in_order(row, pieces) for row in rows),
                                f"no row of the guide's troubleshooting table holds {pieces!r}")

    def test_the_reader_sees_the_known_forms(self):
        """The messages an administrator meets most, whole."""
        rows = "\n".join(table_rows())
        for message in (
            "You must supply 2 args (addin, install|uninstall)",
            "Could not find Add-In",
            "Invalid argument.  Please supply 'install' or 'uninstall'",
            "CreateObject(Excel.Application) failed: Invalid class string (0x800401F3)",
            "failed: Excel stayed busy for 30 seconds (0x8001010A)",
            "(error object is a <type> value)",
        ):
            self.assertIn(message, rows)


def readme_messages():
    """The messages README.txt's Messages section shows: the lines that an
    explanation indented deeper follows (at the second level, the failures
    that a WHAT failed line's explanation singles out)."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\nMessages\n--------\n", 1)[1].split("\n\n\n", 1)[0]
    found = []
    for block in section.split("\n\n"):
        lines = [line for line in block.splitlines() if line.strip()]
        for n, line in enumerate(lines):
            indent = len(line) - len(line.lstrip())
            rest = lines[n + 1 :]
            deeper = next((i for i, later in enumerate(rest) if len(later) - len(later.lstrip()) != indent), None)
            if deeper is None or len(rest[deeper]) - len(rest[deeper].lstrip()) <= indent:
                continue
            if line.lstrip().startswith("(") or (indent and "failed:" not in line):
                continue
            found.append(line.strip())
    return found


class Readme(unittest.TestCase):
    def test_it_points_to_the_guide_for_every_message(self):
        text = " ".join(README.read_text(encoding="utf-8").split())
        self.assertIn(f"{GUIDE_IN_ZIP} in this zip lists every message the tool prints", text)

    def test_each_message_it_shows_is_one_the_guide_has(self):
        rows = table_rows()
        shown = readme_messages()
        self.assertGreater(len(shown), 8, "README.txt's messages were not read")
        for message in shown:
            # The guide gives the failures of one kind as one row, "<member>
            # failed: one / another": what follows "failed:" may stand apart.
            pieces = [q for p in README_GAP.split(message) for q in re.split(r"(?<=failed:)", p) if q.strip()]
            with self.subTest(message=message):
                self.assertTrue(any(in_order(row, pieces) for row in rows),
                                f"README.txt shows {message!r}, which no row of the guide's table holds")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
