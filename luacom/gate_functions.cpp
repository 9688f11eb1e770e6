// The binding's functions of what stands between a name and an add-in that
// Excel loads: the name as Windows reads it (trailing dots dropped, device
// names, the long form of an 8.3 name), the mark of the web on a downloaded
// file, the add-ins that Excel has disabled, Office's policies, Excel's
// Trusted Locations and whether a file is signed. Plain answers, no
// automation calls. Each reads its arguments as plain values before any C++
// value exists (surroundings_functions.cpp says why).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "addin_record.h"
#include "automation.h"
#include "excel_gates.h"
#include "lua_entry.h"
#include "office_policies.h"
#include "package_signature.h"
#include "pe_image.h"
#include "windows_names.h"
#include "wtf8.h"

namespace binding {
namespace {

void push_text(lua_State *L, const std::string &text) { lua_pushlstring(L, text.data(), text.size()); }

bool ends_with(const std::string &path, const char *extension) {
  const std::size_t length = std::char_traits<char>::length(extension);
  if (path.size() < length)
    return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(path[path.size() - length + i])) != extension[i])
      return false;
  return true;
}

// `size` bytes of a file from `offset`, fewer where it ends first; empty
// where it cannot be read.
std::string read_bytes(const std::string &path, std::uint64_t offset, std::uint64_t size) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(offset)))
    return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// 1 signed, 0 not, -1 unknown. An .xlam's zip directory is read where its
// end record points, without unpacking anything.
int signature_of(const std::string &path) {
  if (ends_with(path, ".xll")) {
    const std::string head = read_bytes(path, 0, decisions::pe_head_size);
    return head.empty() ? -1 : decisions::pe_has_certificate(head) ? 1 : 0;
  }
  if (!ends_with(path, ".xlam"))
    return -1;
  std::error_code failed;
  const std::uint64_t size = std::filesystem::file_size(std::filesystem::u8path(path), failed);
  if (failed)
    return -1;
  const std::uint64_t span = std::min<std::uint64_t>(size, decisions::zip_end_span);
  const auto directory = decisions::zip_directory(read_bytes(path, size - span, span), size);
  if (!directory)
    return -1;
  const auto names = decisions::zip_names(read_bytes(path, directory->offset, directory->size));
  if (!names)
    return -1;
  return decisions::holds_vba_signature(*names) ? 1 : 0;
}

// The name without the dots and blanks that end its last component. Only those
// ASCII bytes go: every other byte stays as given, whatever it is.
int plain_name(lua_State *L) {
  size_t length = 0;
  const char *given = luaL_checklstring(L, 1, &length);
  std::string name(given, length);
  std::wstring units = text::from_wtf8(name);
  size_t dropped = units.size() - decisions::without_trailing_dots(units).size();
  push_text(L, name.substr(0, name.size() - dropped));
  return 1;
}

int names_device(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  const bool device = decisions::names_device(text::from_wtf8(name));
  lua_pushboolean(L, device);
  return 1;
}

int long_path(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  push_text(L, automation::long_path(path));
  return 1;
}

// The file's zone as Windows reads it, by the long form of its path (under
// Wine the stream is a file named after the long name; on NTFS it follows
// the file either way): the higher of the security manager's answer and the
// stream's; nil where neither gives one.
int zone_id(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  const int zone = [&] {
    const std::string long_form = automation::long_path(path);
    return decisions::higher_zone(automation::location_zone(long_form), automation::stream_zone(long_form));
  }();
  if (zone < 0)
    lua_pushnil(L);
  else
    lua_pushinteger(L, zone);
  return 1;
}

// Whether a file, by the long form of its path, lies in one of the Trusted
// Locations of the Excel whose class is `progid`, of `version`, or where no
// version is given, of any version that the user's registry knows.
int trusted_location(lua_State *L) {
  // Every argument is read before a C++ value holds one: a wrong one raises.
  const char *path = luaL_checkstring(L, 1);
  const char *progid = luaL_checkstring(L, 2);
  const bool any_version = lua_isnoneornil(L, 3);
  const char *version = any_version ? "" : luaL_checkstring(L, 3);
  const bool trusted = [&] {
    std::vector<decisions::TrustedLocation> defaults = decisions::default_trusted_locations(
        text::from_wtf8(automation::server_folder(progid)), text::from_wtf8(automation::roaming_folder()));
    const std::wstring file = text::from_wtf8(automation::long_path(path));
    if (any_version)
      return decisions::in_any_trusted_location(file, defaults, automation::user_registry(),
                                                automation::same_path_text);
    return decisions::in_trusted_location(file, text::from_wtf8(version), defaults,
                                          automation::user_registry(), automation::same_path_text);
  }();
  lua_pushboolean(L, trusted);
  return 1;
}

