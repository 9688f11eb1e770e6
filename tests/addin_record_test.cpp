// Excel's record of its add-ins, read and edited by the one decision that
// everyone uses, against the table that the recipes' clean-up pieces are
// tested with too (addin_record_table.json).
#include "addin_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wtf8.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// A row shows as its case's name, not as its JSON.
namespace nlohmann {
// Sits in nlohmann's own namespace because GoogleTest finds a type's PrintTo by argument-dependent
// lookup. A row without "case" shows its "name", and one with neither shows an empty string.
void PrintTo(const json &row, std::ostream *out) {
  *out << row.value("case", row.value("name", std::string()));
}
} // namespace nlohmann

namespace {

using decisions::RegistryValue;
using nlohmann::json;

const json &table() {
  // Parsed once, at the first call, and shared by every suite and test after it. A file that
  // cannot be read or is malformed makes json::parse throw here.
  static const json loaded = [] {
    std::ifstream in(TABLE_PATH);
    return json::parse(in);
  }();
  return loaded;
}

// The table's rule for letter case: ASCII's letters alone.
wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }
bool same_text(const std::wstring &a, const std::wstring &b) { return decisions::same_name(a, b, upper); }

std::wstring wide(const json &text) { return text::from_wtf8(text.get<std::string>()); }

std::vector<std::wstring> texts(const json &list) {
  std::vector<std::wstring> out;
  for (const json &item : list)
    out.push_back(wide(item));
  return out;
}

// Each row is a pair, the value's name and then its data; the order of the list is kept.
std::vector<RegistryValue> values(const json &list) {
  std::vector<RegistryValue> out;
  for (const json &pair : list)
    out.push_back({wide(pair[0]), wide(pair[1])});
  return out;
}

std::vector<std::wstring> folders() { return texts(table()["folders"]); }

// The section must be in the table: operator[] on a const json neither adds nor reports a missing
// key.
std::vector<json> rows(const char *section) {
  const json &list = table()[section];
  return std::vector<json>(list.begin(), list.end());
}

// GoogleTest accepts only letters, digits and underscores in a test name, wants it non-empty and
// unique within its suite. Two rows named "a b" and "a-b" would both become "a_b" and clash.
std::string row_name(const testing::TestParamInfo<json> &info) {
  std::string name;
  for (char c : info.param.value("case", info.param.value("name", std::string("empty"))))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name.empty() ? "empty" : name;
}

// Registry value names, as the registry compares them: letter case aside.
std::wstring key_of(const std::wstring &name) {
  std::wstring key = name;
  for (wchar_t &c : key)
    c = upper(c);
  return key;
}

// The fixture adds nothing to its base and only names the suite. It has the same name as the
// result type, which the test therefore writes as decisions::OpenData.
class OpenData : public testing::TestWithParam<json> {};

TEST_P(OpenData, GivesItsSwitchesAndFile) {
  decisions::OpenData read = decisions::read_open_data(wide(GetParam()["data"]));
  EXPECT_EQ(read.switches, texts(GetParam()["switches"]));
  EXPECT_EQ(read.file, wide(GetParam()["file"]));
}

INSTANTIATE_TEST_SUITE_P(Table, OpenData, testing::ValuesIn(rows("open_data")), row_name);

class ValueName : public testing::TestWithParam<json> {};

