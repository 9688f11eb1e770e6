// A command line that a test wrote to a file as UTF-16LE, read exactly as it
// stands: the Wine tests' way to hand a Windows process arguments that a Unix
// command line cannot carry (unpaired surrogates, the longest command line).
#ifndef TESTS_COMMAND_FILE_H
#define TESTS_COMMAND_FILE_H

#include <cstdio>
#include <string>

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

#endif
