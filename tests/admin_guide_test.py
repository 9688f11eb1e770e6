"""The administrator's guide's troubleshooting table names every message that
the tool, its script and the binding can print. The messages come from the
two tables that hold every text the tool writes, messages/messages.h and the
script's `messages`: each text's fixed parts, in their order (what a run
fills in is left open), must stand in that order in some row of the table."""

import pathlib
import re
import subprocess

from testing import runner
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
# The two tables of every text the tool writes: the C++ side's and the script's.
CPP_TABLE = ROOT / "messages" / "messages.h"
SCRIPT = ROOT / "installer" / "addin_load.lua"

# An entry of the C++ table: a named text (adjacent literals joined), or one of
# Windows' wordings.
CPP_TEXT = re.compile(r'inline constexpr char (\w+)\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);')
CPP_WORDING = re.compile(r'\{0x[0-9A-Fa-f]+, ("(?:[^"\\]|\\.)*")\},')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unquote(literals):
    return "".join(m.replace('\\"', '"').replace("\\\\", "\\") for m in LITERAL.findall(literals))


def cpp_messages():
    """(name, text) for each entry of the C++ table; every `inline
    constexpr char` line must be one the pattern reads."""
    text = CPP_TABLE.read_text(encoding="utf-8")
    named = [(name, unquote(literals)) for name, literals in CPP_TEXT.findall(text)]
    wordings = [(f"wording {i}", unquote(literal)) for i, literal in enumerate(CPP_WORDING.findall(text))]
    declared = text.count("inline constexpr char ")
    if len(named) != declared:
        raise AssertionError(f"{CPP_TABLE.name}: read {len(named)} of {declared} texts")
    return named + wordings


def script_messages():
    """(name, text) for each entry of the script's table, as Lua itself reads
    it: the table's source, from `local messages = {` to its closing brace."""
    source = SCRIPT.read_text(encoding="utf-8")
    table = re.search(r"^local messages = (\{.*?^\})", source, re.S | re.M)
    if table is None:
        raise AssertionError(f"{SCRIPT.name} has no table of messages")
    lister = f"local messages = {table.group(1)}\nfor k, v in pairs(messages) do io.write(k, '\\0', v, '\\0') end"
    done = subprocess.run(["lua5.1", "-e", lister], capture_output=True, check=True)
    fields = done.stdout.decode("utf-8").split("\0")[:-1]
    return sorted(zip(fields[0::2], fields[1::2]))


def pieces_of(text):
    """The fixed parts of a text, in order: what a run fills in is left open."""
    return [p for p in text.split("%s") if p.strip()]


def messages():
    """(table, name, pieces) for every text of both tables."""
    return [("C++", name, pieces_of(text)) for name, text in cpp_messages()] + [
        ("script", name, pieces_of(text)) for name, text in script_messages()
    ]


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


class Guide(runner.Case):
    def test_every_message_is_in_the_table(self):
        rows = table_rows()
        found = messages()
        self.assertGreater(len([m for m in found if m[0] == "C++"]), 20, "the C++ table was not read")
        self.assertGreater(len([m for m in found if m[0] == "script"]), 5, "the script's table was not read")
        for table, name, pieces in found:
            with self.subTest(table=table, message=name, pieces=pieces):
                self.assertTrue(any(in_order(row, pieces) for row in rows),
                                f"no row of the guide's troubleshooting table holds {pieces!r}")

    def test_the_script_raises_only_texts_of_its_table(self):
        source = SCRIPT.read_text(encoding="utf-8")
        self.assertIsNone(re.search(r"\berror\(\s*[\"']", source), "a text raised outside the table")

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


class Readme(runner.Case):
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
    runner.main(runner.suite(None, Guide, Readme))
