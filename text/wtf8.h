// UTF-16 to and from UTF-8 for Windows' wide strings, in the generalised form
// (WTF-8) that also carries unpaired surrogates, so that whatever a command
// line or a server gives passes through unchanged. Header only: the host, the
// binding and the stand-in server each use it.
#ifndef TEXT_WTF8_H
#define TEXT_WTF8_H

#include <cstddef>
#include <string>

namespace text {

inline std::string to_wtf8(const wchar_t *units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned long c = static_cast<unsigned short>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      unsigned long low = static_cast<unsigned short>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

inline std::string to_wtf8(const std::wstring &units) { return to_wtf8(units.data(), units.size()); }

// Bytes that form no character become U+FFFD, one for each byte.
inline std::wstring from_wtf8(const std::string &bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    unsigned long c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool valid = extra >= 0 && i + extra < n;
    for (int k = 1; valid && k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    static const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
    valid = valid && c >= least[extra] && c <= 0x10FFFF;
    if (!valid) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += extra + 1;
  }
  return out;
}

// Text as it may be shown: valid UTF-8, as the tool's output promises. An
// unpaired surrogate, which UTF-8 cannot carry, becomes U+FFFD, and so does
// each byte that forms no character; a pair of surrogates written apart
// comes together as its one character; everything else is kept as it is.
inline std::string to_utf8(const std::string &wtf8) {
  std::wstring units = from_wtf8(wtf8);
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned long c = static_cast<unsigned short>(units[i]);
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool paired = high && i + 1 < units.size() && static_cast<unsigned short>(units[i + 1]) >= 0xDC00 &&
                  static_cast<unsigned short>(units[i + 1]) <= 0xDFFF;
    if (paired)
      ++i;
    else if (c >= 0xD800 && c <= 0xDFFF)
      units[i] = static_cast<wchar_t>(0xFFFD);
  }
  return to_wtf8(units);
}

} // namespace text

#endif
