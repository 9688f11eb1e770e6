// The simulated machine that the Linux platform reaches instead of COM: the
// classes registered on it, their instances, and its clock.
#ifndef STANDIN_SIM_MACHINE_H
#define STANDIN_SIM_MACHINE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "automation.h"

namespace sim {

class Machine {
public:
  virtual ~Machine() = default;
  virtual automation::Result get_active(const std::string &progid) = 0;
  virtual automation::Result create(const std::string &progid) = 0;
  virtual std::string account_sid() = 0;
  // The process ids of the instances that run, reachable or not.
  virtual std::vector<std::uint32_t> server_processes(const std::string &progid) = 0;
  // An instance's process by its id, and the id of its window's
  // (Application.Hwnd).
  virtual std::unique_ptr<automation::Process> open_process(std::uint32_t id) = 0;
  virtual std::uint32_t window_process_id(std::int64_t window) = 0;
};

// Defined by the stand-in Excel.
Machine &machine();

// Simulated time, in milliseconds: it moves only when someone waits. The
// binding's watchdog reads it from a thread of its own.
class Clock {
public:
  std::uint64_t now() const { return now_; }
  void advance(std::uint64_t milliseconds) { now_ += milliseconds; }

private:
  std::atomic<std::uint64_t> now_{0};
};

Clock &clock();

// A call that never returns: simulated time runs on without end while the
// calling thread waits for good, until something else ends the process.
[[noreturn]] void freeze();

} // namespace sim

#endif
