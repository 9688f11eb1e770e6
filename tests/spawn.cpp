// Runs the command line held in a file as UTF-16LE, exactly as it stands,
// and ends with its exit status: the tests' way to hand the tool arguments
// that a Unix command line cannot carry under Wine (unpaired surrogates, a
// command line of the longest length Windows takes).
//   spawn.exe FILE
#include <windows.h>

#include "command_file.h"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv) {
  std::wstring command;
  if (argc != 2 || !read_command(argv[1], command))
    return 120;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return 121;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 122;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
