// The binding's functions of the run's surroundings, which decide whether a
// change can reach the user at all, and of the process of a started
// instance: plain answers, no automation calls. Each checks and reads its
// arguments as plain values first (a wrong one raises before any C++ value
// exists), does its work in a scope, and pushes after it: a push can fail
// only for memory, which ends the run where it runs out.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "accounts.h"
#include "automation.h"
#include "lua_entry.h"
#include "started_excel.h"

namespace binding {
namespace {

int full_path(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  std::string path = automation::full_path(name);
  lua_pushlstring(L, path.data(), path.size());
  return 1;
}

int file_exists(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  bool exists = automation::file_exists(path);
  lua_pushboolean(L, exists);
  return 1;
}

// The name of the service account the run is in, or nil for a user's.
int service_account(lua_State *L) {
  std::string name = accounts::service_account_name(automation::account_sid());
  if (name.empty())
    lua_pushnil(L);
  else
    lua_pushlstring(L, name.data(), name.size());
  return 1;
}

unsigned milliseconds_arg(lua_State *L, int index) {
  lua_Number seconds = luaL_checknumber(L, index);
  return seconds > 0 ? static_cast<unsigned>(std::min<lua_Number>(seconds, 3600) * 1000) : 0;
}

// The ids of the processes of a class's server in this session, as a list;
// with a true second argument, where an instance of it has been reached
// (which is cheaper to tell).
int server_processes(lua_State *L) {
  const char *progid = luaL_checkstring(L, 1);
  const bool reached = lua_toboolean(L, 2) != 0;
  std::vector<std::uint32_t> ids =
      reached ? automation::reached_server_processes(progid) : automation::server_processes(progid);
  lua_createtable(L, static_cast<int>(ids.size()), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    lua_pushnumber(L, ids[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int pause_for(lua_State *L) {
  const unsigned milliseconds = milliseconds_arg(L, 1);
  automation::pause(milliseconds);
  return 0;
}

// The platform's clock, in seconds from an arbitrary start: a time
// between two readings is what a script measures with it (simulated time on
// Linux, as Pause's).
int clock_seconds(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(automation::now_milliseconds()) / 1000);
  return 1;
}

// Both names are checked before either becomes a C++ string.
int same_file(lua_State *L) {
  const char *a = luaL_checkstring(L, 1);
  const char *b = luaL_checkstring(L, 2);
  bool same = automation::same_file(a, b);
  lua_pushboolean(L, same);
  return 1;
}

// A bitness, or nil where it is not known.
int push_bits(lua_State *L, int bits) {
  if (bits == 0)
    lua_pushnil(L);
  else
    lua_pushinteger(L, bits);
  return 1;
}

int file_bits(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  const int bits = automation::file_bits(path);
  return push_bits(L, bits);
}

int server_bits(lua_State *L) {
  const char *progid = luaL_checkstring(L, 1);
  const int bits = automation::server_bits(progid);
  return push_bits(L, bits);
}

int window_bits(lua_State *L) {
  const auto window = static_cast<std::int64_t>(luaL_checknumber(L, 1));
  return push_bits(L, automation::window_bits(window));
}

// The id of a window's process (Application.Hwnd), or nil where it names none.
int window_process(lua_State *L) {
  const auto window = static_cast<std::int64_t>(luaL_checknumber(L, 1));
  std::uint32_t id = automation::window_process_id(window);
  if (id == 0)
    lua_pushnil(L);
  else
    lua_pushnumber(L, id);
  return 1;
}

// Confirms the started instance's process by its main window, where Excel
// gave it (Application.Hwnd): true where the window names a process.
int watch_process(lua_State *L) {
  const auto window = static_cast<std::int64_t>(luaL_checknumber(L, 1));
  StartedExcel &started = started_excel(L);
  const bool confirmed = started.confirm_window(window);
  lua_pushboolean(L, confirmed);
  return 1;
}

int l_full_path(lua_State *L) { return entry<full_path>(L); }
int l_file_exists(lua_State *L) { return entry<file_exists>(L); }
int l_service_account(lua_State *L) { return entry<service_account>(L); }
int l_server_processes(lua_State *L) { return entry<server_processes>(L); }
int l_pause(lua_State *L) { return entry<pause_for>(L); }
int l_clock(lua_State *L) { return entry<clock_seconds>(L); }
int l_same_file(lua_State *L) { return entry<same_file>(L); }
int l_file_bits(lua_State *L) { return entry<file_bits>(L); }
int l_server_bits(lua_State *L) { return entry<server_bits>(L); }
int l_window_bits(lua_State *L) { return entry<window_bits>(L); }
int l_window_process(lua_State *L) { return entry<window_process>(L); }
int l_watch_process(lua_State *L) { return entry<watch_process>(L); }
} // namespace

const luaL_Reg surroundings_functions[] = {
    {"FullPath", l_full_path},
    {"FileExists", l_file_exists},
    {"ServiceAccount", l_service_account},
    {"ServerProcesses", l_server_processes},
    {"Pause", l_pause},
    {"Clock", l_clock},
    {"SameFile", l_same_file},
    {"FileBits", l_file_bits},
    {"ServerBits", l_server_bits},
    {"WindowBits", l_window_bits},
    {"WindowProcess", l_window_process},
    {"WatchProcess", l_watch_process},
    {nullptr, nullptr},
};

} // namespace binding
