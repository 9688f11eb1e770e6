// addin_load: installs or uninstalls an Excel add-in, named by its title or
// by its file.
//
// A small host around the embedded script installer/addin_load.lua: it checks
// the arguments, opens Lua and the automation binding, runs the script's
// main(addin, arg) and turns the outcome into the exit status. What it needs
// of the platform besides (one run at a time, standard output, DLL loading)
// is in host/.
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <cwchar>
#include <vector>

#include "dll_search.h"
#endif

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "interrupts.h"
#include "lua_memory.h"
#include "luacom.h"
#include "messages.h"
#include "one_run.h"
#include "standard_output.h"
#include "wtf8.h"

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

// Every text the tool writes goes through here: the host's messages, the
// binding's (the binding gets this function through the registry) and the
// script's lines (its print). As it stands, no format, no newline, out at
// once, since a run that hangs is ended right after; as valid UTF-8, since a
// name may hold an unpaired surrogate, which only WTF-8 carries.
void write_text(const char *text, size_t len) {
  std::string shown = text::to_utf8(std::string(text, len));
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

// The script's print, as Lua's own (each value through tostring, a tab
// between them), its line ended as the platform ends lines and written
// through write_text.
int print_line(lua_State *L) {
  int count = lua_gettop(L);
  luaL_Buffer line;
  lua_getglobal(L, "tostring");
  // Above it the buffer keeps what it has gathered.
  const int tostring = count + 1;
  luaL_buffinit(L, &line);
  for (int i = 1; i <= count; ++i) {
    lua_pushvalue(L, tostring);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    if (!lua_isstring(L, -1))
      return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    if (i > 1)
      luaL_addchar(&line, '\t');
    luaL_addvalue(&line);
  }
  luaL_addstring(&line, host::line_end);
  luaL_pushresult(&line);
  size_t len = 0;
  const char *text = lua_tolstring(L, -1, &len);
  write_text(text, len);
  return 0;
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

// What a run is given, and the status it has reached.
struct Run {
  char **argv;
  host::OneRunAtATime *one_run;
  const host::Interrupts *interrupts;
  host::LuaMemory *memory;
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

// Waits for this run's turn; false, with the reason pushed, when it cannot
// be had. Its own function, so that no C++ value is alive when fail()
// raises.
bool take_turn(lua_State *L, host::OneRunAtATime &one_run, const host::Interrupts &interrupts) {
#if defined(_WIN32)
  std::string refused = one_run.take(interrupts.event());
#else
  std::string refused = one_run.take();
#endif
  std::string interrupted = interrupts.message();
  if (!interrupted.empty())
    refused = interrupted;
  if (refused.empty())
    return true;
  lua_pushlstring(L, refused.data(), refused.size());
  return false;
}

// Whether an interrupt came before the binding took interrupts over; if so
// its message is pushed, and nothing has been changed.
bool interrupted_early(lua_State *L, const host::Interrupts &interrupts) {
  std::string interrupted = interrupts.message();
  if (interrupted.empty())
    return false;
  lua_pushlstring(L, interrupted.data(), interrupted.size());
  return true;
}

// Everything from opening the libraries to the call of main, under one
// protected call (as lua.c does): whatever fails there ends up as the
// message on top and the phase's status; but memory, which ends the run
// where it runs out (lua_memory.h).
int protected_run(lua_State *L) {
  Run &run = *static_cast<Run *>(lua_touserdata(L, 1));
  if (!take_turn(L, *run.one_run, *run.interrupts))
    return fail(L, run, status_call);
  luaL_openlibs(L);
  lua_register(L, "print", print_line);
  static const luacom_writer writer = write_text;
  lua_pushlightuserdata(L, const_cast<luacom_writer *>(&writer));
  lua_setfield(L, LUA_REGISTRYINDEX, LUACOM_WRITER);
  luaopen_luacom(L);
  if (load_addin_load_lua(L) != 0 || lua_pcall(L, 0, 0, 0) != 0)
    return fail(L, run, status_load);
  // From here on the binding's handler is asked first.
  if (interrupted_early(L, *run.interrupts))
    return fail(L, run, status_call);
  run.memory->ending_with(status_call);
  lua_getfield(L, LUA_GLOBALSINDEX, "main");
  lua_pushstring(L, run.argv[1]);
  lua_pushstring(L, run.argv[2]);
  if (lua_pcall(L, 2, 0, 0) != 0)
    return fail(L, run, status_call);
  run.status = status_ok;
  return 0;
}

int tool_main(int argc, char **argv, const host::Interrupts &interrupts) {
  // A memory error ends the run where it happens (lua_memory.h); the load
  // phase's status until main is called, the call's after.
  host::LuaMemory memory;
  memory.ending_with(status_load);
  lua_State *L = memory.new_state();
  if (L == nullptr) {
    write_text(messages::no_state, sizeof messages::no_state - 1);
    return status_load;
  }
  // Held until the state is closed, when the last reference to a started
  // Excel has gone.
  host::OneRunAtATime one_run;
  // Until the libraries are open, a failure is the state's own.
  Run run{argv, &one_run, &interrupts, &memory, status_load};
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

} // namespace

#if defined(_WIN32)

// The arguments arrive as UTF-16; the script gets them as UTF-8 (unpaired
// surrogates kept, so that a name reaches Excel as it was given).
int wmain(int argc, wchar_t **wargv) {
  host::Interrupts interrupts;
  host::load_system_dlls_only();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(text::to_wtf8(wargv[i], wcslen(wargv[i])));
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  host::StandardOutput output;
  return tool_main(argc, argv.data(), interrupts);
}

#else

int main(int argc, char **argv) {
  host::Interrupts interrupts;
  host::StandardOutput output;
  return tool_main(argc, argv, interrupts);
}

#endif
