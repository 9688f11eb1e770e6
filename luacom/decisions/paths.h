// Which two paths name one file, decided as Windows identifies files: the
// system calls that gather the facts (the long form, the volume and the
// file id, the file system's case folding) stay outside.
#ifndef LUACOM_DECISIONS_PATHS_H
#define LUACOM_DECISIONS_PATHS_H

#include <cstdint>
#include <string>

namespace decisions {

// The system's upper case of one UTF-16 unit, from its file system's table,
// which maps letters beyond ASCII too (U+00FC to U+00DC).
using UpperCase = wchar_t (*)(wchar_t);

// Windows' one rule for letter case in file names: two texts name alike
// where they are as long and, unit by unit, have the same upper case by the
// system's table, with no other normalisation (no expansion, no composed
// forms). CompareStringOrdinal with case ignored carries it out on Windows;
// the simulation and the tests carry it out here, with a table of their own.
bool same_name(const std::wstring &a, const std::wstring &b, UpperCase upper);

// Whether two path texts are equal as the file system compares names, by
// same_name: CompareStringOrdinal on Windows.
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
