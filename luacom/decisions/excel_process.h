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
  // What the system knows of its program's file; an empty path where it
  // could not be read.
  FileFacts image;
};

// Whether a process's program file could be one of the registered images,
// by its file name alone (`EXCEL.EXE`), which the system gives for every
// process without opening it: only those are asked for their full image.
// `images` are the registrations' long forms.
bool could_run_one_of(const std::wstring &file_name, const std::vector<FileFacts> &images,
                      SameText same_text);

// The ids of the processes that run one of the server's registered images
// in the run's own session (on a terminal server another user's Excel is not
// this user's), other than the run itself. The image and the registration
// are compared as files (same_file), never as the texts that name them:
// Office registers 8.3 forms and spellings of its own, and each process
// reports its own; another program that is also called EXCEL.EXE is not
// Excel.
std::vector<std::uint32_t> users_servers(const std::vector<Process> &running,
                                         const std::vector<FileFacts> &images, std::uint32_t session,
                                         std::uint32_t self, SameText same_text);

// Whether COM started a process as a server, by its parent, which a process
// snapshot gives for every process without opening it: Windows' COM starts
// local servers from its launcher service (DcomLaunch, an svchost.exe),
// Wine's from the client itself (`self`). An Excel that its user opened
// has another parent (Explorer, a shell), and so has one that another
// client of Wine's COM started.
bool started_by_com(std::uint32_t parent, const std::wstring &parent_file_name, std::uint32_t self,
                    SameText same_text);

} // namespace decisions

#endif
