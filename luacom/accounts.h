// Which accounts are no user's: Windows' own service accounts, whose
// profiles no person logs on to.
#ifndef LUACOM_ACCOUNTS_H
#define LUACOM_ACCOUNTS_H

#include <string>

namespace accounts {

// "LocalSystem", "LocalService" or "NetworkService" for their well-known
// security identifiers; empty for any other account.
std::string service_account_name(const std::string &sid);

} // namespace accounts

#endif
