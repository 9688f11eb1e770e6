// The simulated automation platform: the binding's calls reach the stand-in
// machine instead of COM, on a simulated clock that pauses advance at once.
#include "automation.h"
#include "machine.h"

namespace automation {

void open_platform() {}

void close_platform() {}

std::uint64_t now_milliseconds() { return sim::clock().now(); }

void pause(unsigned milliseconds) { sim::clock().advance(milliseconds); }

Result get_active(const std::string &progid) { return sim::machine().get_active(progid); }

Result create(const std::string &progid) { return sim::machine().create(progid); }

std::string system_message(std::uint32_t hr) { return known_message(hr); }

} // namespace automation
