// Every call into a server is made under watch. A call that gets no answer
// for bounds::answer_seconds ends the run: a thread of the binding's own writes the
// message and ends the process with status 3, since a hung server cannot be
// asked to give the call back (under Wine 8 neither the message filter nor
// CoCancelCall can cancel it). And an interrupt (Ctrl+C, Ctrl+Break, the
// console closed) fails the call in progress once it returns, so that the
// script's error path closes what the run started.
#ifndef LUACOM_WATCHDOG_H
#define LUACOM_WATCHDOG_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "automation.h"

class StartedExcel;

namespace watchdog {

// Writes a message as the host does; null: to stdout.
using Writer = void (*)(const char *text, size_t len);

// The watching thread and the interrupt handler, from the binding's opening
// to its closing. A run that gets no answer is reported through `write`,
// after the instance that this run started (`started`, which outlives the
// watching) has been ended: a hung instance cannot be asked to quit.
void start(Writer write, StartedExcel &started);
void stop();

// One call into the server, watched while this lives. `what` names it in the
// message, and `server` the application ("Excel").
class Watch {
public:
  Watch(const std::string &what, const std::string &server);
  ~Watch();
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
};

// The run asks a server for a change (a put): from here on, an instance that
// this run started and that is ended may lose it; before, nothing was
// changed.
void changing();

// A change that several servers take one after another: `asking` names the
// server that the next put goes to ("Excel (process 268)"); `took_change`
// records one that has taken it, with the put that sets it back. Where a put
// gets no answer within the bound, the watchdog's thread sets back every one
// that took it, and its message names each and what became of it. Settled
// once the change is done, or set back by the script.
void asking(const std::string &who);
void took_change(const std::string &who, std::function<automation::Result()> set_back);
void settled();

// How the run was interrupted ("by Ctrl+C"), once: empty before an interrupt
// and after it has been taken, so that the calls that clean up go through.
std::string take_interruption();

} // namespace watchdog

#endif
