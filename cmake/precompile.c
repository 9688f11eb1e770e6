/* The script as Lua's bytecode, for a host that loads it in the build's own
   process format: compiling the script costs a run more than all of its own
   work. Loaded under the host's chunk name, so that its messages name the
   same chunk and lines as the source would.
     precompile SCRIPT OUTPUT CHUNKNAME */
#include <lauxlib.h>
#include <lua.h>

#include <stdio.h>

static int write_chunk(lua_State *L, const void *bytes, size_t size, void *file) {
  (void)L;
  return fwrite(bytes, 1, size, (FILE *)file) == size ? 0 : 1;
}

static int read_all(const char *path, luaL_Buffer *text) {
  FILE *in = fopen(path, "rb");
  size_t got;
  if (in == NULL)
    return 0;
  do {
    char *space = luaL_prepbuffer(text);
    got = fread(space, 1, LUAL_BUFFERSIZE, in);
    luaL_addsize(text, got);
  } while (got == LUAL_BUFFERSIZE);
  fclose(in);
  return 1;
}

int main(int argc, char **argv) {
  lua_State *L;
  luaL_Buffer text;
  FILE *out;
  size_t size;
  const char *source;
  int failed;
  if (argc != 4) {
    fputs("usage: precompile SCRIPT OUTPUT CHUNKNAME\n", stderr);
    return 1;
  }
  L = luaL_newstate();
  luaL_buffinit(L, &text);
  if (!read_all(argv[1], &text)) {
    fprintf(stderr, "precompile: cannot read %s\n", argv[1]);
    return 1;
  }
  luaL_pushresult(&text);
  source = lua_tolstring(L, -1, &size);
  if (luaL_loadbuffer(L, source, size, argv[3]) != 0) {
    fprintf(stderr, "precompile: %s\n", lua_tostring(L, -1));
    return 1;
  }
  out = fopen(argv[2], "wb");
  if (out == NULL) {
    fprintf(stderr, "precompile: cannot write %s\n", argv[2]);
    return 1;
  }
  failed = lua_dump(L, write_chunk, out) != 0;
  failed |= fclose(out) != 0;
  lua_close(L);
  return failed;
}
