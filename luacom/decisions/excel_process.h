// Which running processes are the user's instance of a class's local server
// (the user's Excel): decided from facts that the system calls gather.
#ifndef LUACOM_DECISIONS_EXCEL_PROCESS_H
#define LUACOM_DECISIONS_EXCEL_PROCESS_H

#include "paths.h"

#include <cstdint>
#include <string>
#include <vector>

namespace decisions {

struct Process {
  std::uint32_t id = 0;
  std::uint32_t session = 0;
  std::wstring image; // the full path of its program; empty where it could not be read
};

// The ids of the processes that run one of the server's registered images
// (full paths, compared as the file system compares them: another program
// that is also called EXCEL.EXE is not Excel) in the run's own session (on a
// terminal server another user's Excel is not this user's), other than the
// run itself.
std::vector<std::uint32_t> users_servers(const std::vector<Process> &running,
                                         const std::vector<std::wstring> &images, std::uint32_t session,
                                         std::uint32_t self, SameText same_text);

} // namespace decisions

#endif
