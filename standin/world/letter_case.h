// Letter case as Excel compares the texts it is given: an add-in's title,
// IDispatch's member names, and a full name or a setting's file name
// matched against those it lists. These are Excel's own matches, of
// ASCII's letters alone, and what these stand-ins serve is ASCII wherever
// they matter. Whether two names are one file is the file system's to say,
// by its rule (decisions::same_name in luacom/decisions/paths.h), which
// folds letter case beyond ASCII too: the stand-ins leave that to it.
#ifndef STANDIN_WORLD_LETTER_CASE_H
#define STANDIN_WORLD_LETTER_CASE_H

#include <string_view>

namespace world {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

} // namespace world

#endif
