// Lua's memory for the run's state. A request that cannot be met ends the
// run on the spot, with the phase's status and the message that says so:
// Lua would raise a memory error by longjmp, which may cross a frame of the
// binding's that holds C++ values, and a run without memory has nothing
// left to do but say so. Nothing else unwinds: a started Excel still tied to
// the run ends with the process (its job), one that is closing goes on
// closing.
#ifndef HOST_LUA_MEMORY_H
#define HOST_LUA_MEMORY_H

extern "C" {
#include <lua.h>
}

namespace host {

class LuaMemory {
public:
  // The status that a run without memory ends with, from now on (the load
  // phase's, then the call's).
  void ending_with(int status) { status_ = status; }
  // A new state over this memory; null where even that cannot be had.
  lua_State *new_state();

private:
  static void *allocate(void *self, void *block, size_t old_size, size_t new_size);
  [[noreturn]] void out_of_memory() const;
  bool failed_in_a_child();

  int status_ = 2;
  bool made_ = false; // the state exists: from here on a failure ends the run
  // A test build's planted failure: the Nth request for more memory fails
  // (ADDIN_LOAD_TEST_FAIL_ALLOCATION=N); 0: none.
  unsigned long fail_at_ = 0;
  unsigned long requests_ = 0;
  // Every request failed in turn, each in a child of the run
  // (ADDIN_LOAD_TEST_FAIL_EACH_ALLOCATION=DIR), while the run itself goes
  // on; null: not asked, or this is such a child.
  const char *children_dir_ = nullptr;
};

} // namespace host

#endif
