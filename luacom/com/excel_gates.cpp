// What keeps Excel from loading an add-in, as Windows keeps it: a file's
// Zone.Identifier stream, and Excel's Disabled Items in the user's registry.
#include "automation.h"
#include "handles.h"
#include "system_text.h"

#include <windows.h>

#include <vector>

namespace automation {
namespace {

using system_text::narrow;
using system_text::widen;

// A stream of a few lines; more than this is no mark that Windows wrote.
constexpr DWORD longest_stream = 64 * 1024;

// The names of a key's subkeys.
std::vector<std::wstring> subkeys(const handles::RegKey &key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = sizeof name / sizeof name[0];
    LONG status = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA)
      continue;
    if (status != ERROR_SUCCESS)
      return names;
    names.emplace_back(name, length);
  }
}

// The data of a key's REG_BINARY values.
std::vector<std::string> binary_values(const handles::RegKey &key) {
  std::vector<std::string> values;
  DWORD longest_name = 0, longest_data = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &longest_name, &longest_data, nullptr, nullptr) != ERROR_SUCCESS)
    return values;
  std::vector<wchar_t> name(longest_name + 1);
  std::vector<BYTE> data(longest_data + 1);
  for (DWORD index = 0;; ++index) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LONG status =
        RegEnumValueW(key.get(), index, name.data(), &name_length, nullptr, &type, data.data(), &size);
    // A value that grew since the key was asked is passed over.
    if (status == ERROR_MORE_DATA)
      continue;
    if (status != ERROR_SUCCESS)
      return values;
    if (type == REG_BINARY)
      values.emplace_back(reinterpret_cast<const char *>(data.data()), size);
  }
}

} // namespace

std::string zone_identifier(const std::string &path) {
  handles::FileHandle stream(CreateFileW((widen(path) + L":Zone.Identifier").c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!stream)
    return {};
  std::string bytes(longest_stream, '\0');
  DWORD read = 0;
  if (!ReadFile(stream.get(), &bytes[0], longest_stream, &read, nullptr))
    return {};
  bytes.resize(read);
  return bytes;
}

std::map<std::string, std::vector<std::string>> disabled_items() {
  std::map<std::string, std::vector<std::string>> items;
  handles::RegKey office;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office", 0, KEY_READ, office.out()) !=
      ERROR_SUCCESS)
    return items;
  for (const std::wstring &version : subkeys(office)) {
    handles::RegKey disabled;
    if (RegOpenKeyExW(office.get(), (version + L"\\Excel\\Resiliency\\DisabledItems").c_str(), 0,
                      KEY_QUERY_VALUE, disabled.out()) != ERROR_SUCCESS)
      continue;
    std::vector<std::string> values = binary_values(disabled);
    if (!values.empty())
      items[narrow(version)] = std::move(values);
  }
  return items;
}

} // namespace automation
