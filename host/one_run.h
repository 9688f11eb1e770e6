// One run at a time in the user's session: two runs at once could share the
// Excel that one of them started, and the first one's Quit would break the
// other.
#ifndef HOST_ONE_RUN_H
#define HOST_ONE_RUN_H

#include <string>

#if defined(_WIN32)
#include "handles.h"
#endif

namespace host {

// The turn of this run, held from take() until it is destroyed. A run that
// ends without giving it back (killed) leaves it abandoned, which the next
// run takes as free. On Linux the simulated Excel belongs to the run's own
// process, and the turn is always free.
class OneRunAtATime {
public:
  OneRunAtATime() = default;
  OneRunAtATime(const OneRunAtATime &) = delete;
  OneRunAtATime &operator=(const OneRunAtATime &) = delete;

  // Waits while another run holds the turn, at most a run's bound, or until
  // `interrupted` (an event, where one is given) is signalled. Empty when
  // the turn is this run's; otherwise why it is not.
#if defined(_WIN32)
  std::string take(HANDLE interrupted = nullptr);
#else
  std::string take();
#endif

#if defined(_WIN32)
private:
  // Gives a held mutex back; its handle is closed by its own owner after.
  struct ReleaseTraits {
    using Value = HANDLE;
    static Value empty() { return nullptr; }
    static void close(Value mutex) { ReleaseMutex(mutex); }
  };

  handles::Handle mutex_;
  handles::Owned<ReleaseTraits> held_;
#endif
};

} // namespace host

#endif
