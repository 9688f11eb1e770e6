#include "windows_names.h"

#include <array>

namespace decisions {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the last component begins: past the last separator, or past a drive's
// colon in a name relative to that drive's folder ("C:CON.xlam").
std::size_t last_component_start(const std::wstring &name) {
  std::size_t start = name.size();
  while (start > 0 && !is_separator(name[start - 1]))
    --start;
  if (start == 0 && name.size() >= 2 && name[1] == L':')
    start = 2;
  return start;
}

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Unit by unit: the wide compare of glibc reads past a short string's end,
// which valgrind reports.
bool spells(const std::wstring &text, const wchar_t *word) {
  std::size_t i = 0;
  for (; i < text.size() && word[i] != L'\0'; ++i)
    if (text[i] != word[i])
      return false;
  return i == text.size() && word[i] == L'\0';
}

bool is_dos_device(const std::wstring &base) {
  static const std::array<const wchar_t *, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  std::wstring upper;
  for (wchar_t c : base)
    upper += ascii_upper(c);
  for (const wchar_t *device : plain)
    if (spells(upper, device))
      return true;
  if (upper.size() != 4 || (!spells(upper.substr(0, 3), L"COM") && !spells(upper.substr(0, 3), L"LPT")))
    return false;
  // The digits 1 to 9, and the superscripts ¹ ² ³ that Windows takes for them.
  wchar_t digit = upper[3];
  return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
}

} // namespace

std::wstring without_trailing_dots(const std::wstring &name) {
  std::size_t start = last_component_start(name);
  std::size_t end = name.size();
  while (end > start && (name[end - 1] == L'.' || name[end - 1] == L' '))
    --end;
  bool only_dots = name.find_first_not_of(L'.', start) == std::wstring::npos;
  if (end == start || only_dots)
    return name;
  return name.substr(0, end);
}

bool names_device(const std::wstring &name) {
  std::wstring plain;
  for (wchar_t c : name)
    plain += is_separator(c) ? L'\\' : c;
  if (spells(plain.substr(0, 4), L"\\\\.\\"))
    return true;
  if (spells(plain.substr(0, 4), L"\\\\?\\"))
    return false;
  std::wstring last = without_trailing_dots(plain).substr(last_component_start(plain));
  std::wstring base = last.substr(0, last.find(L'.'));
  while (!base.empty() && base.back() == L' ')
    base.pop_back();
  return is_dos_device(base);
}

} // namespace decisions
