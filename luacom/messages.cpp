#include "automation.h"

#include <cstdio>

namespace automation {

// Windows words these codes so; Wine and the simulation have no text of
// their own for most of them.
std::string known_message(std::uint32_t hr) {
  switch (hr) {
  case hresult::no_interface:
    return "No such interface supported";
  case hresult::abort:
    return "Operation aborted";
  case hresult::fail:
    return "Unspecified error";
  case hresult::server_exec_failure:
    return "Server execution failed";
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
  case hresult::key_missing:
    return "Could not find the key in the registry";
  case hresult::class_not_registered:
    return "Class not registered";
  case hresult::invalid_class_string:
    return "Invalid class string";
  case hresult::call_rejected:
    return "Call was rejected by callee.";
  case hresult::retry_later:
    return "The message filter indicated that the application is busy.";
  case hresult::disconnected:
    return "The object invoked has disconnected from its clients.";
  case hresult::server_unavailable:
    return "The RPC server is unavailable.";
  case hresult::call_failed:
    return "The remote procedure call failed.";
  default: {
    char text[32];
    std::snprintf(text, sizeof text, "Error 0x%08X", static_cast<unsigned>(hr));
    return text;
  }
  }
}

} // namespace automation
