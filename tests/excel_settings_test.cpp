// The stand-in's mapping between its add-ins and the registry values in
// which Excel keeps them: what an Excel writes as it closes, and what the
// next one makes of it as it starts.
#include "excel_settings.h"
#include "world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using world::AddIn;
using world::ExcelSettings;

const std::string folder = "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\AddIns";

world::Excel excel_with(std::vector<AddIn> addins) {
  world::World w = world::default_world();
  w.addins = std::move(addins);
  return world::Excel(std::move(w), world::Journal(""));
}

TEST(OpenValueNames, CountFromTheBareName) {
  EXPECT_EQ(world::open_value_name(0), "OPEN");
  EXPECT_EQ(world::open_value_name(1), "OPEN1");
  EXPECT_EQ(world::open_value_name(12), "OPEN12");
  struct {
    const char *name;
    int index;
  } cases[] = {{"OPEN", 0},   {"OPEN1", 1}, {"open2", 2}, {"OPEN12", 12}, {"OPEN01", -1},
               {"OPENX", -1}, {"OPE", -1},  {"", -1},     {"XOPEN", -1},  {"Options", -1}};
  for (const auto &c : cases)
    EXPECT_EQ(world::open_value_index(c.name), c.index) << c.name;
}

TEST(Writing, NamesEachSwitchedOnAddInOnceAndTheOthersOutsideItsFolder) {
  std::vector<AddIn> addins = {
      {"Solver Add-in", true, ""},                                 // Office's own: its name
      {"Analysis ToolPak", false, ""},                             // Office's own, off: nothing
      {"Folder Tool", true, folder + "\\Folder Tool.xlam"},        // its folder: the file's name
      {"Folder Off", false, folder + "\\Folder Off.xla"},          // its folder, off: nothing
      {"Vendor", true, "C:\\Program Files\\Vendor\\Vendor.xlam"},  // elsewhere: quoted
      {"Vendor Off", false, "C:\\Program Files\\Vendor\\Off.xll"}, // elsewhere, off: the manager
      {"Case", true,
       "c:\\users\\u\\appdata\\roaming\\microsoft\\addins\\Case.xlam"}, // its folder in other case
  };
  ExcelSettings settings = world::settings_of(addins, folder);
  EXPECT_EQ(settings.open,
            (std::vector<std::string>{"Solver Add-in", "Folder Tool.xlam",
                                      "\"C:\\Program Files\\Vendor\\Vendor.xlam\"", "Case.xlam"}));
  EXPECT_EQ(settings.manager, (std::vector<std::string>{"C:\\Program Files\\Vendor\\Off.xll"}));
}

TEST(Writing, WithoutAFolderEveryFileIsOutsideIt) {
  ExcelSettings settings = world::settings_of({{"Tool", true, "C:\\x\\Tool.xlam"}}, "");
  EXPECT_EQ(settings.open, (std::vector<std::string>{"\"C:\\x\\Tool.xlam\""}));
}

struct Listed {
  std::string title;
  bool installed;
  std::string file;
};

std::vector<Listed> listed(const world::Excel &excel) {
  std::vector<Listed> out;
  for (const AddIn &addin : excel.addins())
    out.push_back({addin.title, addin.installed, addin.file});
  return out;
}

bool operator==(const Listed &a, const Listed &b) {
  return a.title == b.title && a.installed == b.installed && a.file == b.file;
}

void PrintTo(const Listed &l, std::ostream *out) {
  *out << l.title << (l.installed ? " on " : " off ") << l.file;
}

TEST(Reading, SetsEveryStateAndListsTheFilesItNames) {
  world::Excel excel = excel_with({{"Solver Add-in", true, ""},
                                   {"Analysis ToolPak", false, ""},
                                   {"Folder Tool", false, folder + "\\Folder Tool.xlam"}});
  ExcelSettings settings;
  settings.open = {"Analysis ToolPak", "folder tool.XLAM", "\"C:\\Program Files\\Vendor\\Vendor.xlam\"",
                   "/R \"D:\\Shared\\Read Only.xla\"", "Gone.xlam"};
  settings.manager = {"C:\\Program Files\\Vendor\\Off.xll"};
  world::apply_settings(excel, settings, folder);
  EXPECT_EQ(listed(excel), (std::vector<Listed>{
                               {"Solver Add-in", false, ""}, // not named: off
                               {"Analysis ToolPak", true, ""},
                               {"Folder Tool", true, folder + "\\Folder Tool.xlam"},
                               {"Off", false, "C:\\Program Files\\Vendor\\Off.xll"},
                               {"Vendor", true, "C:\\Program Files\\Vendor\\Vendor.xlam"},
                               {"Read Only", true, "D:\\Shared\\Read Only.xla"},
                           }));
}

TEST(Reading, AFullPathOfAListedFileSwitchesThatOne) {
  world::Excel excel = excel_with({{"Folder Tool", false, folder + "\\Folder Tool.xlam"}});
  ExcelSettings settings;
  settings.open = {"\"" + folder + "\\FOLDER TOOL.xlam\""};
  world::apply_settings(excel, settings, folder);
  EXPECT_EQ(listed(excel), (std::vector<Listed>{{"Folder Tool", true, folder + "\\Folder Tool.xlam"}}));
}

TEST(RoundTrip, TheNextExcelStartsAsTheLastOneClosed) {
  std::vector<AddIn> before = {{"Solver Add-in", true, ""},
                               {"Analysis ToolPak", false, ""},
                               {"Folder Tool", true, folder + "\\Folder Tool.xlam"},
                               {"Vendor", true, "C:\\Program Files\\Vendor\\Vendor.xlam"},
                               {"Vendor Off", false, "C:\\Program Files\\Vendor\\Vendor Off.xll"}};
  ExcelSettings settings = world::settings_of(before, folder);
  // The next instance lists its built-in add-ins and its folder, and the
  // rest from the settings.
  world::Excel next = excel_with({{"Solver Add-in", false, ""},
                                  {"Analysis ToolPak", true, ""},
                                  {"Folder Tool", false, folder + "\\Folder Tool.xlam"}});
  world::apply_settings(next, settings, folder);
  // The same add-ins in the same states; the order of listing is Excel's
  // own business.
  auto by_title = [](const Listed &a, const Listed &b) { return a.title < b.title; };
  std::vector<Listed> expected;
  for (const AddIn &addin : before)
    expected.push_back({addin.title, addin.installed, addin.file});
  std::vector<Listed> got = listed(next);
  std::sort(expected.begin(), expected.end(), by_title);
  std::sort(got.begin(), got.end(), by_title);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(world::settings_of(next.addins(), folder).open, settings.open);
  EXPECT_EQ(world::settings_of(next.addins(), folder).manager, settings.manager);
}

} // namespace
