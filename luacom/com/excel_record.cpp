// Excel's record of its add-ins as the user's registry holds it between
// runs: read for the Office version of the registered program, so that a
// question about an add-in can be answered without starting Excel.
#include "automation.h"
#include "handles.h"
#include "registered_server.h"
#include "registry.h"
#include "system_text.h"

#include <windows.h>

#include <shlobj.h>

#include <memory>
#include <vector>

namespace automation {
namespace {

using system_text::narrow;

// "16.0" for a program file whose version resource says 16.x: Office keeps
// each major version's settings under a key of that name.
std::wstring office_version(const std::wstring &image) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(image.c_str(), &ignored);
  if (size == 0)
    return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(image.c_str(), 0, size, data.data()))
    return {};
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) || fixed == nullptr ||
      length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD)
    return {};
  return std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L".0";
}

// Every value of a key, by name, with its data where it is text; the value
// names alone where `names_only`.
std::vector<std::pair<std::wstring, std::wstring>> values_of(const handles::RegKey &key, bool names_only) {
  std::vector<std::pair<std::wstring, std::wstring>> values;
  DWORD longest_name = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &longest_name, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return values;
  std::vector<wchar_t> name(longest_name + 1);
  for (DWORD index = 0;; ++index) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    LONG status =
        RegEnumValueW(key.get(), index, name.data(), &name_length, nullptr, &type, nullptr, nullptr);
    // A value whose name grew since the key was asked is passed over.
    if (status == ERROR_MORE_DATA)
      continue;
    if (status != ERROR_SUCCESS)
      return values;
    std::wstring value_name(name.data(), name_length);
    // Excel writes REG_SZ; a REG_EXPAND_SZ is taken as written, the one way
    // RegGetValueW accepts that type.
    std::wstring data;
    if (names_only || ((type == REG_SZ || type == REG_EXPAND_SZ) &&
                       registry::read_text(key, value_name.c_str(), data,
                                           RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND)))
      values.emplace_back(std::move(value_name), std::move(data));
  }
}

std::vector<std::pair<std::wstring, std::wstring>> key_values(const std::wstring &path, bool names_only) {
  handles::RegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
    return {};
  return values_of(key, names_only);
}

// The user's add-ins folder, where Excel lists the files it finds.
std::wstring user_addins_folder() {
  PWSTR roaming = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)))
    folder = std::wstring(roaming) + L"\\Microsoft\\AddIns";
  CoTaskMemFree(roaming);
  return folder;
}

// Office's Library folder, beside Excel's program, which holds the add-ins
// that Office ships (Solver, the Analysis ToolPak).
std::wstring library_folder(const std::wstring &image) {
  size_t slash = image.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : image.substr(0, slash) + L"\\Library";
}

} // namespace

ExcelRecord excel_record(const std::string &progid) {
  ExcelRecord record;
  std::wstring image;
  std::wstring version;
  for (const std::wstring &candidate : registered_server::images(progid)) {
    version = office_version(candidate);
    if (!version.empty()) {
      image = candidate;
      break;
    }
  }
  if (version.empty())
    return record;
  record.version = narrow(version);
  const std::wstring excel = L"Software\\Microsoft\\Office\\" + version + L"\\Excel";
  for (const auto &[name, data] : key_values(excel + L"\\Options", false))
    record.options.emplace_back(narrow(name), narrow(data));
  for (const auto &[name, data] : key_values(excel + L"\\Add-in Manager", true))
    record.manager.push_back(narrow(name));
  for (const std::wstring &folder : {user_addins_folder(), library_folder(image)})
    if (!folder.empty())
      record.own_folders.push_back(narrow(folder));
  return record;
}

} // namespace automation
