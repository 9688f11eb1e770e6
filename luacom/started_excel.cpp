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

StartedExcel::~StartedExcel() { end(); }

void StartedExcel::starting(const std::string &progid) {
  started_ = true;
  process_.reset();
  before_ = automation::server_processes(progid);
}

void StartedExcel::started(const std::string &progid) {
  std::vector<std::uint32_t> appeared;
  for (std::uint32_t id : automation::server_processes(progid))
    if (std::find(before_.begin(), before_.end(), id) == before_.end())
      appeared.push_back(id);
  // With more than one new, which is this run's is left to its window.
  if (appeared.size() == 1)
    learn(automation::open_process(appeared.front()));
}

void StartedExcel::failed_to_start() {
  started_ = false;
  process_.reset();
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

StartedExcel::Closing StartedExcel::quit(const std::function<automation::Result()> &quit,
                                         const std::function<void()> &let_go, automation::Result &failure) {
  if (!started_)
    return Closing::none;
  failure = quit();
  let_go();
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
  failure = automation::success();
  std::unique_ptr<automation::Process> process = std::move(process_);
  started_ = false;
  if (!process)
    return Closing::closed;
  // A closing Excel writes its settings: it may finish that even if the
  // run dies meanwhile.
  process->untie();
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
  bool was_running = process_->end();
  process_.reset();
  started_ = false;
  return was_running ? Ending::ended : Ending::had_gone;
}
