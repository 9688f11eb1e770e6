// The Linux backend: forwards to the simulated machine and words the codes
// it answers with as the system would.
#include "luacom/automation.h"
#include "luacom/sim/machine.h"

#include <cstdio>

namespace automation {

void open_platform() {}

Result get_active(const std::string &progid) { return sim::machine().get_active(progid); }

Result create(const std::string &progid) { return sim::machine().create(progid); }

std::string system_message(std::uint32_t hr) {
  switch (hr) {
  case hresult::fail:
    return "Unspecified error";
  case hresult::member_not_found:
    return "Member not found.";
  case hresult::type_mismatch:
    return "Type mismatch.";
  case hresult::unknown_name:
    return "Unknown name.";
  case hresult::exception:
    return "Exception occurred.";
  case hresult::bad_index:
    return "Invalid index.";
  case hresult::bad_param_count:
    return "Invalid number of parameters.";
  case hresult::param_not_optional:
    return "Parameter not optional.";
  case hresult::class_not_registered:
    return "Class not registered";
  case hresult::invalid_class_string:
    return "Invalid class string";
  default: {
    char text[32];
    std::snprintf(text, sizeof text, "Error 0x%08X", static_cast<unsigned>(hr));
    return text;
  }
  }
}

} // namespace automation
