// What the Windows reliability tests need of a Windows process:
//
//   run_helper.exe event c|break GO COMMAND-FILE
//     Runs the command line held in COMMAND-FILE (UTF-16LE, as spawn.exe
//     takes it), waits until the file GO exists, sends the console event
//     (Ctrl+C to every process of this console, Ctrl+Break to the tool's own
//     process group) and ends with the tool's exit status; 124 if the event
//     could not be sent, with the reason on stderr.
//   run_helper.exe hold NAME READY SECONDS [abandon]
//     Holds the named mutex for SECONDS, creating the file READY once it is
//     held; with `abandon`, ends without releasing it.
#include <windows.h>

#include "child_process.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The helper itself lives through the Ctrl+C it sends to its console.
BOOL WINAPI ignore(DWORD) { return TRUE; }

int send_event(const wchar_t *kind, const wchar_t *go, const wchar_t *command_file) {
  bool brk = std::wcscmp(kind, L"break") == 0;
  SetConsoleCtrlHandler(ignore, TRUE);
  Child child;
  if (int failed = start_from_file(command_file, brk ? CREATE_NEW_PROCESS_GROUP : 0, child))
    return failed;
  while (GetFileAttributesW(go) == INVALID_FILE_ATTRIBUTES &&
         WaitForSingleObject(child.process.get(), 20) == WAIT_TIMEOUT) {
  }
  if (!GenerateConsoleCtrlEvent(brk ? CTRL_BREAK_EVENT : CTRL_C_EVENT, brk ? child.id : 0)) {
    std::fprintf(stderr, "GenerateConsoleCtrlEvent failed with error %lu\n", GetLastError());
    TerminateProcess(child.process.get(), 124);
    WaitForSingleObject(child.process.get(), INFINITE);
    return 124;
  }
  return exit_status(child);
}

int hold(const wchar_t *name, const wchar_t *ready, const wchar_t *seconds, bool abandon) {
  handles::Handle mutex(CreateMutexW(nullptr, FALSE, name));
  if (!mutex || WaitForSingleObject(mutex.get(), INFINITE) == WAIT_FAILED)
    return 120;
  if (FILE *f = _wfopen(ready, L"wb"))
    std::fclose(f);
  Sleep(static_cast<DWORD>(std::wcstod(seconds, nullptr) * 1000));
  if (abandon)
    ExitProcess(0); // the mutex is abandoned, not released
  ReleaseMutex(mutex.get());
  return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc == 5 && std::wcscmp(argv[1], L"event") == 0)
    return send_event(argv[2], argv[3], argv[4]);
  if ((argc == 5 || argc == 6) && std::wcscmp(argv[1], L"hold") == 0)
    return hold(argv[2], argv[3], argv[4], argc == 6 && std::wcscmp(argv[5], L"abandon") == 0);
  std::fputs("usage: run_helper event c|break GO COMMAND-FILE | hold NAME READY SECONDS [abandon]\n", stderr);
  return 2;
}
