#include "one_run.h"

#include "bounds.h"
#include "messages.h"

#if defined(_WIN32)
#include <cstdlib>
#endif

namespace host {

#if defined(_WIN32)

namespace {

constexpr DWORD turn_wait_milliseconds() { return static_cast<DWORD>(bounds::run_minutes) * 60 * 1000; }

// A test build lets a test shorten the wait, by a divisor of the real bound
// so that a wrong bound still shows; a release build cannot carry this
// (cmake/release.cmake refuses the option).
DWORD turn_wait() {
#if defined(ADDIN_LOAD_TEST_BOUNDS)
  if (const char *divisor = std::getenv("ADDIN_LOAD_TEST_TURN_DIVISOR")) {
    const unsigned long by = std::strtoul(divisor, nullptr, 10);
    if (by > 0)
      return static_cast<DWORD>(turn_wait_milliseconds() / by);
  }
#endif
  return turn_wait_milliseconds();
}

} // namespace

std::string OneRunAtATime::take(HANDLE interrupted) {
  mutex_.reset(CreateMutexW(nullptr, /*bInitialOwner=*/FALSE, L"Local\\addin_load"));
  if (!mutex_)
    return messages::fill(messages::no_turn, {std::to_string(GetLastError())});
  const HANDLE waits[] = {mutex_.get(), interrupted};
  const DWORD waited = WaitForMultipleObjects(interrupted ? 2 : 1, waits, FALSE, turn_wait());
  // The host says how it was interrupted.
  if (waited == WAIT_OBJECT_0 + 1)
    return messages::fill(messages::interrupted, {""});
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    return messages::fill(messages::turn_timeout, {std::to_string(bounds::run_minutes)});
  held_.reset(mutex_.get());
  return {};
}

#else

std::string OneRunAtATime::take() { return {}; }

#endif

} // namespace host
