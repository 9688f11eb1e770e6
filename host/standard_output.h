// Standard output as the tool writes it: UTF-8 shown correctly while it is a
// console, and buffered while it is a file or a pipe, where Lua's print
// would otherwise reach the system a byte at a time. What is written is the
// same bytes either way.
#ifndef HOST_STANDARD_OUTPUT_H
#define HOST_STANDARD_OUTPUT_H

namespace host {

// From the start of the run to its end, which flushes what is buffered (the
// writer flushes too, before a run that hangs is ended).
class StandardOutput {
public:
  StandardOutput();
  ~StandardOutput();
  StandardOutput(const StandardOutput &) = delete;
  StandardOutput &operator=(const StandardOutput &) = delete;

private:
#if defined(_WIN32)
  unsigned previous_code_page_ = 0;
  bool code_page_set_ = false;
#endif
};

} // namespace host

#endif
