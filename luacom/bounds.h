// How long a run may wait, bound by bound, and the longest a whole run can
// take, worked out from them here and nowhere else: the code waits by these
// values, the messages say them, and the README's sum is checked against
// them (tests/bounds_test.cpp).
#ifndef LUACOM_BOUNDS_H
#define LUACOM_BOUNDS_H

#include "busy.h"

namespace bounds {

// No call into a server waits longer than this for an answer.
inline constexpr unsigned answer_seconds = 60;
// A started Excel is given this long to close after Quit.
inline constexpr unsigned close_seconds = 60;

// A busy server is asked again for busy::bound_seconds, then once more after
// the last, longest pause.
inline constexpr unsigned busy_seconds = busy::bound_seconds + busy::longest_pause / 1000;

// A run by title makes at most this many calls that are asked again while
// the server is busy (GetObject, CreateObject, Hwnd, Application, AddIns,
// the look-up, Installed, Quit), and this many others (four look-ups of a
// member's kind, four releases), and waits once for a started Excel to
// close.
inline constexpr unsigned retried_calls = 8;
inline constexpr unsigned other_calls = 8;

inline constexpr unsigned run_seconds =
    retried_calls * (busy_seconds + answer_seconds) + other_calls * answer_seconds + close_seconds;
// In whole minutes, rounded up: how long a run waits for the one before it.
inline constexpr unsigned run_minutes = (run_seconds + 59) / 60;

} // namespace bounds

#endif
