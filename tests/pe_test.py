"""Reads the shipped Windows files' identity back with a PE parser: version
resources, the exe's manifest, the PE flags, and what a release must not
carry (symbols, debug sections, link time stamps, MinGW runtime DLLs).

    pe_test.py --bin DIR --version X.Y --license LICENSE --lua-h lua.h --company NAME"""

import argparse
import pathlib
import re
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
VFT_APP, VFT_DLL = 1, 2
RT_MANIFEST = 24
MINGW_RUNTIME = re.compile(r"^(libgcc|libstdc\+\+|libwinpthread)", re.IGNORECASE)


def lua_define(lua_h, name):
    text = pathlib.Path(lua_h).read_text(encoding="latin-1")
    return re.search(rf'^#define {name}\s+"([^"]*)"', text, re.MULTILINE).group(1)


def four_parts(version):
    """Windows' form of a version: 1.0 is 1.0.0.0."""
    return ".".join((version.split(".") + ["0"] * 4)[:4])


def expected_files(version, license_path, lua_h, company):
    """Each shipped file with the identity it must carry."""
    lines = pathlib.Path(license_path).read_text(encoding="utf-8").splitlines()
    copyright_line = next(line for line in lines if line.startswith("Copyright "))
    lua_release = lua_define(lua_h, "LUA_RELEASE")
    lua_copyright = lua_define(lua_h, "LUA_COPYRIGHT")
    ours = {
        "ProductName": "addin_load",
        "ProductVersion": four_parts(version),
        "FileVersion": four_parts(version),
        "LegalCopyright": copyright_line,
        "CompanyName": company,
    }
    lua = {
        "ProductName": lua_release,
        "ProductVersion": four_parts(lua_release.split()[-1]),
        "FileVersion": four_parts(lua_release.split()[-1]),
        "LegalCopyright": lua_copyright,
        # Lua's maker, as its copyright line names it: "Lua.org, PUC-Rio".
        "CompanyName": re.sub(r"^Copyright \(C\) [0-9-]+ ", "", lua_copyright),
    }
    return {
        "addin_load.exe": dict(ours, OriginalFilename="addin_load.exe", type=VFT_APP),
        "luacom.dll": dict(ours, OriginalFilename="luacom.dll", type=VFT_DLL),
        "lua51.dll": dict(lua, OriginalFilename="lua51.dll", type=VFT_DLL),
    }


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def numeric_version(text):
    parts = [int(p) for p in text.split(".")] + [0, 0, 0, 0]
    return (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3])


def resource_data(pe, type_id, name_id):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return None
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            if name.id == name_id:
                lang = name.directory.entries[0]
                return pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    return None


class Files(unittest.TestCase):
    bin_dir = None
    expected = None

    def files(self):
        return [(n, e, pefile.PE(str(pathlib.Path(self.bin_dir) / n))) for n, e in self.expected.items()]

    def test_version_resources(self):
        for name, expected, pe in self.files():
            with self.subTest(file=name):
                strings = version_strings(pe)
                for key in ("ProductName", "ProductVersion", "FileVersion", "LegalCopyright", "OriginalFilename",
                            "CompanyName"):
                    self.assertEqual(strings.get(key), expected[key], key)
                self.assertTrue(strings.get("FileDescription"), "FileDescription")
                fixed = pe.VS_FIXEDFILEINFO[0]
                self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), numeric_version(expected["FileVersion"]))
                self.assertEqual(
                    (fixed.ProductVersionMS, fixed.ProductVersionLS), numeric_version(expected["ProductVersion"])
                )
                self.assertEqual(fixed.FileType, expected["type"])

    def test_exe_manifest_runs_as_invoker_on_windows_7_to_11(self):
        pe = pefile.PE(str(pathlib.Path(self.bin_dir) / "addin_load.exe"))
        data = resource_data(pe, RT_MANIFEST, 1)
        self.assertIsNotNone(data, "no manifest resource 1")
        root = ElementTree.fromstring(data)
        levels = [e for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels], [("asInvoker", "false")])
        supported = {e.get("Id").lower() for e in root.iter() if e.tag.endswith("}supportedOS")}
        self.assertEqual(supported, set(SUPPORTED_OS))

    def test_pe_flags(self):
        for name, expected, pe in self.files():
            with self.subTest(file=name):
                flags = pe.OPTIONAL_HEADER
                self.assertTrue(flags.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE")
                self.assertTrue(flags.IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT")
                if expected["type"] == VFT_APP:
                    self.assertTrue(flags.IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE")
                # A random base needs relocations to move to.
                relocations = flags.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
                self.assertGreater(relocations.Size, 0, "no base relocations")

    def test_nothing_a_release_must_not_carry(self):
        for name, expected, pe in self.files():
            with self.subTest(file=name):
                sections = [s.Name.rstrip(b"\0").decode("latin-1") for s in pe.sections]
                # Long section names (/4, /14, ...) are DWARF's, named through the symbol table.
                self.assertEqual([s for s in sections if s.startswith((".debug", "/"))], [], "debug sections")
                header = pe.FILE_HEADER
                self.assertEqual((header.PointerToSymbolTable, header.NumberOfSymbols), (0, 0), "symbols")
                debug = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
                self.assertEqual(debug.Size, 0, "debug directory")
                self.assertEqual(header.TimeDateStamp, 0, "link time stamp")
                imports = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
                self.assertEqual([i for i in imports if MINGW_RUNTIME.match(i)], [], "MinGW runtime DLLs")

    def test_the_exe_takes_its_two_dlls_as_imports(self):
        """They load from the exe's own folder by the loader's first search;
        nothing later is looked for there."""
        pe = pefile.PE(str(pathlib.Path(self.bin_dir) / "addin_load.exe"))
        imports = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual({"lua51.dll", "luacom.dll"}, imports)


def suite(bin_dir, version, license_path, lua_h, company):
    Files.bin_dir = bin_dir
    Files.expected = expected_files(version, license_path, lua_h, company)
    return unittest.defaultTestLoader.loadTestsFromTestCase(Files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--lua-h", required=True)
    parser.add_argument("--company", required=True)
    options = parser.parse_args()
    tests = suite(options.bin, options.version, options.license, options.lua_h, options.company)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
