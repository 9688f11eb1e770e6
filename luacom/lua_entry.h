// What every function that the binding gives Lua shares: how a C++ failure
// becomes a Lua error without skipping a destructor, and the run's own
// platform state in the Lua registry.
//
// Lua raises errors with longjmp, which skips C++ destructors, and a C++
// exception must never unwind through Lua's C frames. So every entry point
// runs its work through `entry`: the work holds the C++ values and reports a
// failure by pushing the error value, `entry` turns an exception into such a
// value, and only then, with nothing of C++ left alive, calls lua_error.
#ifndef LUACOM_LUA_ENTRY_H
#define LUACOM_LUA_ENTRY_H

#include <exception>
#include <new>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "messages.h"

class StartedExcel;

namespace binding {

// What a work function answers when it has pushed an error value.
inline constexpr int raised = -1;

// What an exception that reached `entry` says. Kept outside the frames that
// Lua's longjmp may skip, so that no message is cut to fit a buffer and
// none of its memory is lost when pushing it fails.
inline std::string &exception_text() {
  static std::string text;
  return text;
}

template <int (*work)(lua_State *)> int entry(lua_State *L) {
  int results = raised;
  bool threw = false;
  try {
    results = work(L);
  } catch (const std::bad_alloc &) {
    threw = true;
    exception_text() = messages::no_memory;
  } catch (const std::exception &e) {
    threw = true;
    exception_text() = messages::fill(messages::binding_failure, {e.what()});
  }
  if (threw) {
    lua_pushlstring(L, exception_text().data(), exception_text().size());
    results = raised;
  }
  return results == raised ? lua_error(L) : results;
}

// The owner of the Excel that this run started, kept with the platform.
StartedExcel &started_excel(lua_State *L);

// The functions of the run's surroundings, which the binding adds to the
// `luacom` table beside GetObject and CreateObject.
extern const luaL_Reg surroundings_functions[];
// The functions of names as Windows reads them, and of what keeps Excel from
// loading an add-in (gate_functions.cpp).
extern const luaL_Reg gate_functions[];

} // namespace binding

#endif
