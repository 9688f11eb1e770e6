#include "interrupts.h"

#include <atomic>
#include <cstdio>

#include "messages.h"

#if defined(_WIN32)
#include "handles.h"
#endif

namespace host {

#if defined(_WIN32)

namespace {

// The first interrupt, as the console's event number; -1 for none. The
// handler runs on a thread of the system's, so the state is plain atomics
// and an event made before it is installed.
std::atomic<int> first{-1};

HANDLE interrupt_event() {
  static handles::Handle made(CreateEventW(nullptr, /*bManualReset=*/TRUE, FALSE, nullptr));
  return made.get();
}

BOOL WINAPI on_console_event(DWORD event) {
  int none = -1;
  first.compare_exchange_strong(none, static_cast<int>(event));
  SetEvent(interrupt_event());
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
    return TRUE;
  // The process is ended once this returns: it waits while the main thread
  // writes the message and exits (the system allows a few seconds).
  std::fflush(stdout);
  for (;;)
    Sleep(INFINITE);
}

} // namespace

Interrupts::Interrupts() {
  interrupt_event();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

Interrupts::~Interrupts() { SetConsoleCtrlHandler(on_console_event, FALSE); }

std::string Interrupts::message() const {
  const int event = first.load();
  return event < 0 ? std::string() : messages::fill(messages::interrupted, {messages::interruption(event)});
}

HANDLE Interrupts::event() const { return interrupt_event(); }

#else

// Linux raises no console events; the simulated runs are not interrupted.
Interrupts::Interrupts() = default;
Interrupts::~Interrupts() = default;
std::string Interrupts::message() const { return {}; }

#endif

} // namespace host
