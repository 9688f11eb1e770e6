// Runs the command line held in a file as UTF-16LE, exactly as it stands,
// and ends with its exit status: the tests' way to hand the tool arguments
// that a Unix command line cannot carry under Wine (unpaired surrogates, a
// command line of the longest length Windows takes).
//   spawn.exe FILE
#include <windows.h>

#include "child_process.h"

int wmain(int argc, wchar_t **argv) {
  if (argc != 2)
    return 120;
  Child child;
  int failed = start_from_file(argv[1], 0, child);
  return failed ? failed : exit_status(child);
}
