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
#include <string>

namespace watchdog {

// Writes a message as the host does; null: to stdout.
using Writer = void (*)(const char *text, size_t len);

// The watching thread and the interrupt handler, from the binding's opening
// to its closing. A run that gets no answer is reported through `write`.
void start(Writer write);
void stop();

// One call into the server, watched while this lives. `what` names it in the
// message; `started`: the server is an instance this run started, which is
// ended with the run where its process is known (and may still be running
// where it is not).
class Watch {
public:
  Watch(const std::string &what, const std::string &server, bool started);
  ~Watch();
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
};

// How the run was interrupted ("by Ctrl+C"), once: empty before an interrupt
// and after it has been taken, so that the calls that clean up go through.
std::string take_interruption();

} // namespace watchdog

#endif
