// What the Windows binding learns of the account that a run is in, printed
// for a Wine check: the account's security identifier on the first line and,
// on the second, the service account that it is, or nothing for a user's.
// Under Wine every program runs as the prefix's user, so the check can see
// the identifier being read, and the table test of accounts.cpp the rest.
#include <cstdio>

#include "accounts.h"
#include "automation.h"

int main() {
  const std::string sid = automation::account_sid();
  std::printf("%s\n%s\n", sid.c_str(), accounts::service_account_name(sid).c_str());
  return 0;
}
