// A child process started from a command line that a test wrote to a file
// as UTF-16LE (testing/command_line.py), read exactly as it stands, with
// this process's standard handles: the Wine tests' way to hand a Windows
// process arguments that a Unix command line cannot carry (unpaired
// surrogates, the longest command line).
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <windows.h>

#include <cstdio>
#include <string>

#include "handles.h"

struct Child {
  handles::Handle process;
  DWORD id = 0;
};

inline bool read_command(const wchar_t *path, std::wstring &out) {
  FILE *file = _wfopen(path, L"rb");
  if (file == nullptr)
    return false;
  unsigned char pair[2];
  while (std::fread(pair, 1, 2, file) == 2)
    out += static_cast<wchar_t>(pair[0] | (pair[1] << 8));
  std::fclose(file);
  return !out.empty();
}

// Starts the command line held in `file`, with CreateProcess's `flags`:
// 120 when the file cannot be read, 121 when the command does not start,
// 0 once it runs.
inline int start_from_file(const wchar_t *file, DWORD flags, Child &child) {
  std::wstring command;
  if (!read_command(file, command))
    return 120;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                      &started))
    return 121;
  handles::Handle thread(started.hThread);
  child.process.reset(started.hProcess);
  child.id = started.dwProcessId;
  return 0;
}

// Its exit status, once it has ended; 122 where Windows cannot say.
inline int exit_status(const Child &child) {
  WaitForSingleObject(child.process.get(), INFINITE);
  DWORD status = 122;
  GetExitCodeProcess(child.process.get(), &status);
  return static_cast<int>(status);
}

#endif
