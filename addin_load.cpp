// addin_load: installs or uninstalls an Excel add-in by name.
//
// A small host around the embedded script installer/addin_load.lua: it checks
// the arguments, opens Lua and the automation binding, runs the script's
// main(addin, arg) and turns the outcome into the exit status.
#include <cstdio>

#if defined(_WIN32)
#include <string>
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

namespace {

enum status { status_ok = 0, status_usage = 1, status_load = 2, status_call = 3 };

const char usage_text[] = "You must supply 2 args (addin, install|uninstall)";

int load_addin_load_lua(lua_State *L) {
  // The script's bytes, generated from installer/addin_load.lua at build time.
  static const unsigned char content[] = {
#include "addin_load_lua.inc"
  };
  return luaL_loadbuffer(L, reinterpret_cast<const char *>(content), sizeof content,
                         "installer/addin_load.lua");
}

// Writes the value on top of the stack as it stands: no format, no newline.
void write_message(lua_State *L) {
  size_t len = 0;
  const char *msg = lua_tolstring(L, -1, &len);
  if (msg == nullptr) {
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, -1));
    msg = lua_tolstring(L, -1, &len);
  }
  std::fwrite(msg, 1, len, stdout);
  std::fflush(stdout);
}

// The longest a run can take (README, "When Excel is busy, gone or not
// installed"), and so the longest one waits for another to end.
constexpr unsigned run_bound_minutes = 22;

#if defined(_WIN32)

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
      lua_pushfstring(L, "cannot wait for other runs of addin_load (error %d)",
                      static_cast<int>(GetLastError()));
      return false;
    }
    DWORD waited = WaitForSingleObject(mutex_, run_bound_minutes * 60 * 1000);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_)
      lua_pushfstring(L, "another run of addin_load did not end within %d minutes",
                      static_cast<int>(run_bound_minutes));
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

// One run from the argument check to the call of main. On failure the
// message to write is on top of the stack.
int run(lua_State *L, int argc, char **argv, OneRunAtATime &one_run) {
  if (argc <= 2) {
    lua_pushstring(L, usage_text);
    return status_usage;
  }
  if (!one_run.take(L))
    return status_call;
  luaL_openlibs(L);
  luaopen_luacom(L);
  if (load_addin_load_lua(L) != 0 || lua_pcall(L, 0, 0, 0) != 0)
    return status_load;
  lua_getfield(L, LUA_GLOBALSINDEX, "main");
  lua_pushstring(L, argv[1]);
  lua_pushstring(L, argv[2]);
  if (lua_pcall(L, 2, 0, 0) != 0)
    return status_call;
  return status_ok;
}

int tool_main(int argc, char **argv) {
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fputs("cannot create the Lua state: not enough memory", stdout);
    return status_load;
  }
  // Held until the state is closed, when the last reference to a started
  // Excel has gone.
  OneRunAtATime one_run;
  int status = run(L, argc, argv, one_run);
  if (status != status_ok)
    write_message(L);
  lua_close(L);
  return status;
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
