#include "accounts.h"

namespace accounts {

std::string service_account_name(const std::string &sid) {
  // Well-known SIDs (S-1-5-18, -19, -20); an identifier is compared whole,
  // so that a user's S-1-5-21-... never matches a prefix.
  static const struct {
    const char *sid;
    const char *name;
  } services[] = {{"S-1-5-18", "LocalSystem"}, {"S-1-5-19", "LocalService"}, {"S-1-5-20", "NetworkService"}};
  for (const auto &service : services)
    if (sid == service.sid)
      return service.name;
  return {};
}

} // namespace accounts
