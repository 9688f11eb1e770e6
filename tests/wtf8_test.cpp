// The conversions that carry command-line arguments and server strings
// between Windows' UTF-16 and the WTF-8 that Lua and the binding hold.
#include "wtf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// UTF-16 code units in a wstring, as Windows holds them (wchar_t is wider on
// Linux, but the conversions only use 16 bits of each unit).
std::wstring units(std::initializer_list<unsigned> list) {
  std::wstring out;
  for (unsigned u : list)
    out += static_cast<wchar_t>(u);
  return out;
}

// Test names from each case's description.
template <class Case> std::string name_of(const testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *c = info.param.what; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

struct Pair {
  const char *what;
  std::wstring utf16;
  std::string wtf8;
};

void PrintTo(const Pair &pair, std::ostream *out) { *out << pair.what; }

class BothWays : public testing::TestWithParam<Pair> {};

TEST_P(BothWays, ConvertsAndComesBack) {
  const Pair &pair = GetParam();
  EXPECT_EQ(text::to_wtf8(pair.utf16), pair.wtf8) << pair.what;
  EXPECT_EQ(text::from_wtf8(pair.wtf8), pair.utf16) << pair.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BothWays,
    testing::Values(Pair{"empty", L"", ""}, Pair{"ASCII", L"Solver Add-in", "Solver Add-in"},
                    Pair{"NUL inside", units({'a', 0, 'b'}), std::string("a\0b", 3)},
                    Pair{"two-byte", units({0xE9}), "\xC3\xA9"},
                    Pair{"three-byte", units({0x5206, 0x6790}), "\xE5\x88\x86\xE6\x9E\x90"},
                    Pair{"last of the BMP", units({0xFFFF}), "\xEF\xBF\xBF"},
                    Pair{"surrogate pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
                    Pair{"highest pair", units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
                    Pair{"lone high surrogate", units({0xD800}), "\xED\xA0\x80"},
                    Pair{"lone low surrogate", units({0xDC00}), "\xED\xB0\x80"},
                    Pair{"high then not low", units({0xDBFF, 'x'}), "\xED\xAF\xBFx"},
                    Pair{"low before high", units({0xDC00, 0xD800}), "\xED\xB0\x80\xED\xA0\x80"}),
    name_of<Pair>);

// Bytes that form no character become U+FFFD, one for each byte, and what
// follows them is read as usual.
struct Invalid {
  const char *what;
  std::string bytes;
  std::wstring utf16;
};

void PrintTo(const Invalid &invalid, std::ostream *out) { *out << invalid.what; }

class InvalidBytes : public testing::TestWithParam<Invalid> {};

TEST_P(InvalidBytes, BecomeReplacementCharacters) {
  EXPECT_EQ(text::from_wtf8(GetParam().bytes), GetParam().utf16) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidBytes,
    testing::Values(Invalid{"stray byte",
                            "a\xFF"
                            "b",
                            units({'a', 0xFFFD, 'b'})},
                    Invalid{"lone continuation", "\x80", units({0xFFFD})},
                    Invalid{"overlong NUL", "\xC0\x80", units({0xFFFD, 0xFFFD})},
                    Invalid{"overlong three-byte", "\xE0\x80\xAF", units({0xFFFD, 0xFFFD, 0xFFFD})},
                    Invalid{"cut short at the end", "\xE2\x82", units({0xFFFD, 0xFFFD})},
                    Invalid{"cut short by ASCII", "\xE2\x82x", units({0xFFFD, 0xFFFD, 'x'})},
                    Invalid{"above U+10FFFF", "\xF4\x90\x80\x80", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})}),
    name_of<Invalid>);

// What the tool writes is valid UTF-8 whatever a name holds.
struct Shown {
  const char *what;
  std::string wtf8;
  std::string utf8;
};

void PrintTo(const Shown &shown, std::ostream *out) { *out << shown.what; }

class AsShown : public testing::TestWithParam<Shown> {};

TEST_P(AsShown, IsValidUtf8) {
  EXPECT_EQ(text::to_utf8(GetParam().wtf8), GetParam().utf8) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsShown,
    testing::Values(Shown{"ASCII and line ends", "a\r\nb\nc\r", "a\r\nb\nc\r"},
                    Shown{"beyond ASCII", "An\xC3\xA1lisis \xE5\x88\x86", "An\xC3\xA1lisis \xE5\x88\x86"},
                    Shown{"a pair", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    Shown{"a lone high surrogate", "a\xED\xA0\x80.xla", "a\xEF\xBF\xBD.xla"},
                    Shown{"a lone low surrogate", "\xED\xB0\x80", "\xEF\xBF\xBD"},
                    Shown{"low before high", "\xED\xB0\x80\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Shown{"a pair written apart", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
                    Shown{"a byte that is no character", "\xFFx", "\xEF\xBF\xBDx"},
                    Shown{"NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)}),
    name_of<Shown>);

// Whatever UTF-16 a command line or a server gives comes back unchanged:
// every single unit, and every unit after a high surrogate.
TEST(RoundTrip, EveryUnitAlone) {
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    std::wstring one = units({u});
    ASSERT_EQ(text::from_wtf8(text::to_wtf8(one)), one) << std::hex << u;
  }
}

TEST(RoundTrip, EveryUnitAfterAHighSurrogate) {
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    std::wstring two = units({0xD800, u});
    ASSERT_EQ(text::from_wtf8(text::to_wtf8(two)), two) << std::hex << u;
  }
}

} // namespace
