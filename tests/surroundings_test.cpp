// The binding's decisions about the run's surroundings that need no
// Windows: which accounts are no user's, and which program a class's
// LocalServer32 command line starts.
#include "accounts.h"
#include "server_image.h"

#include <gtest/gtest.h>

#include "case_names.h"

#include <cctype>
#include <string>

namespace {

struct Account {
  const char *what;
  const char *sid;
  const char *service; // empty: a user's account
};

void PrintTo(const Account &account, std::ostream *out) { *out << account.what; }

class ServiceAccounts : public testing::TestWithParam<Account> {};

TEST_P(ServiceAccounts, AreToldFromUsers) {
  EXPECT_EQ(accounts::service_account_name(GetParam().sid), GetParam().service);
}

INSTANTIATE_TEST_SUITE_P(Sids, ServiceAccounts,
                         testing::Values(Account{"local system", "S-1-5-18", "LocalSystem"},
                                         Account{"local service", "S-1-5-19", "LocalService"},
                                         Account{"network service", "S-1-5-20", "NetworkService"},
                                         Account{"a domain user",
                                                 "S-1-5-21-1004336348-1177238915-682003330-1001", ""},
                                         Account{"a user whose SID starts like a service's", "S-1-5-180", ""},
                                         Account{"a service's SID with more after it", "S-1-5-18-1", ""},
                                         Account{"the built-in administrators group", "S-1-5-32-544", ""},
                                         Account{"no SID, where the token could not be read", "", ""}),
                         name_of<Account>);

struct Command {
  const char *what;
  const char *line;
  const char *program;
};

void PrintTo(const Command &command, std::ostream *out) { *out << command.what; }

class LocalServer : public testing::TestWithParam<Command> {};

TEST_P(LocalServer, NamesItsProgram) {
  EXPECT_EQ(server_image::file_name(GetParam().line), GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, LocalServer,
    testing::Values(
        Command{"quoted with a switch, as Office registers Excel",
                "\"C:\\Program Files\\Microsoft Office\\root\\Office16\\EXCEL.EXE\" /automation",
                "EXCEL.EXE"},
        Command{"quoted alone", "\"C:\\Office\\EXCEL.EXE\"", "EXCEL.EXE"},
        Command{"unquoted with blanks in its folders and a switch",
                "C:\\Program Files\\Microsoft Office\\Office16\\EXCEL.EXE /automation", "EXCEL.EXE"},
        Command{"unquoted, the extension in another letter case",
                "C:\\Program Files\\Office\\excel.Exe -Embedding", "excel.Exe"},
        Command{"unquoted with no blanks", "C:\\Office\\EXCEL.EXE", "EXCEL.EXE"},
        Command{"a folder whose name holds .exe", "C:\\tools.exe.d\\Server\\server.exe /a", "server.exe"},
        Command{"blanks before it", "  \"Z:\\standin\\excel_standin.exe\" --dir Z:\\w", "excel_standin.exe"},
        Command{"forward slashes", "\"C:/Office/EXCEL.EXE\"", "EXCEL.EXE"},
        Command{"no .exe at all: the first word", "C:\\Office\\server --dir x", "server"},
        Command{"an unclosed quote", "\"C:\\Program Files\\Office\\EXCEL.EXE", "EXCEL.EXE"},
        Command{"empty", "", ""}),
    name_of<Command>);

} // namespace
