"""Hostile arguments: operation words near the right ones, and names that
try the host's, the binding's and the stand-in's handling of bytes. Every
case must give the exact message and status, and a name must reach the
lookup and the success line unchanged."""

import re

from testing import scenario_table

INVALID_WORD = "{raised:invalid} Invalid argument.  Please supply 'install' or 'uninstall'"

NEAR_WORDS = {
    "capitalised": "Install",
    "upper case": "INSTALL",
    "blank before": " install",
    "blank after": "install ",
    "newline after": "install\n",
    "past form": "installed",
    "a letter short": "uninstal",
    "a letter more": "uninstalll",
    "empty": "",
}

# Names as bytes; each stack takes those it can carry on its command line.
NAMES = {
    "empty": b"",
    "quotes": b'"double" \'single\' "" \\"',
    "brackets": b"[a] {b} (c) <d> [[x]]",
    "backslashes": b"C:\\Program Files\\Add-ins\\\\",
    "format sequences": b"100% %s%n%x %d %% %1$s",
    "control characters": b"\t\x01\x02\x1b[31mred\x1b[0m\x7f\x08",
    "non-ASCII": "Herramientas para análisis 分析ツール".encode(),
    "line ends": b"Solver\r\nAdd-in\nfor\rall",
}
LINUX_NAMES = {
    "invalid UTF-8": b"\xff\xfe \xc0\x80 \xed\xa0\x80 \xe2\x82",
}

# The output is valid UTF-8 whatever a name holds: what the success line
# shows of a name that is not, where it differs from the name. Each byte
# that forms no character and each unpaired surrogate is U+FFFD.
REPLACEMENT = "\ufffd".encode()
PRINTED = {
    "invalid UTF-8": REPLACEMENT * 2 + b" " + REPLACEMENT * 2 + b" " + REPLACEMENT + b" " + REPLACEMENT * 2,
    # Windows' command line only: "\ud800 a\udc00 \udbff\ud800"
    "unpaired surrogates": REPLACEMENT + b" a" + REPLACEMENT + b" " + REPLACEMENT * 2,
}


ESCAPED = re.compile(rb"[\x00-\x1f\x7f\\]")


def journal_text(name):
    """The stand-in's rendering of a name in its journal: a backslash
    doubled, a control character as \\xNN."""
    escaped = ESCAPED.sub(lambda m: b"\\\\" if m.group() == b"\\" else b"\\x%02x" % m.group()[0], name)
    return escaped.decode("utf-8", "surrogateescape")


def word_cases():
    text = scenario_table.expand(INVALID_WORD)
    for label, word in NEAR_WORDS.items():
        yield scenario_table.scenario(
            f"word: {label}", ["Solver Add-in", word], {"running": True}, stdout=text, status=3, journal=[]
        )


def name_case(label, name, lookup=None):
    """A world that holds an add-in titled `name`, and the tool installing it.
    `lookup` is the name as the stand-in sees it, where the stack has to pass
    it in another form."""
    world = {"addins": [{"title": "Solver Add-in"}, {"title_hex": name.hex()}]}
    return scenario_table.scenario(
        f"name: {label}",
        [name, b"install"],
        world,
        # The name's own line ends come out as they came (scenario_table.check).
        stdout=b"Add-In Load Successfully installed "
        + PRINTED.get(label, name).replace(b"\r", b"{CR}").replace(b"\n", b"{LF}")
        + b"\n",
        status=0,
        journal=[
            "start",
            "get Hwnd",
            "get Application",
            "get AddIns",
            "lookup " + journal_text(lookup if lookup is not None else name),
            # The scan for further entries of that title, then the gates.
            "get Count",
            "lookup 1",
            "get Title",
            "lookup 2",
            "get Title",
            "get FullName",
            "get Version",
            "get Installed",
            "put Installed true",
            "get IsOpen",
            "quit",
        ],
    )
