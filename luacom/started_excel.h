// The one owner of the instance that this run started (the started Excel),
// from the start to its end: whether the run started one, its process (the
// one that appeared in the session as it started, learnt without asking
// Excel), its tie to the run, its Quit and the wait for its close, and its
// end. A started instance never outlives the run: whatever ends the run, the
// owner ends what is still there, and until it has accepted Quit the system
// ends it with the run's process should the run be killed. The script says
// only when to quit it; the watchdog asks the owner to end it when a call
// hangs.
//
// It needs no lock of its own: the watchdog's thread asks it only while the
// main thread waits inside a watched call (and holds the main thread there
// for good once it has), and the main thread changes it only between calls.
#ifndef LUACOM_STARTED_EXCEL_H
#define LUACOM_STARTED_EXCEL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation.h"

class StartedExcel {
public:
  StartedExcel() = default;
  ~StartedExcel();
  StartedExcel(const StartedExcel &) = delete;
  StartedExcel &operator=(const StartedExcel &) = delete;

  // Around the start of an instance of `progid`: from the moment it is
  // asked for, an instance may run that the run has to answer for. Its
  // process is the one of the class's server that was not in the session
  // before and is there once the start has returned; a start that failed
  // left none.
  void starting(const std::string &progid);
  void started(const std::string &progid);
  void failed_to_start();

  // Its main window, where Excel gave it: the window's process is the
  // instance's, and where it names another than the one learnt (another
  // Excel appeared beside it), the window is right. False where it names
  // none.
  bool confirm_window(std::int64_t window);

  // How a Quit went.
  enum class Closing {
    none,       // the run started nothing: nothing to quit
    closed,     // it accepted Quit and closed by itself within the bound
    not_closed, // it accepted Quit, but did not close within the bound, and was ended
    ended,      // Quit failed, and it was ended
    had_gone,   // Quit failed, and it had already ended without closing
    busy,       // it stayed busy through Quit too, and was ended
    unknown,    // Quit failed, and its process is not known: it may still run
  };
  // Quits it, once: `quit` calls Quit, `let_go` drops the run's references
  // to it (Excel closes once its clients have let go). Accepted, it is untied
  // and waited for within the close bound, and ended past that; refused,
  // hung up or busy, it is ended. `failure` is Quit's where it failed.
  Closing quit(const std::function<automation::Result()> &quit, const std::function<void()> &let_go,
               automation::Result &failure);

  // What end() found.
  enum class Ending {
    none,     // the run started nothing
    unknown,  // it started one whose process it never learnt: it may still run
    ended,    // it was running and has been ended
    had_gone, // it had already ended, without closing by itself
  };
  // Ends it at once: from the watchdog's thread while the main thread waits
  // inside a call into it, and as the run ends any other way.
  Ending end();

private:
  void learn(std::unique_ptr<automation::Process> process);

  bool started_ = false;
  std::vector<std::uint32_t> before_;
  std::unique_ptr<automation::Process> process_;
};

#endif
