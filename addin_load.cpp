// addin_load: installs or uninstalls an Excel add-in by name.
//
// A small host around the embedded script installer/addin_load.lua: it checks
// the arguments, opens Lua and the automation binding, runs the script's
// main(addin, arg) and turns the outcome into the exit status.
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <vector>
#include <windows.h>

#include "wtf8.h"
#endif

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luacom.h"
#include "messages.h"

namespace {

enum status { status_ok = 0, status_usage = 1, status_load = 2, status_call = 3 };

int load_addin_load_lua(lua_State *L) {
  // The script's bytes, generated from installer/addin_load.lua at build time.
  static const unsigned char content[] = {
#include "addin_load_lua.inc"
  };
  return luaL_loadbuffer(L, reinterpret_cast<const char *>(content), sizeof content,
                         "installer/addin_load.lua");
}

// Every message the tool writes goes through here, the binding's too (it
// gets this function through the registry): as it stands, no format, no
// newline, and out at once, since a run that hangs may be ended.
void write_text(const char *text, size_t len) {
  std::fwrite(text, 1, len, stdout);
  std::fflush(stdout);
}

// Writes the value on top of the stack.
void write_message(lua_State *L) {
  size_t len = 0;
  const char *msg = lua_tolstring(L, -1, &len);
  if (msg == nullptr) {
    std::string text = messages::fill(messages::error_object, {luaL_typename(L, -1)});
    lua_pushlstring(L, text.data(), text.size());
    msg = lua_tolstring(L, -1, &len);
  }
  write_text(msg, len);
}

// The longest a run can take (README, "When Excel is busy, gone or not
// installed"), and so the longest one waits for another to end.
constexpr unsigned run_bound_minutes = 22;

#if defined(_WIN32)

void push(lua_State *L, const std::string &text) { lua_pushlstring(L, text.data(), text.size()); }

// One run at a time in the user's session: two runs at once could share the
// Excel that one of them started, and the first one's Quit would break the
// other. A run that ends without releasing it (killed) leaves it abandoned,
// which the next run takes as free.
class OneRunAtATime {
public:
  OneRunAtATime() = default;
  OneRunAtATime(const OneRunAtATime &) = delete;
  OneRunAtATime &operator=(const OneRunAtATime &) = delete;
  ~OneRunAtATime() {
    if (held_)
      ReleaseMutex(mutex_);
    if (mutex_)
      CloseHandle(mutex_);
  }

  // Waits while another run holds it; false, with the message pushed, when
  // it cannot be had.
  bool take(lua_State *L) {
    mutex_ = CreateMutexW(nullptr, FALSE, L"Local\\addin_load");
    if (mutex_ == nullptr) {
      push(L, messages::fill(messages::no_turn, {std::to_string(GetLastError())}));
      return false;
    }
    DWORD waited = WaitForSingleObject(mutex_, run_bound_minutes * 60 * 1000);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_)
      push(L, messages::fill(messages::turn_timeout, {std::to_string(run_bound_minutes)}));
    return held_;
  }

private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

#else

// On Linux the simulated Excel belongs to the run's own process.
struct OneRunAtATime {
  bool take(lua_State *) { return true; }
};

#endif

// What a run is given, and the status it has reached.
struct Run {
  char **argv;
  OneRunAtATime *one_run;
  int status;
};

// A failure of the phase that `run` has reached: the message on top goes on
// to tool_main, which writes it. An error value with a string form (the
// binding's) is turned into that text here, where a failure to do so is
// still caught.
int fail(lua_State *L, Run &run, int status) {
  run.status = status;
  if (luaL_callmeta(L, -1, "__tostring")) {
    if (lua_isstring(L, -1))
      lua_replace(L, -2);
    else
      lua_pop(L, 1);
  }
  return lua_error(L);
}

// Everything from opening the libraries to the call of main, under one
// protected call (as lua.c does): whatever fails there, memory included,
// ends up as the message on top and the phase's status.
int protected_run(lua_State *L) {
  Run &run = *static_cast<Run *>(lua_touserdata(L, 1));
  if (!run.one_run->take(L))
    return fail(L, run, status_call);
  luaL_openlibs(L);
  static const luacom_writer writer = write_text;
  lua_pushlightuserdata(L, const_cast<luacom_writer *>(&writer));
  lua_setfield(L, LUA_REGISTRYINDEX, LUACOM_WRITER);
  luaopen_luacom(L);
  if (load_addin_load_lua(L) != 0 || lua_pcall(L, 0, 0, 0) != 0)
    return fail(L, run, status_load);
  lua_getfield(L, LUA_GLOBALSINDEX, "main");
  lua_pushstring(L, run.argv[1]);
  lua_pushstring(L, run.argv[2]);
  if (lua_pcall(L, 2, 0, 0) != 0)
    return fail(L, run, status_call);
  run.status = status_ok;
  return 0;
}

int tool_main(int argc, char **argv) {
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    write_text(messages::no_state, sizeof messages::no_state - 1);
    return status_load;
  }
  // Held until the state is closed, when the last reference to a started
  // Excel has gone.
  OneRunAtATime one_run;
  // Until the libraries are open, a failure is the state's own.
  Run run{argv, &one_run, status_load};
  if (argc <= 2) {
    lua_pushstring(L, messages::usage);
    run.status = status_usage;
  } else if (lua_cpcall(L, protected_run, &run) == 0) {
    run.status = status_ok;
  }
  if (run.status != status_ok)
    write_message(L);
  lua_close(L);
  return run.status;
}

#if defined(_WIN32)

// Shows UTF-8 output correctly while stdout is a console; output to a file
// or a pipe is UTF-8 as it stands.
class Utf8Console {
public:
  Utf8Console() : previous_(GetConsoleOutputCP()) {
    DWORD mode;
    active_ = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && SetConsoleOutputCP(CP_UTF8);
  }
  ~Utf8Console() {
    if (active_)
      SetConsoleOutputCP(previous_);
  }

private:
  UINT previous_;
  bool active_ = false;
};

// Installers run this tool from download folders, where anyone may have left
// a DLL named like a system one. lua51.dll and luacom.dll are imports and are
// loaded from the tool's folder before wmain starts; every DLL loaded after
// this, by COM, OLE Automation or user32, comes from System32 alone. The call
// is looked up because Windows 7 without KB2533623 lacks it; there the
// current folder is at least taken out of the search.
void load_system_dlls_only() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI *)(DWORD);
  FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(found));
  if (set_default == nullptr || !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32))
    SetDllDirectoryW(L"");
}

#endif

} // namespace

#if defined(_WIN32)

// The arguments arrive as UTF-16; the script gets them as UTF-8 (unpaired
// surrogates kept, so that a name reaches Excel as it was given).
int wmain(int argc, wchar_t **wargv) {
  load_system_dlls_only();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(text::to_wtf8(wargv[i], wcslen(wargv[i])));
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  Utf8Console console;
  return tool_main(argc, argv.data());
}

#else

int main(int argc, char **argv) { return tool_main(argc, argv); }

#endif
