/*
 * Carries Excel's add-in settings between the world model and the current user's registry. read
 * and write mirror each other over two keys: under Options the numbered values count and their
 * text matters, while under Add-in Manager the value's name is the file and its data is ignored.
 * The two remaining writers only set values and delete none. Strings are WTF-8 outside and UTF-16
 * at each registry call, and failures come back as false.
 */
#include "excel_registry.h"

#include "handles.h"
#include "world.h"
#include "wtf8.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace excel_registry {
namespace {

const wchar_t options_key[] = L"Software\\Microsoft\\Office\\16.0\\Excel\\Options";
const wchar_t manager_key[] = L"Software\\Microsoft\\Office\\16.0\\Excel\\Add-in Manager";

struct Value {
  std::wstring name;
  std::wstring text; // REG_SZ data; empty for any other type
};

// Collects the values before returning, so callers may delete while they walk the result; deleting
// during the enumeration would shift the indexes and skip values. A key that cannot be queried
// gives an empty list.
std::vector<Value> values_of(HKEY key) {
  std::vector<Value> values;
  DWORD count = 0, name_max = 0, data_max = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &name_max,
                       &data_max, nullptr, nullptr) != ERROR_SUCCESS)
    return values;
  // The reported name length leaves out the terminating null, which RegEnumValueW needs room for:
  // a longest name of 5 characters takes a buffer of 6.
  std::vector<wchar_t> name(name_max + 1);
  std::vector<BYTE> data(data_max + sizeof(wchar_t));
  for (DWORD i = 0; i < count; ++i) {
    // RegEnumValueW overwrites both lengths with the actual sizes, so they are reset each turn;
    // otherwise a short value would leave too little room for the next.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD data_len = static_cast<DWORD>(data.size() - sizeof(wchar_t));
    DWORD type = 0;
    if (RegEnumValueW(key, i, name.data(), &name_len, nullptr, &type, data.data(), &data_len) !=
        ERROR_SUCCESS)
      continue;
    Value value{std::wstring(name.data(), name_len), {}};
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The length is in bytes and may include terminators: "abc" stored with its null is 8 bytes,
      // so 4 units, and 3 once the null is stripped.
      value.text.assign(reinterpret_cast<const wchar_t *>(data.data()), data_len / sizeof(wchar_t));
      while (!value.text.empty() && value.text.back() == L'\0')
        value.text.pop_back();
    }
    values.push_back(std::move(value));
  }
  return values;
}

bool set_text(HKEY key, const std::wstring &name, const std::wstring &text) {
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool create(const wchar_t *path, handles::RegKey &key) {
  return RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.out(),
                         nullptr) == ERROR_SUCCESS;
}

} // namespace

bool read(world::ExcelSettings &out) {
  out = {};
  handles::RegKey options;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, options_key, 0, KEY_READ, options.out()) != ERROR_SUCCESS)
    return false;
  // Sorted by number, as the registry promises no order and as text 10 would come before 2. Gaps
  // close up: indexes 0, 2 and 5 become positions 0, 1 and 2.
  std::vector<std::pair<int, std::string>> open;
  for (const Value &value : values_of(options.get())) {
    int index = world::open_value_index(text::to_wtf8(value.name));
    if (index >= 0)
      open.emplace_back(index, text::to_wtf8(value.text));
  }
  std::sort(open.begin(), open.end());
  for (auto &entry : open)
    out.open.push_back(std::move(entry.second));
  handles::RegKey manager;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, manager_key, 0, KEY_READ, manager.out()) == ERROR_SUCCESS)
    for (const Value &value : values_of(manager.get()))
      out.manager.push_back(text::to_wtf8(value.name));
  return true;
}

// Both keys are opened before anything is deleted, so a failure there leaves the old settings
// whole. Old values go first, or a shorter list would leave stale ones behind.
bool write(const world::ExcelSettings &settings) {
  handles::RegKey options, manager;
  if (!create(options_key, options) || !create(manager_key, manager))
    return false;
  // Excel keeps other options beside these: only the add-ins' values go.
  for (const Value &value : values_of(options.get()))
    if (world::open_value_index(text::to_wtf8(value.name)) >= 0)
      RegDeleteValueW(options.get(), value.name.c_str());
  for (const Value &value : values_of(manager.get()))
    RegDeleteValueW(manager.get(), value.name.c_str());
  // &= still evaluates its right side after a failure, so the remaining values are written anyway.
  bool written = true;
  for (size_t i = 0; i < settings.open.size(); ++i)
    written &= set_text(options.get(), text::from_wtf8(world::open_value_name(i)),
                        text::from_wtf8(settings.open[i]));
  for (const std::string &file : settings.manager)
    written &= set_text(manager.get(), text::from_wtf8(file), L"");
  return written;
}

bool write_disabled_items(const std::string &version, const std::vector<std::string> &files) {
  if (files.empty())
    return true;
  std::wstring path =
      L"Software\\Microsoft\\Office\\" + text::from_wtf8(version) + L"\\Excel\\Resiliency\\DisabledItems";
  handles::RegKey disabled;
  if (!create(path.c_str(), disabled))
    return false;
  bool written = true;
  // Excel names each value by a number of its own; the names mean nothing.
  for (size_t i = 0; i < files.size(); ++i) {
    std::string value = world::disabled_item_value(files[i]);
    written &= RegSetValueExW(disabled.get(), (L"standin" + std::to_wstring(i + 1)).c_str(), 0, REG_BINARY,
                              reinterpret_cast<const BYTE *>(value.data()),
                              static_cast<DWORD>(value.size())) == ERROR_SUCCESS;
  }
  return written;
}

// A key that cannot be created loses only its own values; the other keys are still written.
bool write_values(const std::map<std::string, std::map<std::string, decisions::RegistryValue>> &keys) {
  bool written = true;
  for (const auto &[path, values] : keys) {
    handles::RegKey key;
    if (!create(text::from_wtf8(path).c_str(), key)) {
      written = false;
      continue;
    }
    for (const auto &[name, value] : values) {
      std::wstring wide = text::from_wtf8(name);
      if (value.type == decisions::RegistryValue::Type::number) {
        DWORD number = value.number;
        written &= RegSetValueExW(key.get(), wide.c_str(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE *>(&number), sizeof number) == ERROR_SUCCESS;
      } else {
        written &= set_text(key.get(), wide, value.text);
      }
    }
  }
  return written;
}

} // namespace excel_registry
