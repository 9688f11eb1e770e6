#include "excel_gates.h"

#include "wtf8.h"

#include <algorithm>
#include <cstdint>

namespace decisions {
namespace {

std::wstring utf16le(const std::string &bytes, std::size_t from) {
  std::wstring units;
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2)
    units += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  return units;
}

std::wstring trimmed(const std::wstring &text) {
  std::size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos)
    return {};
  return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

bool same_ascii(const std::wstring &a, const wchar_t *b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    wchar_t x = a[i] >= L'A' && a[i] <= L'Z' ? static_cast<wchar_t>(a[i] - L'A' + L'a') : a[i];
    wchar_t y = b[i] >= L'A' && b[i] <= L'Z' ? static_cast<wchar_t>(b[i] - L'A' + L'a') : b[i];
    if (x != y)
      return false;
  }
  return i == a.size() && !b[i];
}

bool is_absolute(const std::wstring &text) {
  bool drive = text.size() >= 3 &&
               ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
               text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
  return drive || (text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\') ||
         (!text.empty() && text[0] == L'/');
}

// A number as GetPrivateProfileIntW reads one: the digits that the value
// starts with (after a 0x, hexadecimal ones), whatever follows them (a
// comment); 0 where it starts with none, or with a minus sign.
int profile_int(const std::wstring &value) {
  std::size_t at = 0;
  unsigned base = 10;
  if (value.size() > 2 && value[0] == L'0' && (value[1] == L'x' || value[1] == L'X')) {
    base = 16;
    at = 2;
  }
  std::uint64_t number = 0;
  for (; at < value.size(); ++at) {
    wchar_t c = value[at];
    unsigned digit = c >= L'0' && c <= L'9'   ? static_cast<unsigned>(c - L'0')
                     : c >= L'a' && c <= L'f' ? static_cast<unsigned>(c - L'a' + 10)
                     : c >= L'A' && c <= L'F' ? static_cast<unsigned>(c - L'A' + 10)
                                              : 99;
    if (digit >= base)
      break;
    number = std::min<std::uint64_t>(number * base + digit, 0x7FFFFFFF);
  }
  return static_cast<int>(number);
}

} // namespace

int zone_id(const std::string &stream) {
  std::wstring text = stream.compare(0, 2, "\xff\xfe") == 0       ? utf16le(stream, 2)
                      : stream.compare(0, 3, "\xef\xbb\xbf") == 0 ? text::from_wtf8(stream.substr(3))
                                                                  : text::from_wtf8(stream);
  bool in_transfer = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(L"\r\n", at);
    if (end == std::wstring::npos)
      end = text.size();
    std::wstring line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.front() == L'[') {
      in_transfer = same_ascii(line, L"[ZoneTransfer]");
      continue;
    }
    std::size_t equals = line.find(L'=');
    if (!in_transfer || equals == std::wstring::npos ||
        !same_ascii(trimmed(line.substr(0, equals)), L"ZoneId"))
      continue;
    return profile_int(trimmed(line.substr(equals + 1)));
  }
  return -1;
}

int higher_zone(int a, int b) { return a > b ? a : b; }

std::vector<std::wstring> disabled_item_paths(const std::string &value) {
  std::wstring units = utf16le(value, 0);
  std::vector<std::wstring> paths;
  std::wstring text;
  // The header's numbers and the texts' terminators are units below a blank.
  for (std::size_t i = 0; i <= units.size(); ++i) {
    if (i < units.size() && units[i] >= L' ') {
      text += units[i];
      continue;
    }
    if (is_absolute(text))
      paths.push_back(text);
    text.clear();
  }
  return paths;
}

} // namespace decisions
