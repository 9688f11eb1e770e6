// The binding's functions of what stands between a name and an add-in that
// Excel loads: the name as Windows reads it (trailing dots dropped, device
// names, the long form of an 8.3 name), the mark of the web on a downloaded
// file, and the add-ins that Excel has disabled. Plain answers, no
// automation calls.
#include <map>
#include <string>
#include <vector>

#include "addin_record.h"
#include "automation.h"
#include "excel_gates.h"
#include "lua_entry.h"
#include "windows_names.h"
#include "wtf8.h"

namespace binding {
namespace {

void push_text(lua_State *L, const std::string &text) { lua_pushlstring(L, text.data(), text.size()); }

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
  lua_pushboolean(L, decisions::names_device(text::from_wtf8(luaL_checkstring(L, 1))));
  return 1;
}

int long_path(lua_State *L) {
  push_text(L, automation::long_path(luaL_checkstring(L, 1)));
  return 1;
}

// The file's ZoneId, or nil where it carries no mark.
int zone_id(lua_State *L) {
  int zone = decisions::zone_id(automation::zone_identifier(luaL_checkstring(L, 1)));
  if (zone < 0)
    lua_pushnil(L);
  else
    lua_pushinteger(L, zone);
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
    std::vector<decisions::RegistryValue> options;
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
int l_disabled_items(lua_State *L) { return entry<disabled_items>(L); }
int l_recorded_state(lua_State *L) { return entry<recorded_state>(L); }
} // namespace

const luaL_Reg gate_functions[] = {
    {"PlainName", l_plain_name}, {"NamesDevice", l_names_device},     {"LongPath", l_long_path},
    {"ZoneId", l_zone_id},       {"DisabledItems", l_disabled_items}, {"RecordedState", l_recorded_state},
    {nullptr, nullptr},
};

} // namespace binding
