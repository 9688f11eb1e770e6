// Which two paths name one file, decided as Windows identifies files: the
// system calls that gather the facts (the long form, the volume and the
// file id, the file system's case folding) stay outside.
#ifndef LUACOM_DECISIONS_PATHS_H
#define LUACOM_DECISIONS_PATHS_H

#include <cstdint>
#include <string>

namespace decisions {

// Whether two path texts are equal as the file system compares names:
// CompareStringOrdinal with case ignored on Windows, which folds letter case
// beyond ASCII too.
using SameText = bool (*)(const std::wstring &, const std::wstring &);

// The path without what only spells it another way: the `\\?\` prefix
// (`\\?\UNC\server\share` is `\\server\share`), and forward slashes, which
// Windows reads as backslashes.
std::wstring plain_path(const std::wstring &path);

// What the system knows of a path: its text (the long form where the file
// exists, else its plain form) and, where the file could be opened, its
// volume and id, which no other spelling shares.
struct FileFacts {
  std::wstring path;
  bool identified = false;
  std::uint64_t volume = 0;
  std::uint64_t id_high = 0;
  std::uint64_t id_low = 0;
};

// One file by its volume and id where both are known; otherwise, as for a
// file that is gone, by the text of its path.
bool same_file(const FileFacts &a, const FileFacts &b, SameText same_text);

} // namespace decisions

#endif
