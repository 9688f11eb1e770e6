#include "lua_memory.h"

#include <cstdio>
#include <cstdlib>

#include "messages.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace host {

lua_State *LuaMemory::new_state() {
#if defined(ADDIN_LOAD_TEST_BOUNDS)
  if (const char *at = std::getenv("ADDIN_LOAD_TEST_FAIL_ALLOCATION"))
    fail_at_ = std::strtoul(at, nullptr, 10);
#endif
  lua_State *L = lua_newstate(allocate, this);
  made_ = L != nullptr;
  return L;
}

// As lauxlib's own allocator, over the C heap; a shrinking request never
// fails, as Lua expects.
void *LuaMemory::allocate(void *self, void *block, size_t old_size, size_t new_size) {
  auto &memory = *static_cast<LuaMemory *>(self);
  if (new_size == 0) {
    std::free(block);
    return nullptr;
  }
  void *moved = nullptr;
  const bool planted = new_size > old_size && ++memory.requests_ == memory.fail_at_;
  if (!planted)
    moved = std::realloc(block, new_size);
  if (moved == nullptr && new_size > old_size) {
    if (memory.made_)
      memory.out_of_memory();
    return nullptr; // lua_newstate answers null, and the host says so
  }
  return moved == nullptr ? block : moved;
}

// Written without a new allocation, as the host's writer would need one.
void LuaMemory::out_of_memory() const {
  std::fflush(stdout);
  std::fwrite(messages::no_memory, 1, sizeof messages::no_memory - 1, stdout);
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // What the run holds is still reachable: a leak found here is one that
  // an earlier error left.
  __lsan_do_leak_check();
#endif
  std::_Exit(status_);
}

} // namespace host
