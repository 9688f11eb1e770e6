// The simulated machine that the Linux backend reaches instead of COM: the
// classes registered on it and their instances. A stand-in server linked
// into the same library supplies it.
#ifndef STANDIN_SIM_MACHINE_H
#define STANDIN_SIM_MACHINE_H

#include "automation.h"

namespace sim {

class Machine {
public:
  virtual ~Machine() = default;
  virtual automation::Result get_active(const std::string &progid) = 0;
  virtual automation::Result create(const std::string &progid) = 0;
};

// Defined by the stand-in.
Machine &machine();

} // namespace sim

#endif
