// What keeps Excel from loading an add-in, as Windows keeps it: a file's
// zone, by its location and its Zone.Identifier stream, read by Windows' own
// readers; Office's settings and Excel's Disabled Items in the user's
// registry; where Excel's program lies.
#include "automation.h"
#include "handles.h"
#include "registered_server.h"
#include "registry.h"
#include "system_text.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <urlmon.h>
#include <wininet.h>

#include <vector>

namespace automation {
namespace {

using system_text::narrow;
using system_text::widen;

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

int location_zone(const std::string &path) {
  Microsoft::WRL::ComPtr<IInternetSecurityManager> manager;
  if (FAILED(CoInternetCreateSecurityManager(nullptr, manager.GetAddressOf(), 0)))
    return -1;
  wchar_t url[INTERNET_MAX_URL_LENGTH];
  DWORD length = INTERNET_MAX_URL_LENGTH;
  if (FAILED(UrlCreateFromPathW(widen(path).c_str(), url, &length, 0)))
    return -1;
  DWORD zone = 0;
  if (FAILED(manager->MapUrlToZone(url, &zone, MUTZ_REQUIRESAVEDFILECHECK)))
    return -1;
  return static_cast<int>(zone);
}

// Windows' own reader of the stream, which takes every spelling that
// Windows writes or accepts.
int stream_zone(const std::string &path) {
  int zone = static_cast<int>(
      GetPrivateProfileIntW(L"ZoneTransfer", L"ZoneId", -1, (widen(path) + L":Zone.Identifier").c_str()));
  return zone < 0 ? -1 : zone;
}

namespace {

// HKEY_CURRENT_USER, each read opening its key for that read alone.
class UserRegistry : public decisions::Registry {
public:
  decisions::RegistryValue value(const std::wstring &key, const std::wstring &name) const override {
    decisions::RegistryValue found;
    handles::RegKey opened;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, opened.out()) != ERROR_SUCCESS)
      return found;
    DWORD number = 0, size = sizeof number;
    if (RegGetValueW(opened.get(), nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &number, &size) ==
        ERROR_SUCCESS) {
      found.type = decisions::RegistryValue::Type::number;
      found.number = number;
    } else if (registry::read_text(opened, name.c_str(), found.text)) {
      // A REG_EXPAND_SZ comes expanded, as Office reads its locations.
      found.type = decisions::RegistryValue::Type::text;
    }
    return found;
  }
  std::vector<std::wstring> subkeys(const std::wstring &key) const override {
    handles::RegKey opened;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, opened.out()) !=
        ERROR_SUCCESS)
      return {};
    return automation::subkeys(opened);
  }
};

} // namespace

bool same_path_text(const std::wstring &a, const std::wstring &b) { return system_text::same_text(a, b); }

const decisions::Registry &user_registry() {
  static const UserRegistry registry;
  return registry;
}

std::string server_folder(const std::string &progid) {
  for (const std::wstring &image : registered_server::images(progid)) {
    std::size_t end = image.find_last_of(L"\\/");
    if (end != std::wstring::npos)
      return narrow(image.substr(0, end));
  }
  return {};
}

std::string roaming_folder() {
  handles::CoTask<wchar_t> folder;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, folder.out())))
    return {};
  return narrow(folder.get());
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
