// The one owner of the instance that this run started (the started Excel),
// from the start to its end: whether the run started one, its process (the
// one of the server's processes that COM started, that appeared in the
// session as it started, learnt without asking Excel), its tie to the run,
// its Quit and the wait for its close, and its end. A started instance never
// outlives the run: whatever ends the run, the owner ends what is still
// there, and until Quit is called the system ends it with the run's process
// should the run be killed. From Quit on nothing that happens to the tool
// ends it: a closing Excel writes its add-ins. The script says only when to
// quit it; the watchdog asks the owner to end it when a call hangs.
//
// A later start, of any class, keeps the earlier one's process in the run's
// hold: only the newest is the one that the script quits and the watchdog
// ends, and the earlier ones end with the state.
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
  // process is the one of the class's server that COM started, that was not
  // in the session before and is there once the start has returned: one
  // that the user starts meanwhile is none. A start that failed after COM
  // started such a process ends it: answers true where it did.
  void starting(const std::string &progid);
  void started(const std::string &progid);
  bool failed_to_start(const std::string &progid);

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
  // Quits it, once, in two steps, between which the caller drops the run's
  // references to it (Excel closes once its clients have let go): calling
  // Quit (`quit`), untied first, answers false where the run started
  // nothing, and `failure` is Quit's where it failed; then the close, given
  // that answer: accepted, it is waited for within the close bound, and
  // ended past that; refused, hung up or busy, it is ended.
  bool call_quit(const std::function<automation::Result()> &quit, automation::Result &failure);
  Closing close(const automation::Result &failure);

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
  std::vector<std::uint32_t> appeared(const std::string &progid) const;

  bool started_ = false;
  bool quitting_ = false; // Quit was called: what follows is the close
  std::vector<std::uint32_t> before_;
  std::unique_ptr<automation::Process> process_;
  // The processes of earlier starts, each held until the state closes.
  std::vector<std::unique_ptr<automation::Process>> earlier_;
};

#endif
