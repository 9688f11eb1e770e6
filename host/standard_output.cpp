/*
 * Prepares stdout for either a console or a redirected stream on construction, and on destruction
 * flushes it and puts back what was changed on the console.
 */
#include "standard_output.h"

#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace host {

namespace {

bool is_console() {
#if defined(_WIN32)
  DWORD mode;
  // The call fails for a file or a pipe; the mode itself is not used.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

} // namespace

StandardOutput::StandardOutput() {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (!is_console()) {
    // setvbuf must come before the first write to the stream.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    return;
  }
#if defined(_WIN32)
  previous_code_page_ = GetConsoleOutputCP();
  code_page_set_ = SetConsoleOutputCP(CP_UTF8) != 0;
#endif
}

StandardOutput::~StandardOutput() {
  // Flushed first, so that pending UTF-8 reaches the console before its old code page returns.
  std::fflush(stdout);
#if defined(_WIN32)
  if (code_page_set_)
    SetConsoleOutputCP(previous_code_page_);
#endif
}

} // namespace host
