// What the host knows of the automation binding: the function that opens it
// and leaves the global table `luacom` in the state, and where it hands the
// binding its writer.
#ifndef LUACOM_H
#define LUACOM_H

#include <stddef.h>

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

// Where the host may leave, before it opens the binding, the one function
// that writes its messages (a light userdata in the registry, pointing at a
// luacom_writer): the binding
// writes through it what it has to say outside a call, such as the end of a
// call that got no answer. Without it the binding writes to stdout.
#define LUACOM_WRITER "luacom.writer"
typedef void (*luacom_writer)(const char *text, size_t len);

#endif
