// The Linux backend: forwards to the simulated machine.
#include "luacom/automation.h"
#include "luacom/sim/machine.h"

namespace automation {

void open_platform() {}

Result get_active(const std::string &progid) { return sim::machine().get_active(progid); }

Result create(const std::string &progid) { return sim::machine().create(progid); }

std::string system_message(std::uint32_t hr) { return known_message(hr); }

} // namespace automation
