// The one thing the host knows of the automation binding: the function that
// opens it and leaves the global table `luacom` in the state.
#ifndef LUACOM_H
#define LUACOM_H

extern "C" {
#include <lua.h>
}

#if defined(_WIN32)
#if defined(LUACOM_BUILDING)
#define LUACOM_API extern "C" __declspec(dllexport)
#else
#define LUACOM_API extern "C" __declspec(dllimport)
#endif
#else
#define LUACOM_API extern "C" __attribute__((visibility("default")))
#endif

LUACOM_API int luaopen_luacom(lua_State *L);

#endif
