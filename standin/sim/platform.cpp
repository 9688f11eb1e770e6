// The Linux backend: forwards to the simulated machine.
#include "automation.h"
#include "machine.h"

#include <chrono>
#include <thread>

namespace automation {

void open_platform() {}

void close_platform() {}

void pause(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

Result get_active(const std::string &progid) { return sim::machine().get_active(progid); }

Result create(const std::string &progid) { return sim::machine().create(progid); }

std::string system_message(std::uint32_t hr) { return known_message(hr); }

} // namespace automation
