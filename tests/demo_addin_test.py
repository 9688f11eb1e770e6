"""The demo add-in that the recipes ship is a package that Excel opens as an
add-in: the committed file is what examples/demo-addin/make_demo_addin.py
writes, a zip whose content types name its workbook as a macro-enabled
add-in's, whose parts are well-formed XML and whose relationships all reach
a part. Unsigned: it holds no VBA project at all.

    demo_addin_test.py
"""

import argparse
import importlib.util
import io
import posixpath
import zipfile
import xml.etree.ElementTree as ET

from testing import runner, scenario_table

FOLDER = scenario_table.ROOT / "examples" / "demo-addin"
ADDIN = FOLDER / "Demo Add-in.xlam"
TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def maker():
    where = importlib.util.spec_from_file_location("make_demo_addin", FOLDER / "make_demo_addin.py")
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


class DemoAddin(runner.Case):
    def setUp(self):
        self.archive = zipfile.ZipFile(io.BytesIO(ADDIN.read_bytes()))
        self.names = self.archive.namelist()

    def test_it_is_what_its_maker_writes(self):
        self.assertEqual(ADDIN.read_bytes(), maker().package())

    def test_its_workbook_is_an_add_ins(self):
        types = ET.fromstring(self.archive.read("[Content_Types].xml"))
        overrides = {o.get("PartName"): o.get("ContentType") for o in types.iter(f"{TYPES}Override")}
        self.assertEqual(overrides.get("/xl/workbook.xml"), "application/vnd.ms-excel.addin.macroEnabled.main+xml")
        for part in overrides:
            self.assertIn(part.lstrip("/"), self.names, part)

    def test_every_part_is_xml_and_every_relationship_reaches_one(self):
        for name in self.names:
            with self.subTest(part=name):
                root = ET.fromstring(self.archive.read(name))
                if not name.endswith(".rels"):
                    continue
                source = posixpath.dirname(posixpath.dirname(name))
                for relationship in root.iter(f"{RELATIONSHIPS}Relationship"):
                    target = posixpath.normpath(posixpath.join(source, relationship.get("Target")))
                    self.assertIn(target, self.names, relationship.get("Target"))

    def test_it_is_unsigned_and_holds_no_code(self):
        self.assertFalse([n for n in self.names if n.lower().startswith("xl/vbaproject")])


if __name__ == "__main__":
    runner.main(runner.suite(argparse.ArgumentParser().parse_args(), DemoAddin))
