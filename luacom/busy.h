// The one busy policy: how a call that a busy server turns away (a dialog
// open, a long recalculation, still starting) is asked again. The binding's
// own retry and the COM message filter (for calls that COM itself rejects)
// follow the same schedule and the same bound.
#ifndef LUACOM_BUSY_H
#define LUACOM_BUSY_H

#include <algorithm>

namespace busy {

// A busy server is asked again for about this long.
inline constexpr unsigned bound_seconds = 30;
inline constexpr unsigned bound_milliseconds = bound_seconds * 1000;

// The pauses grow, so that a server that is busy for a moment is asked again
// at once, and one that is busy for long is not flooded.
inline constexpr unsigned first_pause = 50;
inline constexpr unsigned longest_pause = 1000;

inline constexpr unsigned next_pause(unsigned pause) { return std::min(pause * 2, longest_pause); }

// The pause that the schedule makes once `elapsed` milliseconds have gone
// since the first attempt, for a caller that is told only that.
inline constexpr unsigned pause_after(unsigned elapsed) {
  unsigned pause = first_pause;
  for (unsigned waited = pause; waited <= elapsed; waited += pause)
    pause = next_pause(pause);
  return pause;
}

} // namespace busy

#endif
