// The simulated machine that the Linux platform reaches instead of COM: the
// classes registered on it, their instances, and its clock.
#ifndef STANDIN_SIM_MACHINE_H
#define STANDIN_SIM_MACHINE_H

#include <cstdint>

#include "automation.h"

namespace sim {

class Machine {
public:
  virtual ~Machine() = default;
  virtual automation::Result get_active(const std::string &progid) = 0;
  virtual automation::Result create(const std::string &progid) = 0;
};

// Defined by the stand-in Excel.
Machine &machine();

// Simulated time, in milliseconds: it moves only when someone waits.
class Clock {
public:
  std::uint64_t now() const { return now_; }
  void advance(std::uint64_t milliseconds) { now_ += milliseconds; }

private:
  std::uint64_t now_ = 0;
};

Clock &clock();

} // namespace sim

#endif