TEST_P(ValueName, HasItsIndex) {
  int index = GetParam()["index"];
  EXPECT_EQ(decisions::open_value_index(wide(GetParam()["name"])), index);
  // A negative index marks a name that has no index to build it from again, so only the others
  // make the round trip, compared with letter case aside.
  if (index >= 0) {
    EXPECT_EQ(key_of(decisions::open_value_name(static_cast<size_t>(index))),
              key_of(wide(GetParam()["name"])));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ValueName, testing::ValuesIn(rows("value_names")), row_name);

class State : public testing::TestWithParam<json> {};

TEST_P(State, IsWhatTheRecordSays) {
  const json &row = GetParam();
  decisions::Recorded state = decisions::recorded_state(wide(row["file"]), values(row["options"]),
                                                        texts(row["manager"]), folders(), same_text);
  const std::map<std::string, decisions::Recorded> named = {
      {"absent", decisions::Recorded::absent},
      {"listed_off", decisions::Recorded::listed_off},
      {"switched_on", decisions::Recorded::switched_on}};
  // A state that the table misspells throws at this look-up instead of passing as some default.
  EXPECT_EQ(state, named.at(row["state"]));
}

INSTANTIATE_TEST_SUITE_P(Table, State, testing::ValuesIn(rows("states")), row_name);

class Removal : public testing::TestWithParam<json> {};

// The edit applied as a registry would take it: deletions first, then the
// values written, names compared with letter case aside.
TEST_P(Removal, LeavesExcelsFormat) {
  const json &row = GetParam();
  std::vector<RegistryValue> options = values(row["options"]);
  std::vector<std::wstring> manager = texts(row["manager"]);
  decisions::SettingsEdit edit =
      decisions::without_files(options, manager, texts(row["files"]), folders(), same_text);

  std::map<std::wstring, RegistryValue> key;
  for (const RegistryValue &value : options)
    key[key_of(value.name)] = value;
  // Deletions must come before writes, since one name may be in both lists: when OPEN2 is removed
  // and OPEN3 moves down, OPEN2 is deleted and then written again. The other order would lose it.
  for (const std::wstring &name : edit.delete_options)
    EXPECT_EQ(key.erase(key_of(name)), 1u) << "deletes a value that is not there";
  for (const RegistryValue &value : edit.set_options)
    key[key_of(value.name)] = value;
  std::map<std::wstring, std::wstring> after, expected;
  for (const auto &entry : key)
    after[entry.first] = entry.second.data;
  for (const RegistryValue &value : values(row["after_options"]))
    expected[key_of(value.name)] = value.data;
  EXPECT_EQ(after, expected);

  std::vector<std::wstring> left;
  // Manager names are compared exactly, unlike the option names, so the edit has to give them back
  // spelt as they were read. What is left keeps its order.
  for (const std::wstring &name : manager)
    if (std::find(edit.delete_manager.begin(), edit.delete_manager.end(), name) == edit.delete_manager.end())
      left.push_back(name);
  EXPECT_EQ(left, texts(row["after_manager"]));

  // Where nothing was taken out, the record is not touched at all.
  std::map<std::wstring, std::wstring> before;
  for (const RegistryValue &value : options)
    before[key_of(value.name)] = value.data;
  // Equal contents are not enough: an edit that deletes a value and writes the same one back would
  // also end here, and must fail.
  if (after == before && left.size() == manager.size()) {
    EXPECT_TRUE(edit.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Removal, testing::ValuesIn(rows("removals")), row_name);

// A plain test beside the parameterized ones, which run under Table/Removal. The data holds the
// path in quotes and the file to remove has none, yet they must match.
TEST(Removal, MovesOnlyTheValuesAfterTheGap) {
  // Values before the removed one keep their names and are not rewritten.
  std::vector<RegistryValue> options = {
      {L"OPEN", L"A.xlam"}, {L"OPEN1", L"B.xlam"}, {L"OPEN2", L"\"C:\\V\\T.xlam\""}, {L"OPEN3", L"D.xlam"}};
  decisions::SettingsEdit edit =
      decisions::without_files(options, {}, {L"C:\\V\\T.xlam"}, folders(), same_text);
  EXPECT_EQ(edit.delete_options, (std::vector<std::wstring>{L"OPEN2", L"OPEN3"}));
  // Stops the test on a wrong count, as the lines below read the first element.
  ASSERT_EQ(edit.set_options.size(), 1u);
  EXPECT_EQ(edit.set_options[0].name, L"OPEN2");
  EXPECT_EQ(edit.set_options[0].data, L"D.xlam");
}

} // namespace
