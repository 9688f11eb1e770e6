// Standard output as the tool writes it: UTF-8 shown correctly while it is a
// console, and buffered while it is a file or a pipe, where Lua's print
// would otherwise reach the system a byte at a time. What is written is the
// same bytes either way.
#ifndef HOST_STANDARD_OUTPUT_H
#define HOST_STANDARD_OUTPUT_H

namespace host {

// The end of a line that the tool writes. Standard output takes bytes as
// they are written (binary mode on Windows too), so that a CR LF inside a
// name comes out as it came, not as CR CR LF: the tool's own lines end here.
#if defined(_WIN32)
inline constexpr char line_end[] = "\r\n";
#else
inline constexpr char line_end[] = "\n";
#endif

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
