#include "started_excel.h"

#include <algorithm>
#include <utility>

#include "bounds.h"

#if defined(ADDIN_LOAD_TEST_BOUNDS)
#include <cstdlib>
#endif

namespace {

// How long an instance that accepted Quit is given to close. A test build
// lets a test shorten it, by a divisor of the real bound so that a wrong
// bound still shows (the messages keep the real bound's words); a release
// build cannot carry this (cmake/release.cmake refuses the option).
unsigned close_milliseconds() {
  unsigned milliseconds = bounds::close_seconds * 1000;
#if defined(ADDIN_LOAD_TEST_BOUNDS)
  if (const char *divisor = std::getenv("ADDIN_LOAD_TEST_CLOSE_DIVISOR")) {
    const unsigned long by = std::strtoul(divisor, nullptr, 10);
    if (by > 0)
      milliseconds = static_cast<unsigned>(milliseconds / by);
  }
#endif
  return milliseconds;
}

bool is_busy(const automation::Result &result) {
  return result.hr == automation::hresult::retry_later || result.hr == automation::hresult::call_rejected;
}

} // namespace

StartedExcel::~StartedExcel() {
  end();
  for (const std::unique_ptr<automation::Process> &process : earlier_)
    process->end();
}

void StartedExcel::starting(const std::string &progid) {
  // An earlier start's process keeps its owner, and its tie.
  if (process_ && !quitting_)
    earlier_.push_back(std::move(process_));
  started_ = true;
  quitting_ = false;
  process_.reset();
  before_ = automation::server_processes(progid);
}

std::vector<std::uint32_t> StartedExcel::appeared(const std::string &progid) const {
  std::vector<std::uint32_t> appeared;
  for (std::uint32_t id : automation::com_started_processes(progid))
    if (std::find(before_.begin(), before_.end(), id) == before_.end())
      appeared.push_back(id);
  return appeared;
}

void StartedExcel::started(const std::string &progid) {
  // With more than one new, which is this run's is left to its window.
  std::vector<std::uint32_t> ids = appeared(progid);
  if (ids.size() == 1)
    learn(automation::open_process(ids.front()));
}

bool StartedExcel::failed_to_start(const std::string &progid) {
  started_ = false;
  process_.reset();
  std::vector<std::uint32_t> ids = appeared(progid);
  if (ids.size() != 1)
    return false;
  std::unique_ptr<automation::Process> process = automation::open_process(ids.front());
  return process && process->end();
}

void StartedExcel::learn(std::unique_ptr<automation::Process> process) {
  if (!process)
    return;
  // One taken for the run's by mistake is let go untied: its job would end
  // it as it closes.
  if (process_)
    process_->untie();
  process->tie();
  process_ = std::move(process);
}

bool StartedExcel::confirm_window(std::int64_t window) {
  const std::uint32_t id = automation::window_process_id(window);
  if (id == 0)
    return false;
  if (!process_ || process_->id() != id)
    learn(automation::open_process(id));
  return true;
}

bool StartedExcel::call_quit(const std::function<automation::Result()> &quit, automation::Result &failure) {
  if (!started_ || quitting_)
    return false;
  quitting_ = true;
  // Its change is worth more than the rare Excel whose Quit hangs while the
  // tool is killed: from here on that would leave it, not end it.
  if (process_)
    process_->untie();
  failure = quit();
  return true;
}

StartedExcel::Closing StartedExcel::close(const automation::Result &failure) {
  if (!started_)
    return Closing::none;
  if (failure.failed()) {
    switch (end()) {
    case Ending::ended:
      return is_busy(failure) ? Closing::busy : Closing::ended;
    case Ending::had_gone:
      return Closing::had_gone;
    default:
      return Closing::unknown;
    }
  }
  std::unique_ptr<automation::Process> process = std::move(process_);
  started_ = false;
  quitting_ = false;
  if (!process)
    return Closing::closed;
  if (process->wait(close_milliseconds()))
    return Closing::closed;
  process->end();
  return Closing::not_closed;
}

StartedExcel::Ending StartedExcel::end() {
  if (!started_)
    return Ending::none;
  if (!process_)
    return Ending::unknown;
  quitting_ = false;
  bool was_running = process_->end();
  process_.reset();
  started_ = false;
  return was_running ? Ending::ended : Ending::had_gone;
}
