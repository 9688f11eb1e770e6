// How long a run may wait, bound by bound, and the longest a whole run can
// take, worked out from them here and nowhere else: the code waits by these
// values, the script reads those it waits by from the binding (ReachSeconds,
// ReachPause, CloseSeconds, ScanSeconds, WalkSeconds, MostExcels), the
// messages say them, and the README's sum is checked against them
// (tests/bounds_test.cpp).
#ifndef LUACOM_BOUNDS_H
#define LUACOM_BOUNDS_H

#include "busy.h"

namespace bounds {

// No call into a server waits longer than this for an answer.
inline constexpr unsigned answer_seconds = 60;
// A started Excel is given this long to close after Quit.
inline constexpr unsigned close_seconds = 60;
// A process that the run has ended is given this long to be gone before the
// run says what became of it.
inline constexpr unsigned end_seconds = 5;
// An Excel that runs but that GetObject cannot find yet (Excel enters the
// running object table only once it has started up, seconds after its
// process appears) is asked again every reach_pause_milliseconds for this
// long, before the run starts its own or refuses.
inline constexpr unsigned reach_seconds = 10;
inline constexpr unsigned reach_pause_milliseconds = 250;
// A run by file reads every add-in that Excel lists (Item and FullName of
// each) within this long; a scan still going past it is refused.
inline constexpr unsigned scan_seconds = 300;

// A busy server is asked again for busy::bound_seconds, then once more after
// the last, longest pause.
inline constexpr unsigned busy_seconds = busy::bound_seconds + busy::longest_pause / 1000;

// A run by title makes at most this many calls that are asked again while
// the server is busy (GetObject, CreateObject, Hwnd, Application, AddIns,
// the look-up, Version and FullName where Excel has disabled add-ins,
// Installed, Quit), and this many others (four look-ups of a member's kind,
// four releases), and waits once for a started Excel to close, or for an
// ended one to be gone.
inline constexpr unsigned retried_calls = 10;
inline constexpr unsigned other_calls = 8;
// A run by file makes, beside those, at most this many: Count, the call of
// the scan that is under way as its bound passes, and the add with the
// workbook that it may need (Add, Workbooks, Count, Workbooks.Add, Count,
// Item, Add, Close).
inline constexpr unsigned file_calls = 10;

// Where the session runs several Excels, every one must take the change, and
// each costs the run its calls: so a run changes at most this many together
// and refuses past it, naming them, before it asks any of them.
inline constexpr unsigned most_excels = 3;
// The others are reached through the running object table: reading it is one
// call, and its entries (workbooks of every Excel, documents of other
// programs, as many as the session has) are asked for their Application
// within this long; an entry still unasked as it passes reaches nothing.
inline constexpr unsigned walk_seconds = 60;
// Beside those, the walk makes the calls of the entry under way as its bound
// passes (Application and Hwnd, asked again while busy, and a look-up of
// each one's kind), and reading the table.
inline constexpr unsigned walk_retried_calls = 2;
inline constexpr unsigned walk_other_calls = 3;
// Each other Excel then makes what the first makes of a change: Application,
// AddIns, the look-up, Version and FullName, reading Installed, setting it
// and setting it back (asked again while busy), and four releases; by file,
// beside those, Count and the add with the workbook that it may need. One
// scan bound serves every Excel of a run.
inline constexpr unsigned excel_retried_calls = 8;
inline constexpr unsigned excel_other_calls = 4;
inline constexpr unsigned excel_file_calls = 9;

inline constexpr unsigned title_run_seconds = retried_calls * (busy_seconds + answer_seconds) +
                                              other_calls * answer_seconds + close_seconds + end_seconds +
                                              reach_seconds;
inline constexpr unsigned other_excel_seconds =
    (excel_retried_calls + excel_file_calls) * (busy_seconds + answer_seconds) +
    excel_other_calls * answer_seconds;
inline constexpr unsigned several_excels_seconds =
    walk_seconds + walk_retried_calls * (busy_seconds + answer_seconds) + walk_other_calls * answer_seconds +
    (most_excels - 1) * other_excel_seconds;
inline constexpr unsigned run_seconds =
    title_run_seconds + scan_seconds + file_calls * (busy_seconds + answer_seconds) + several_excels_seconds;
// In whole minutes, rounded up: how long a run waits for the one before it.
inline constexpr unsigned run_minutes = (run_seconds + 59) / 60;

} // namespace bounds

#endif
