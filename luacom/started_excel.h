// The one owner of the instance that this run started (the started Excel):
// whether the run started one, its process once known, its close after Quit
// and its end. A started instance never outlives the run: whatever ends the
// run, the owner ends what is still there. The script decides when to quit
// it; the watchdog asks the owner to end it when a call hangs.
//
// It needs no lock of its own: the watchdog's thread asks it only while the
// main thread waits inside a watched call (and holds the main thread there
// for good once it has), and the main thread changes it only between calls.
#ifndef LUACOM_STARTED_EXCEL_H
#define LUACOM_STARTED_EXCEL_H

#include <cstdint>
#include <memory>

#include "automation.h"

class StartedExcel {
public:
  StartedExcel() = default;
  ~StartedExcel();
  StartedExcel(const StartedExcel &) = delete;
  StartedExcel &operator=(const StartedExcel &) = delete;

  // Around the start: from the moment it is asked for, an instance may run
  // that the run has to answer for; a start that failed left none.
  void starting() { started_ = true; }
  void failed_to_start() { started_ = false; }

  // Its process, learnt from its main window; false where the window names
  // none.
  bool learn_window(std::int64_t window);

  // After Quit: waits up to `milliseconds` for it to close by itself, and
  // ends it past that. True where it closed by itself (or none is known).
  bool await_close(unsigned milliseconds);

  // What end() found.
  enum class Ending {
    none,     // the run started nothing
    unknown,  // it started one whose process it never learnt: it may still run
    ended,    // it was running and has been ended
    had_gone, // it had already ended, without closing by itself
  };
  // Ends it at once: after a failed Quit, and from the watchdog's thread
  // while the main thread waits inside a call into it.
  Ending end();

private:
  bool started_ = false;
  std::unique_ptr<automation::Process> process_;
};

#endif
