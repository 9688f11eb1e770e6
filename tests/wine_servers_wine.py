"""Wine's own automation servers driven on one machine from Lua, through the
binding, and from VBScript, through Wine's cscript, as the reference: every
step answers alike on both sides. InternetExplorer.Application (Wine's
ieframe, a local server, iexplore.exe) started twice in one script: the
first still answers once the second has started and once it is released,
and no server of either side outlives its script. In a prefix of its own,
on the X display that CTest allots (iexplore.exe makes windows, and Wine
makes none without a display).

    wine_servers_wine.py --bin DIR --lua EXE --server EXE
"""

import argparse
import pathlib
import shutil
import time
import types

import installers_wine
from testing import runner, wine

CLASS = "InternetExplorer.Application"

# What both sides print, a line for each step. Wine's server has no Name
# (E_NOTIMPL) and no Quit: Visible is the member that every step reads.
EXPECTED = [
    "first started: true",
    "first visible: false",
    "second started: true",
    "two windows: true",
    "first visible: false",
    "second released: true",
    "first visible: false",
]

LUA = f"""\
local luacom = require("luacom")
local first, second
local function step(name, action)
  local ok, answer = pcall(action)
  print(name .. ": " .. (ok and tostring(answer) or "failed: " .. tostring(answer)))
end
step("first started", function() first = assert(luacom.CreateObject("{CLASS}")) return true end)
step("first visible", function() return first.Visible end)
step("second started", function() second = assert(luacom.CreateObject("{CLASS}")) return true end)
step("two windows", function() return first.HWND ~= second.HWND end)
step("first visible", function() return first.Visible end)
step("second released", function() second = nil collectgarbage() return true end)
step("first visible", function() return first.Visible end)
"""

# `Second` is a function of VBScript's: the later object is `later` here.
VBSCRIPT = "\r\n".join([
    "Function Answer(value)",
    "  If Err.Number <> 0 Then",
    '    Answer = "failed: " & Err.Description & " (0x" & Hex(Err.Number) & ")"',
    "  Else",
    "    Answer = LCase(CStr(value))",
    "  End If",
    "  Err.Clear",
    "End Function",
    "On Error Resume Next",
    f'Set first = CreateObject("{CLASS}")',
    'WScript.Echo "first started: " & Answer(True)',
    "v = first.Visible",
    'WScript.Echo "first visible: " & Answer(v)',
    f'Set later = CreateObject("{CLASS}")',
    'WScript.Echo "second started: " & Answer(True)',
    "v = first.HWND <> later.HWND",
    'WScript.Echo "two windows: " & Answer(v)',
    "v = first.Visible",
    'WScript.Echo "first visible: " & Answer(v)',
    "Set later = Nothing",
    'WScript.Echo "second released: " & Answer(True)',
    "v = first.Visible",
    'WScript.Echo "first visible: " & Answer(v)',
    "",
])


def servers(prefix):
    """The live iexplore.exe processes of this prefix."""
    marker = f"WINEPREFIX={prefix.env['WINEPREFIX']}".encode()

    def of_this_prefix(pid, cmdline):
        if b"iexplore.exe" not in cmdline.lower():
            return False
        with open(f"/proc/{pid}/environ", "rb") as file:
            return marker in file.read().split(b"\0")

    return wine.live_processes(of_this_prefix)


def gone_within(prefix, seconds):
    """The servers still there after `seconds`, looked at as they go."""
    deadline = time.monotonic() + seconds
    while servers(prefix) and time.monotonic() < deadline:
        time.sleep(0.1)
    return servers(prefix)


class WineServers(runner.Case):
    def run_side(self, *command):
        done = self.fixture.prefix.wine(*command, timeout=120)
        return done.stdout.decode("utf-8", "replace").splitlines(), done

    def test_a_second_start_leaves_the_first_server_answering_in_lua_as_in_vbscript(self):
        prefix = self.fixture.prefix
        (prefix.root / "side.vbs").write_text(VBSCRIPT, encoding="ascii")
        (prefix.root / "side.lua").write_text(LUA, encoding="ascii")
        sides = {
            "VBScript": ["cscript", "//nologo", prefix.windows_path(prefix.root / "side.vbs")],
            "Lua": [prefix.windows_path(self.fixture.lua), prefix.windows_path(prefix.root / "side.lua")],
        }
        for side, command in sides.items():
            with self.subTest(side=side):
                lines, done = self.run_side(*command)
                self.assertEqual(lines, EXPECTED, done.stderr.decode("utf-8", "replace")[-2000:])
                self.assertEqual(done.returncode, 0)
                self.assertEqual(gone_within(prefix, 10), [], f"{side} left a server running")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the installed bin folder")
    parser.add_argument("--lua", required=True, help="Lua's interpreter, built against the tool's lua51.dll")
    parser.add_argument("--server", required=True, help="the stand-in Excel server exe, which the prefix registers")
    options = parser.parse_args()
    prefix = wine.Prefix(options.server)

    def tests_in(prefix):
        # The interpreter beside the tool's two DLLs, which `require` finds in
        # the interpreter's own folder.
        folder = prefix.root / "lua"
        folder.mkdir()
        for name in ("lua51.dll", "luacom.dll"):
            shutil.copyfile(pathlib.Path(options.bin) / name, folder / name)
        shutil.copyfile(options.lua, folder / "lua.exe")
        fixture = types.SimpleNamespace(prefix=prefix, lua=folder / "lua.exe")
        return runner.suite(fixture, WineServers)

    with installers_wine.kit.Display(installers_wine.display_number()) as display:
        prefix.env["DISPLAY"] = display.name
        wine.run_in(prefix, tests_in)


if __name__ == "__main__":
    main()
