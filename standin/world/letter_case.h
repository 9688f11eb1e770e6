// Excel's titles, Windows's file names and IDispatch's member names all
// compare without regard to letter case, ASCII's alone: what these stand-ins
// serve is ASCII wherever case matters.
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
