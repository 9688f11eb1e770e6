#include "lua_memory.h"

#include <cstdio>
#include <cstdlib>

#include "messages.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(ADDIN_LOAD_TEST_BOUNDS) && !defined(_WIN32)
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace host {

lua_State *LuaMemory::new_state() {
#if defined(ADDIN_LOAD_TEST_BOUNDS)
  if (const char *at = std::getenv("ADDIN_LOAD_TEST_FAIL_ALLOCATION"))
    fail_at_ = std::strtoul(at, nullptr, 10);
#if !defined(_WIN32)
  children_dir_ = std::getenv("ADDIN_LOAD_TEST_FAIL_EACH_ALLOCATION");
#endif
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
  const bool growing = new_size > old_size;
  bool planted = growing && ++memory.requests_ == memory.fail_at_;
#if defined(ADDIN_LOAD_TEST_BOUNDS) && !defined(_WIN32)
  if (growing && !planted && memory.children_dir_ != nullptr)
    planted = memory.failed_in_a_child();
#endif
  if (!planted)
    moved = std::realloc(block, new_size);
  if (moved == nullptr && new_size > old_size) {
    if (memory.made_)
      memory.out_of_memory();
    return nullptr; // lua_newstate answers null, and the host says so
  }
  return moved == nullptr ? block : moved;
}

#if defined(ADDIN_LOAD_TEST_BOUNDS) && !defined(_WIN32)

namespace {

// `from`'s bytes, where it exists, as `to`.
void copy_file(const char *from, const std::string &to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char buffer[4096];
  ssize_t got;
  while (out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, static_cast<size_t>(got)) != got)
      break;
  if (out >= 0)
    close(out);
  close(in);
}

void output_to(int descriptor, const std::string &file) {
  int opened = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (opened >= 0) {
    dup2(opened, descriptor);
    close(opened);
  }
}

} // namespace

// The run as ADDIN_LOAD_TEST_FAIL_ALLOCATION=N for this request's N, from
// here on, in a child: everything before it was that run too, and a run
// without memory ends at once (out_of_memory), so each N costs a fork, not a
// process, a sanitized start and the script's load. The child's output goes
// to DIR/N.out and DIR/N.err; ADDIN_LOAD_TEST_FAIL_SNAPSHOT names a file
// (the stand-in's record of the Excel the run started) that it copies to
// DIR/N.snapshot as it stands then. The run waits for the child and adds
// "N STATUS" to DIR/statuses, STATUS the child's exit status, or minus the
// signal that ended it; then it goes on as though the request were met.
bool LuaMemory::failed_in_a_child() {
  const std::string at = std::string(children_dir_) + "/" + std::to_string(requests_);
  const pid_t child = fork();
  if (child == 0) {
    children_dir_ = nullptr;
    fail_at_ = requests_;
    output_to(STDOUT_FILENO, at + ".out");
    output_to(STDERR_FILENO, at + ".err");
    if (const char *snapshot = std::getenv("ADDIN_LOAD_TEST_FAIL_SNAPSHOT"))
      copy_file(snapshot, at + ".snapshot");
    return true;
  }
  int status = 0;
  long outcome = -1000; // no child
  if (child > 0 && waitpid(child, &status, 0) == child)
    outcome = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  if (std::FILE *statuses = std::fopen((std::string(children_dir_) + "/statuses").c_str(), "a")) {
    std::fprintf(statuses, "%lu %ld\n", requests_, outcome);
    std::fclose(statuses);
  }
  return false;
}

#endif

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
