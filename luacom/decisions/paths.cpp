#include "paths.h"

namespace decisions {
namespace {

bool starts_with(const std::wstring &text, const wchar_t *prefix) {
  return text.compare(0, std::wstring(prefix).size(), prefix) == 0;
}

} // namespace

std::wstring plain_path(const std::wstring &path) {
  std::wstring plain = path;
  for (wchar_t &c : plain)
    if (c == L'/')
      c = L'\\';
  if (starts_with(plain, L"\\\\?\\UNC\\"))
    return L"\\\\" + plain.substr(8);
  if (starts_with(plain, L"\\\\?\\"))
    return plain.substr(4);
  return plain;
}

bool same_name(const std::wstring &a, const std::wstring &b, UpperCase upper) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && upper(a[i]) != upper(b[i]))
      return false;
  return true;
}

bool same_file(const FileFacts &a, const FileFacts &b, SameText same_text) {
  if (a.identified && b.identified)
    return a.volume == b.volume && a.id_high == b.id_high && a.id_low == b.id_low;
  return same_text(plain_path(a.path), plain_path(b.path));
}

} // namespace decisions
