#include "server_image.h"

namespace server_image {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where ".exe" ends a word of the command line, as an unquoted path with
// blanks in its folders is read; npos when none does.
size_t exe_end(const std::string &command, size_t from) {
  static const char ext[] = ".exe";
  for (size_t i = from; i + 4 <= command.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < 4 && same; ++k)
      same = lower(command[i + k]) == ext[k];
    if (same && (i + 4 == command.size() || blank(command[i + 4])))
      return i + 4;
  }
  return std::string::npos;
}

} // namespace

std::string program(const std::string &command) {
  size_t start = 0;
  while (start < command.size() && blank(command[start]))
    ++start;
  std::string path;
  if (start < command.size() && command[start] == '"') {
    size_t close = command.find('"', start + 1);
    path = command.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  } else {
    // Unquoted, the program is the first word that ends in .exe (Office's
    // installer quotes its paths, other servers do not), else the first word.
    size_t end = exe_end(command, start);
    if (end == std::string::npos) {
      end = start;
      while (end < command.size() && !blank(command[end]))
        ++end;
    }
    path = command.substr(start, end - start);
  }
  return path;
}

std::string file_name(const std::string &command) {
  std::string path = program(command);
  size_t folder = path.find_last_of("\\/");
  return folder == std::string::npos ? path : path.substr(folder + 1);
}

} // namespace server_image
