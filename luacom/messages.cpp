#include "messages.h"
#include "automation.h"

#include <cstdio>

namespace automation {

std::string known_message(std::uint32_t hr) {
  for (const messages::Wording &wording : messages::windows_wording)
    if (wording.code == hr)
      return wording.text;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return messages::fill(messages::no_wording, {code});
}

} // namespace automation
