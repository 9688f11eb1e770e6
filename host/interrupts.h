// The console's interrupts (Ctrl+C, Ctrl+Break, the console closed, logoff,
// shutdown) from the run's first moment: the handler is installed before
// anything else runs, so that no interrupt ends the run with a status of
// the system's making. Until the binding opens and takes interrupts over
// (its handler, installed later, is asked first), an interrupt stops the
// run where it stands, with status 3 and nothing changed.
#ifndef HOST_INTERRUPTS_H
#define HOST_INTERRUPTS_H

#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace host {

class Interrupts {
public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts &) = delete;
  Interrupts &operator=(const Interrupts &) = delete;

  // The message for the first interrupt ("the run was interrupted by
  // Ctrl+C"), or empty before there is one.
  std::string message() const;

#if defined(_WIN32)
  // Signalled at the first interrupt, so that a wait ends with it.
  HANDLE event() const;
#endif
};

} // namespace host

#endif