// What Office's policies for `version`, and the user's own settings where
// the policy sets none, say of the add-in whose file is `path`:
// {all_disabled, managed_disabled, signature_required,
// macro_signature_required}, each a boolean.
int office_policies(lua_State *L) {
  const char *version = luaL_checkstring(L, 1);
  const char *path = luaL_checkstring(L, 2);
  // Plain values out of the C++ work before anything is pushed: a push
  // that fails raises.
  const decisions::OfficePolicies found = [&] {
    return decisions::office_policies(text::from_wtf8(version), text::from_wtf8(path),
                                      automation::user_registry());
  }();
  const std::pair<const char *, bool> fields[] = {
      {"all_disabled", found.all_addins_disabled},
      {"managed_disabled", found.managed_disabled},
      {"signature_required", found.signature_required},
      {"macro_signature_required", found.macro_signature_required}};
  lua_createtable(L, 0, static_cast<int>(std::size(fields)));
  for (const auto &[name, value] : fields) {
    lua_pushboolean(L, value);
    lua_setfield(L, -2, name);
  }
  return 1;
}

// Whether an add-in's file carries a signature: an .xll's Authenticode, an
// .xlam's signed VBA project; nil for an .xla, or a file that cannot be read
// as its kind.
int signed_file(lua_State *L) {
  const std::string path = luaL_checkstring(L, 1);
  const int answer = [&] { return signature_of(path); }();
  if (answer < 0)
    lua_pushnil(L);
  else
    lua_pushboolean(L, answer);
  return 1;
}

// {[version] = {path, ...}}: the files that Excel has disabled, under each
// Office version that has any.
int disabled_items(lua_State *L) {
  std::map<std::string, std::vector<std::string>> paths;
  for (const auto &[version, values] : automation::disabled_items())
    for (const std::string &value : values)
      for (const std::wstring &path : decisions::disabled_item_paths(value))
        paths[version].push_back(text::to_wtf8(path));
  lua_createtable(L, 0, static_cast<int>(paths.size()));
  for (const auto &[version, files] : paths) {
    push_text(L, version);
    lua_createtable(L, static_cast<int>(files.size()), 0);
    for (size_t i = 0; i < files.size(); ++i) {
      push_text(L, files[i]);
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_rawset(L, -3);
  }
  return 1;
}

// Two names in Excel's record, compared as files: a path in the record may be
// spelt otherwise than the one asked about (an 8.3 name, other letter case).
bool same_as_files(const std::wstring &a, const std::wstring &b) {
  return automation::same_file(text::to_wtf8(a), text::to_wtf8(b));
}

// What Excel's record in the user's registry says of a file, for the
// registered Excel's version, while no Excel runs to be asked: "on" where an
// OPEN value names it, "off" where Add-in Manager lists it, nil where
// neither does; then the version read, nil where the registered program's
// version is not known (and nothing could be read).
int recorded_state(lua_State *L) {
  // Both read before any C++ value lives: a wrong argument raises.
  const char *progid = luaL_checkstring(L, 1);
  const char *given = luaL_checkstring(L, 2);
  const char *state = nullptr;
  std::string version;
  {
    const std::wstring path = text::from_wtf8(given);
    automation::ExcelRecord record = automation::excel_record(progid);
    version = record.version;
    std::vector<decisions::RecordValue> options;
    for (const auto &[name, data] : record.options)
      options.push_back({text::from_wtf8(name), text::from_wtf8(data)});
    std::vector<std::wstring> manager, folders;
    for (const std::string &name : record.manager)
      manager.push_back(text::from_wtf8(name));
    for (const std::string &folder : record.own_folders)
      folders.push_back(text::from_wtf8(folder));
    switch (decisions::recorded_state(path, options, manager, folders, same_as_files)) {
    case decisions::Recorded::switched_on:
      state = "on";
      break;
    case decisions::Recorded::listed_off:
      state = "off";
      break;
    case decisions::Recorded::absent:
      break;
    }
  }
  if (state)
    lua_pushstring(L, state);
  else
    lua_pushnil(L);
  if (version.empty())
    lua_pushnil(L);
  else
    push_text(L, version);
  return 2;
}

int l_plain_name(lua_State *L) { return entry<plain_name>(L); }
int l_names_device(lua_State *L) { return entry<names_device>(L); }
int l_long_path(lua_State *L) { return entry<long_path>(L); }
int l_zone_id(lua_State *L) { return entry<zone_id>(L); }
int l_trusted_location(lua_State *L) { return entry<trusted_location>(L); }
int l_office_policies(lua_State *L) { return entry<office_policies>(L); }
int l_signed_file(lua_State *L) { return entry<signed_file>(L); }
int l_disabled_items(lua_State *L) { return entry<disabled_items>(L); }
int l_recorded_state(lua_State *L) { return entry<recorded_state>(L); }
} // namespace

const luaL_Reg gate_functions[] = {
    {"PlainName", l_plain_name},
    {"NamesDevice", l_names_device},
    {"LongPath", l_long_path},
    {"ZoneId", l_zone_id},
    {"DisabledItems", l_disabled_items},
    {"TrustedLocation", l_trusted_location},
    {"OfficePolicies", l_office_policies},
    {"Signed", l_signed_file},
    {"RecordedState", l_recorded_state},
    {nullptr, nullptr},
};

} // namespace binding
