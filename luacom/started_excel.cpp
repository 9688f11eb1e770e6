#include "started_excel.h"

#include <utility>

StartedExcel::~StartedExcel() { end(); }

bool StartedExcel::learn_window(std::int64_t window) {
  std::unique_ptr<automation::Process> process = automation::window_process(window);
  if (!process)
    return false;
  process_ = std::move(process);
  return true;
}

bool StartedExcel::await_close(unsigned milliseconds) {
  std::unique_ptr<automation::Process> process = std::move(process_);
  started_ = false;
  if (!process || process->wait(milliseconds))
    return true;
  process->end();
  return false;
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
