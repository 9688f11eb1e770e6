// The binding's Windows decisions as tables: which processes are the user's
// Excel, which two paths are one file, what bitness a PE image has, how a
// name becomes a full path, how Windows reads a name, what keeps Excel from
// loading an add-in. Names are compared by the product's own rule
// (decisions::same_name); the system's table of upper cases is stood in for
// by one that maps ASCII and the few letters beyond it that the cases use.
#include "excel_gates.h"
#include "excel_process.h"
#include "full_path.h"
#include "office_policies.h"
#include "package_signature.h"
#include "paths.h"
#include "pe_image.h"
#include "windows_names.h"

#include <gtest/gtest.h>

#include "case_names.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

wchar_t upper(wchar_t c) {
  if (c >= L'a' && c <= L'z')
    return static_cast<wchar_t>(c - L'a' + L'A');
  if (c == L'\u00fc') // ü
    return L'\u00dc';
  return c;
}

bool same_text(const std::wstring &a, const std::wstring &b) { return decisions::same_name(a, b, upper); }

// --- which two names are one, letter case aside ---------------------------------

struct Names {
  const char *what;
  std::wstring a;
  std::wstring b;
  bool same;
};

void PrintTo(const Names &names, std::ostream *out) { *out << names.what; }

class SameName : public testing::TestWithParam<Names> {};

TEST_P(SameName, ByTheUpperCaseOfEachUnit) {
  EXPECT_EQ(decisions::same_name(GetParam().a, GetParam().b, upper), GetParam().same);
  EXPECT_EQ(decisions::same_name(GetParam().b, GetParam().a, upper), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Names, SameName,
                         testing::Values(Names{"ASCII in other case", L"Contoso.XLAM", L"contoso.xlam", true},
                                         Names{"beyond ASCII in other case", L"\u00dcBER", L"\u00fcber",
                                               true},
                                         Names{"another letter", L"x.xlam", L"y.xlam", false},
                                         Names{"a prefix of the other", L"x.xla", L"x.xlam", false},
                                         Names{"a letter that would expand in full case folding", L"STRASSE",
                                               L"stra\u00dfe", false}),
                         name_of<Names>);

// --- which processes are the user's Excel -------------------------------------

constexpr std::uint32_t my_session = 2;
constexpr std::uint32_t me = 100;
// The registration as Office writes it, and the long form of its file, which
// the system identifies by volume and file id (here 5 and 41).
const std::wstring office_excel = L"C:\\Program Files\\Microsoft Office\\root\\Office16\\EXCEL.EXE";
const decisions::FileFacts registered_excel{office_excel, true, 5, 0, 41};

decisions::FileFacts image_file(const std::wstring &path, std::uint64_t id) { return {path, true, 5, 0, id}; }
decisions::FileFacts image_text(const std::wstring &path) { return {path, false, 0, 0, 0}; }

struct Running {
  const char *what;
  decisions::FileFacts registered;
  decisions::Process process;
  bool users_excel;
};

void PrintTo(const Running &running, std::ostream *out) { *out << running.what; }

class UsersExcel : public testing::TestWithParam<Running> {};

TEST_P(UsersExcel, IsTheRegisteredImageInThisSession) {
  std::vector<decisions::FileFacts> images = {{}, GetParam().registered};
  std::vector<std::uint32_t> found =
      decisions::users_servers({GetParam().process}, images, my_session, me, same_text);
  std::vector<std::uint32_t> expected;
  if (GetParam().users_excel)
    expected.push_back(GetParam().process.id);
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, UsersExcel,
    testing::Values(
        Running{"the registered image in this session",
                registered_excel,
                {7, my_session, image_file(office_excel, 41)},
                true},
        Running{"the registered image in another user's session",
                registered_excel,
                {7, 3, image_file(office_excel, 41)},
                false},
        Running{"another program called EXCEL.EXE",
                registered_excel,
                {7, my_session, image_file(L"C:\\other\\EXCEL.EXE", 42)},
                false},
        Running{"another program under the registered text, as a file replaced",
                registered_excel,
                {7, my_session, image_file(office_excel, 42)},
                false},
        Running{"registered in an 8.3 form, run from the long path",
                image_file(L"C:\\PROGRA~1\\MICROS~1\\root\\Office16\\EXCEL.EXE", 41),
                {7, my_session, image_file(office_excel, 41)},
                true},
        Running{"registered as Click-to-Run spells it, run under the process's own spelling",
                image_file(L"C:\\Program Files\\Microsoft Office\\Root\\Office16\\EXCEL.EXE", 41),
                {7, my_session, image_file(office_excel, 41)},
                true},
        Running{
            "a file that cannot be opened: its long path in other letter case",
            registered_excel,
            {7, my_session, image_text(L"c:\\program files\\microsoft office\\ROOT\\office16\\excel.exe")},
            true},
        Running{"a file that cannot be opened: its long path with the long-path prefix",
                registered_excel,
                {7, my_session, image_text(L"\\\\?\\" + office_excel)},
                true},
        Running{"a file that cannot be opened: another long path",
                registered_excel,
                {7, my_session, image_text(L"C:\\other\\EXCEL.EXE")},
                false},
        Running{"an image whose path could not be read",
                registered_excel,
                {7, my_session, image_text(L"")},
                false},
        Running{"the run itself", registered_excel, {me, my_session, image_file(office_excel, 41)}, false}),
    name_of<Running>);

TEST(UsersExcel, AreAllListedInTheirOrder) {
  std::vector<decisions::Process> running = {{7, my_session, image_file(office_excel, 41)},
                                             {8, 3, image_file(office_excel, 41)},
                                             {9, my_session, image_file(office_excel, 41)}};
  EXPECT_EQ(decisions::users_servers(running, {registered_excel}, my_session, me, same_text),
            (std::vector<std::uint32_t>{7, 9}));
}

TEST(UsersExcel, NoneWithoutARegisteredImage) {
  EXPECT_TRUE(
      decisions::users_servers({{7, my_session, image_file(office_excel, 41)}}, {}, my_session, me, same_text)
          .empty());
}

// Only the processes whose program has the registered file name are opened
// to read their image, under any letter case; the registration's long form
// gives that name.
struct Named {
  const char *what;
  const wchar_t *file_name;
  bool asked;
};

void PrintTo(const Named &named, std::ostream *out) { *out << named.what; }

class ProcessName : public testing::TestWithParam<Named> {};

TEST_P(ProcessName, DecidesWhetherItsImageIsRead) {
  EXPECT_EQ(decisions::could_run_one_of(GetParam().file_name, {{}, registered_excel}, same_text),
            GetParam().asked);
}

INSTANTIATE_TEST_SUITE_P(Names, ProcessName,
                         testing::Values(Named{"the registered name", L"EXCEL.EXE", true},
                                         Named{"in other letter case", L"excel.exe", true},
                                         Named{"another program", L"WINWORD.EXE", false},
                                         Named{"a name that only begins alike", L"EXCEL.EXE2", false}),
                         name_of<Named>);

// --- which new Excel COM started ---------------------------------------------------

struct Parent {
  const char *what;
  std::uint32_t parent;
  const wchar_t *parent_file_name;
  bool by_com;
};

void PrintTo(const Parent &parent, std::ostream *out) { *out << parent.what; }

class StartedByCom : public testing::TestWithParam<Parent> {};

TEST_P(StartedByCom, ByItsParent) {
  EXPECT_EQ(decisions::started_by_com(GetParam().parent, GetParam().parent_file_name, me, same_text),
            GetParam().by_com);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, StartedByCom,
    testing::Values(Parent{"Windows' launcher", 612, L"svchost.exe", true},
                    Parent{"Windows' launcher in other letter case", 612, L"SVCHOST.EXE", true},
                    Parent{"Wine's COM, from the run itself", me, L"addin_load.exe", true},
                    Parent{"its user, from Explorer", 2044, L"explorer.exe", false},
                    Parent{"another client of Wine's COM", 3310, L"addin_load.exe", false},
                    Parent{"a parent that has gone", 4000, L"", false},
                    Parent{"a name that only ends alike", 612, L"notsvchost.exe", false}),
    name_of<Parent>);

// --- which two paths are one file ----------------------------------------------

struct Spelling {
  const char *what;
  decisions::FileFacts listed;
  decisions::FileFacts given;
  bool same;
};

void PrintTo(const Spelling &spelling, std::ostream *out) { *out << spelling.what; }

decisions::FileFacts text_only(const std::wstring &path) { return {path, false, 0, 0, 0}; }
decisions::FileFacts identified(const std::wstring &path, std::uint64_t id, std::uint64_t volume = 5) {
  return {path, true, volume, 0, id};
}

class OneFile : public testing::TestWithParam<Spelling> {};

TEST_P(OneFile, IsTheSameFile) {
  EXPECT_EQ(decisions::same_file(GetParam().listed, GetParam().given, same_text), GetParam().same);
  EXPECT_EQ(decisions::same_file(GetParam().given, GetParam().listed, same_text), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, OneFile,
    testing::Values(
        Spelling{"the same id under an 8.3 name", identified(L"C:\\PROGRA~1\\Contoso\\CONTOS~1.XLA", 41),
                 identified(L"C:\\Program Files\\Contoso\\Contoso Tools.xla", 41), true},
        Spelling{"another id under the same text", identified(L"C:\\a\\x.xlam", 41),
                 identified(L"C:\\a\\x.xlam", 42), false},
        Spelling{"the same id on another volume", identified(L"C:\\a\\x.xlam", 41, 5),
                 identified(L"D:\\a\\x.xlam", 41, 6), false},
        Spelling{"the same id and text on another volume (a drive letter reassigned)",
                 identified(L"C:\\a\\x.xlam", 41, 5), identified(L"C:\\a\\x.xlam", 41, 6), false},
        Spelling{"a missing file, letter case beyond ASCII", text_only(L"C:\\A\\\u00dcBER.XLAM"),
                 text_only(L"C:\\a\\\u00fcber.xlam"), true},
        Spelling{"a missing file, the long-path prefix", text_only(L"\\\\?\\C:\\a\\x.xlam"),
                 text_only(L"C:\\a\\x.xlam"), true},
        Spelling{"a share, the long-path prefix", text_only(L"\\\\?\\UNC\\server\\share\\x.xlam"),
                 text_only(L"\\\\server\\share\\x.xlam"), true},
        Spelling{"forward slashes", text_only(L"C:/a/x.xlam"), text_only(L"C:\\a\\x.xlam"), true},
        Spelling{"one identified, the other gone: by text", identified(L"C:\\a\\x.xlam", 41),
                 text_only(L"C:\\A\\X.XLAM"), true},
        Spelling{"another file by text", text_only(L"C:\\a\\x.xlam"), text_only(L"C:\\a\\y.xlam"), false},
        Spelling{"a name that only begins alike", text_only(L"C:\\a\\x.xlam"), text_only(L"C:\\a\\x.xlam2"),
                 false}),
    name_of<Spelling>);

// --- the bitness of a PE image ---------------------------------------------------

std::string image(unsigned machine, std::size_t pe_at = 0x80) {
  std::string bytes(pe_at + 24, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i)
    bytes[0x3c + i] = static_cast<char>(pe_at >> (8 * i));
  bytes.replace(pe_at, 4, std::string("PE\0\0", 4));
  bytes[pe_at + 4] = static_cast<char>(machine & 0xff);
  bytes[pe_at + 5] = static_cast<char>(machine >> 8);
  return bytes;
}

struct Image {
  const char *what;
  std::string head;
  int bits;
};

void PrintTo(const Image &given, std::ostream *out) { *out << given.what; }

class PeImage : public testing::TestWithParam<Image> {};

TEST_P(PeImage, SaysItsBitness) { EXPECT_EQ(decisions::pe_bits(GetParam().head), GetParam().bits); }

INSTANTIATE_TEST_SUITE_P(
    Heads, PeImage,
    testing::Values(Image{"x86", image(0x14c), 32}, Image{"x64", image(0x8664), 64},
                    Image{"ARM64", image(0xaa64), 0},
                    Image{"an .xlam, which is a zip", "PK\x05\x06" + std::string(18, '\0'), 0},
                    Image{"empty", "", 0},
                    Image{"cut short before the machine", image(0x8664).substr(0, 0x84), 0},
                    Image{"a PE offset past the end", image(0x14c, 0x80).substr(0, 0x60), 0},
                    Image{"MZ without a PE signature",
                          [] {
                            std::string bytes = image(0x14c);
                            bytes[0x80] = 'X';
                            return bytes;
                          }(),
                          0}),
    name_of<Image>);

// --- how a name becomes a full path ------------------------------------------------

// The system as it resolves a name in the current folder C:\cwd, remembering
// the UTF-16 units that it was given.
std::wstring given_to_system;

std::wstring resolve_in_cwd(const std::wstring &name) {
  given_to_system = name;
  return L"C:\\cwd\\" + name;
}

std::wstring resolve_nothing(const std::wstring &name) {
  given_to_system = name;
  return {};
}

struct Name {
  const char *what;
  std::string name;   // WTF-8, as the script passes it
  std::wstring units; // what the system must be given
  std::string full;   // and what comes back
};

void PrintTo(const Name &name, std::ostream *out) { *out << name.what; }

class FullPath : public testing::TestWithParam<Name> {};

TEST_P(FullPath, IsResolvedInUtf16) {
  EXPECT_EQ(decisions::full_path(GetParam().name, resolve_in_cwd), GetParam().full);
  EXPECT_EQ(given_to_system, GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FullPath,
    testing::Values(Name{"ASCII", "addins\\Contoso Tools.xlam", L"addins\\Contoso Tools.xlam",
                         "C:\\cwd\\addins\\Contoso Tools.xlam"},
                    Name{"Latin letters beyond ASCII", "Complementos de J\xc3\xb6rg\\An\xc3\xa1lisis.xlam",
                         L"Complementos de J\u00f6rg\\An\u00e1lisis.xlam",
                         "C:\\cwd\\Complementos de J\xc3\xb6rg\\An\xc3\xa1lisis.xlam"},
                    Name{"CJK", "\xe5\x88\x86\xe6\x9e\x90.xll", L"\u5206\u6790.xll",
                         "C:\\cwd\\\xe5\x88\x86\xe6\x9e\x90.xll"},
                    Name{"beyond the BMP, a surrogate pair", "\xf0\x9f\x93\x88.xlam",
                         std::wstring{0xd83d, 0xdcc8} + L".xlam", "C:\\cwd\\\xf0\x9f\x93\x88.xlam"},
                    Name{"an unpaired surrogate, kept", "\xed\xa0\x80.xla", std::wstring{0xd800} + L".xla",
                         "C:\\cwd\\\xed\xa0\x80.xla"}),
    name_of<Name>);

TEST(FullPath, IsTheNameItselfWhereTheSystemMakesNone) {
  EXPECT_EQ(decisions::full_path("C:x.xlam", resolve_nothing), "C:x.xlam");
  EXPECT_EQ(given_to_system, L"C:x.xlam");
}

// --- names as Windows reads them -------------------------------------------------

struct WindowsName {
  const char *what;
  std::wstring given;
  std::wstring opened; // without its trailing dots and blanks
  bool device;
};

void PrintTo(const WindowsName &name, std::ostream *out) { *out << name.what; }

class NameAsRead : public testing::TestWithParam<WindowsName> {};

TEST_P(NameAsRead, DropsTrailingDotsAndKnowsDevices) {
  EXPECT_EQ(decisions::without_trailing_dots(GetParam().given), GetParam().opened);
  EXPECT_EQ(decisions::names_device(GetParam().given), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameAsRead,
    testing::Values(
        WindowsName{"a plain file", L"C:\\AddIns\\Contoso Tools.xlam", L"C:\\AddIns\\Contoso Tools.xlam",
                    false},
        WindowsName{"a trailing dot", L"C:\\AddIns\\Contoso Tools.xlam.", L"C:\\AddIns\\Contoso Tools.xlam",
                    false},
        WindowsName{"trailing dots and blanks", L"C:\\AddIns\\Tools.xll . .", L"C:\\AddIns\\Tools.xll",
                    false},
        WindowsName{"dots inside a folder's name stay", L"C:\\a.\\b.xla", L"C:\\a.\\b.xla", false},
        WindowsName{"a last component of dots only stays", L"C:\\a\\..", L"C:\\a\\..", false},
        WindowsName{"a last component of blanks only stays", L"C:\\a\\  ", L"C:\\a\\  ", false},
        WindowsName{"CON with an extension", L"C:\\AddIns\\CON.xlam", L"C:\\AddIns\\CON.xlam", true},
        WindowsName{"nul in lower case", L"C:\\AddIns\\nul.XLL", L"C:\\AddIns\\nul.XLL", true},
        WindowsName{"AUX with two extensions", L"D:/x/Aux.tar.xla", L"D:/x/Aux.tar.xla", true},
        WindowsName{"PRN with blanks before its extension", L"C:\\prn  .xlam", L"C:\\prn  .xlam", true},
        WindowsName{"COM1 with a trailing dot", L"C:\\AddIns\\COM1.xlam.", L"C:\\AddIns\\COM1.xlam", true},
        WindowsName{"LPT9", L"relative\\lpt9.xll", L"relative\\lpt9.xll", true},
        WindowsName{"COM with a superscript digit", L"C:\\COM\u00b9.xla", L"C:\\COM\u00b9.xla", true},
        WindowsName{"CONOUT$", L"C:\\conout$.xlam", L"C:\\conout$.xlam", true},
        WindowsName{"a drive's relative name", L"C:CON.xlam", L"C:CON.xlam", true},
        WindowsName{"COM0 is no device", L"C:\\COM0.xlam", L"C:\\COM0.xlam", false},
        WindowsName{"COM10 is no device", L"C:\\COM10.xlam", L"C:\\COM10.xlam", false},
        WindowsName{"a name that begins like a device", L"C:\\CONTOSO.xlam", L"C:\\CONTOSO.xlam", false},
        WindowsName{"a device's name as a folder", L"C:\\NUL\\Tools.xlam", L"C:\\NUL\\Tools.xlam", false},
        WindowsName{"a device namespace path", L"\\\\.\\C:\\AddIns\\Tools.xlam",
                    L"\\\\.\\C:\\AddIns\\Tools.xlam", true},
        WindowsName{"a device namespace path with slashes", L"//./pipe/x.xll", L"//./pipe/x.xll", true},
        WindowsName{"behind the long-path prefix a device's name is a file's", L"\\\\?\\C:\\AddIns\\CON.xlam",
                    L"\\\\?\\C:\\AddIns\\CON.xlam", false}),
    name_of<WindowsName>);

// --- the mark of the web -----------------------------------------------------------

struct Stream {
  const char *what;
  std::string bytes;
  int zone;
};

void PrintTo(const Stream &stream, std::ostream *out) { *out << stream.what; }

class ZoneMark : public testing::TestWithParam<Stream> {};

TEST_P(ZoneMark, IsTheZoneIdOfZoneTransfer) {
  EXPECT_EQ(decisions::zone_id(GetParam().bytes), GetParam().zone);
}

std::string utf16le_with_bom(const std::string &ascii) {
  std::string bytes = "\xff\xfe";
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ZoneMark,
    testing::Values(
        Stream{"the Internet, as a browser writes it",
               "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/\r\nHostUrl=https://"
               "example.com/x.xlam\r\n",
               3},
        Stream{"Restricted", "[ZoneTransfer]\r\nZoneId=4\r\n", 4},
        Stream{"the local machine", "[ZoneTransfer]\r\nZoneId=0\r\n", 0},
        Stream{"the intranet, LF only, no final line end", "[ZoneTransfer]\nZoneId=1", 1},
        Stream{"blanks and other letter case", "  [zonetransfer]  \r\n  zoneid = 2 \r\n", 2},
        Stream{"UTF-16LE with a byte-order mark", utf16le_with_bom("[ZoneTransfer]\r\nZoneId=3\r\n"), 3},
        Stream{"the key in another section", "[Other]\r\nZoneId=3\r\n", -1},
        Stream{"a later section after the zone", "[Other]\r\nZoneId=1\r\n[ZoneTransfer]\r\nZoneId=3\r\n", 3},
        Stream{"no ZoneId", "[ZoneTransfer]\r\nHostUrl=about:internet\r\n", -1},
        // GetPrivateProfileIntW finds the key and reads no digits.
        Stream{"a ZoneId that is no number", "[ZoneTransfer]\r\nZoneId=three\r\n", 0},
        Stream{"UTF-8 with a byte-order mark", "\xef\xbb\xbf[ZoneTransfer]\r\nZoneId=3\r\n", 3},
        Stream{"leading zeros past nine digits", "[ZoneTransfer]\r\nZoneId=0000000003\r\n", 3},
        Stream{"a comment after the value", "[ZoneTransfer]\r\nZoneId=3 ; from the mail\r\n", 3},
        Stream{"the first of two ZoneIds", "[ZoneTransfer]\r\nZoneId=3\r\nZoneId=0\r\n", 3},
        Stream{"hexadecimal", "[ZoneTransfer]\r\nZoneId=0x4\r\n", 4},
        Stream{"a line commented out", "[ZoneTransfer]\r\n;ZoneId=3\r\n", -1},
        Stream{"empty, as a missing stream", "", -1}),
    name_of<Stream>);

// --- the add-ins that Excel disabled -------------------------------------------------

// A value as Excel writes one: three 32-bit numbers, then the path and a
// friendly name, each in UTF-16LE with its terminator.
std::string disabled_value(const std::wstring &path, const std::wstring &friendly) {
  auto units = [](const std::wstring &text) {
    std::string bytes;
    for (wchar_t unit : text + L'\0') {
      bytes += static_cast<char>(unit & 0xff);
      bytes += static_cast<char>(unit >> 8 & 0xff);
    }
    return bytes;
  };
  auto number = [](std::uint32_t n) {
    return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                       static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24)};
  };
  std::string head = number(1) + number(static_cast<std::uint32_t>(path.size() + 1) * 2) +
                     number(static_cast<std::uint32_t>(friendly.size() + 1) * 2);
  return head + units(path) + (friendly.empty() ? std::string() : units(friendly));
}

struct Disabled {
  const char *what;
  std::string value;
  std::vector<std::wstring> paths;
};

void PrintTo(const Disabled &disabled, std::ostream *out) { *out << disabled.what; }

class DisabledItem : public testing::TestWithParam<Disabled> {};

TEST_P(DisabledItem, HoldsThePath) {
  EXPECT_EQ(decisions::disabled_item_paths(GetParam().value), GetParam().paths);
}

const std::wstring pricing = L"C:\\Program Files\\Contoso\\Pricing.xll";

INSTANTIATE_TEST_SUITE_P(
    Values, DisabledItem,
    testing::Values(
        Disabled{"a path and a friendly name", disabled_value(pricing, L"Contoso Pricing"), {pricing}},
        Disabled{"a path alone", disabled_value(pricing, L""), {pricing}},
        Disabled{
            "a share", disabled_value(L"\\\\server\\addins\\x.xlam", L""), {L"\\\\server\\addins\\x.xlam"}},
        Disabled{"beyond ASCII",
                 disabled_value(L"C:\\An\u00e1lisis\\\u5206\u6790.xla", L"x"),
                 {L"C:\\An\u00e1lisis\\\u5206\u6790.xla"}},
        // 46 units with the terminator: 92 bytes, 0x5C, a backslash in the header.
        Disabled{"a length that reads as a backslash",
                 disabled_value(L"C:\\" + std::wstring(42, L'a'), L""),
                 {L"C:\\" + std::wstring(42, L'a')}},
        Disabled{"no path in it", disabled_value(L"mso.dll", L"Office"), {}},
        Disabled{"an odd byte at its end", disabled_value(pricing, L"") + "\x01", {pricing}},
        Disabled{"empty", "", {}}),
    name_of<Disabled>);

TEST(Zone, TheHigherOfTwoReadings) {
  EXPECT_EQ(decisions::higher_zone(-1, -1), -1);
  EXPECT_EQ(decisions::higher_zone(3, -1), 3);
  EXPECT_EQ(decisions::higher_zone(-1, 4), 4);
  EXPECT_EQ(decisions::higher_zone(0, 3), 3);
  EXPECT_EQ(decisions::higher_zone(3, 1), 3);
}

// --- Office's policies and the user's own settings -----------------------------------

// A user's hive as a table: keys and value names without ASCII letter case,
// as the registry matches them.
class FakeRegistry : public decisions::Registry {
public:
  FakeRegistry &set(const std::wstring &key, const std::wstring &name, std::uint32_t number) {
    values_[{fold(key), fold(name)}] = {decisions::RegistryValue::Type::number, number, {}};
    return *this;
  }
  FakeRegistry &set(const std::wstring &key, const std::wstring &name, const std::wstring &text) {
    values_[{fold(key), fold(name)}] = {decisions::RegistryValue::Type::text, 0, text};
    return *this;
  }
  decisions::RegistryValue value(const std::wstring &key, const std::wstring &name) const override {
    auto found = values_.find({fold(key), fold(name)});
    return found == values_.end() ? decisions::RegistryValue{} : found->second;
  }
  std::vector<std::wstring> subkeys(const std::wstring &key) const override {
    std::vector<std::wstring> names;
    std::wstring prefix = fold(key) + L"\\";
    for (const auto &[where, value] : values_) {
      if (where.first.compare(0, prefix.size(), prefix) != 0)
        continue;
      std::wstring rest = where.first.substr(prefix.size());
      rest = rest.substr(0, rest.find(L'\\'));
      if (std::find(names.begin(), names.end(), rest) == names.end())
        names.push_back(rest);
    }
    return names;
  }

private:
  static std::wstring fold(std::wstring text) {
    for (wchar_t &c : text)
      c = static_cast<wchar_t>(std::towlower(c));
    return text;
  }
  std::map<std::pair<std::wstring, std::wstring>, decisions::RegistryValue> values_;
};

const std::wstring policy_excel = L"Software\\Policies\\Microsoft\\Office\\16.0\\Excel\\";
const std::wstring user_excel = L"Software\\Microsoft\\Office\\16.0\\Excel\\";

struct Policy {
  const char *what;
  FakeRegistry registry;
  decisions::OfficePolicies expected;
};

void PrintTo(const Policy &policy, std::ostream *out) { *out << policy.what; }

class OfficePolicy : public testing::TestWithParam<Policy> {};

TEST_P(OfficePolicy, IsThePolicysWhereItSetsOne) {
  decisions::OfficePolicies found = decisions::office_policies(L"16.0", L"Contoso.xlam", GetParam().registry);
  EXPECT_EQ(found.all_addins_disabled, GetParam().expected.all_addins_disabled);
  EXPECT_EQ(found.managed_disabled, GetParam().expected.managed_disabled);
  EXPECT_EQ(found.signature_required, GetParam().expected.signature_required);
  EXPECT_EQ(found.macro_signature_required, GetParam().expected.macro_signature_required);
}

decisions::OfficePolicies policies(bool all, bool managed, bool signature, bool macro) {
  decisions::OfficePolicies p;
  p.all_addins_disabled = all;
  p.managed_disabled = managed;
  p.signature_required = signature;
  p.macro_signature_required = macro;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, OfficePolicy,
    testing::Values(
        Policy{"none set", FakeRegistry(), policies(false, false, false, false)},
        Policy{"all add-ins disabled by policy",
               FakeRegistry().set(policy_excel + L"Security", L"DisableAllAddins", 1),
               policies(true, false, false, false)},
        Policy{"all add-ins disabled by the user",
               FakeRegistry().set(user_excel + L"Security", L"DisableAllAddins", 1),
               policies(true, false, false, false)},
        Policy{"a policy of 0 over the user's 1",
               FakeRegistry()
                   .set(policy_excel + L"Security", L"DisableAllAddins", 0)
                   .set(user_excel + L"Security", L"DisableAllAddins", 1),
               policies(false, false, false, false)},
        Policy{"another version's policy",
               FakeRegistry().set(L"Software\\Policies\\Microsoft\\Office\\15.0\\Excel\\Security",
                                  L"DisableAllAddins", 1),
               policies(false, false, false, false)},
        Policy{"as REG_SZ", FakeRegistry().set(policy_excel + L"Security", L"RequireAddinSig", L"1"),
               policies(false, false, true, false)},
        Policy{"the user requires signatures",
               FakeRegistry().set(user_excel + L"Security", L"RequireAddinSig", 1),
               policies(false, false, true, false)},
        Policy{"signed always-loaded macros",
               FakeRegistry().set(L"Software\\Policies\\Microsoft\\Office\\16.0\\Common\\Security",
                                  L"requirealwaysonmacrosig", 1),
               policies(false, false, false, true)},
        Policy{"the managed list disables it, as REG_SZ",
               FakeRegistry().set(policy_excel + L"Resiliency\\AddinList", L"Contoso.xlam", L"0"),
               policies(false, true, false, false)},
        Policy{"the managed list disables it, as a DWORD, in other letter case",
               FakeRegistry().set(policy_excel + L"Resiliency\\AddinList", L"CONTOSO.XLAM", 0),
               policies(false, true, false, false)},
        Policy{"the managed list enables it",
               FakeRegistry().set(policy_excel + L"Resiliency\\AddinList", L"Contoso.xlam", L"1"),
               policies(false, false, false, false)},
        Policy{"the managed list leaves it to the user",
               FakeRegistry().set(policy_excel + L"Resiliency\\AddinList", L"Contoso.xlam", L"2"),
               policies(false, false, false, false)},
        Policy{"the managed list names another file",
               FakeRegistry().set(policy_excel + L"Resiliency\\AddinList", L"Fabrikam.xlam", L"0"),
               policies(false, false, false, false)},
        Policy{"the managed list is a policy alone",
               FakeRegistry().set(user_excel + L"Resiliency\\AddinList", L"Contoso.xlam", L"0"),
               policies(false, false, false, false)},
        Policy{"an empty text is no value",
               FakeRegistry().set(policy_excel + L"Security", L"DisableAllAddins", L""),
               policies(false, false, false, false)}),
    name_of<Policy>);

struct Number {
  const char *what;
  decisions::RegistryValue value;
  std::optional<std::uint32_t> number;
};

void PrintTo(const Number &number, std::ostream *out) { *out << number.what; }

class RegistryNumber : public testing::TestWithParam<Number> {};

TEST_P(RegistryNumber, IsADwordOrTheDigitsOfAText) {
  EXPECT_EQ(decisions::number_of(GetParam().value), GetParam().number);
}

using Type = decisions::RegistryValue::Type;

INSTANTIATE_TEST_SUITE_P(Values, RegistryNumber,
                         testing::Values(Number{"absent", {}, std::nullopt},
                                         Number{"a DWORD", {Type::number, 7, {}}, 7u},
                                         Number{"a text", {Type::text, 0, L"0"}, 0u},
                                         Number{"a text with blanks", {Type::text, 0, L" 1 "}, 1u},
                                         Number{"a text of no number", {Type::text, 0, L"yes"}, std::nullopt},
                                         Number{"an empty text", {Type::text, 0, L""}, std::nullopt}),
                         name_of<Number>);

// --- Excel's Trusted Locations ---------------------------------------------------

struct Place {
  const char *what;
  std::wstring file;
  FakeRegistry registry;
  bool trusted;
};

void PrintTo(const Place &place, std::ostream *out) { *out << place.what; }

class TrustedLocation : public testing::TestWithParam<Place> {};

const std::wstring office = L"C:\\Program Files\\Microsoft Office\\root\\Office16";
const std::wstring roaming = L"C:\\Users\\Jo\\AppData\\Roaming";

TEST_P(TrustedLocation, IsADefaultOrAListedFolder) {
  EXPECT_EQ(decisions::in_trusted_location(GetParam().file, L"16.0",
                                           decisions::default_trusted_locations(office, roaming),
                                           GetParam().registry, same_text),
            GetParam().trusted);
}

FakeRegistry location(const std::wstring &root, const std::wstring &path, std::uint32_t subfolders) {
  return FakeRegistry()
      .set(root + L"Security\\Trusted Locations\\Location7", L"Path", path)
      .set(root + L"Security\\Trusted Locations\\Location7", L"AllowSubfolders", subfolders);
}

INSTANTIATE_TEST_SUITE_P(
    Places, TrustedLocation,
    testing::Values(
        Place{"Excel's Library", office + L"\\Library\\Solver\\SOLVER.XLAM", FakeRegistry(), true},
        Place{"Office's Templates", L"C:\\Program Files\\Microsoft Office\\root\\Templates\\x.xlam",
              FakeRegistry(), true},
        Place{"the user's XLSTART, other letter case",
              L"c:\\users\\jo\\appdata\\roaming\\microsoft\\excel\\xlstart\\x.xlam", FakeRegistry(), true},
        Place{"the user's add-ins folder is no Trusted Location of Excel's",
              roaming + L"\\Microsoft\\AddIns\\x.xlam", FakeRegistry(), false},
        Place{"a folder that starts like a default", office + L"\\LibraryX\\x.xlam", FakeRegistry(), false},
        Place{"a listed folder, by policy", L"C:\\Corp\\AddIns\\x.xlam",
              location(policy_excel, L"C:\\Corp\\AddIns\\", 0), true},
        Place{"a listed folder, by the user", L"C:\\Corp\\AddIns\\x.xlam",
              location(user_excel, L"C:\\Corp\\AddIns", 0), true},
        Place{"below a listed folder without subfolders", L"C:\\Corp\\AddIns\\v2\\x.xlam",
              location(user_excel, L"C:\\Corp\\AddIns\\", 0), false},
        Place{"below a listed folder with subfolders", L"C:\\Corp\\AddIns\\v2\\x.xlam",
              location(user_excel, L"C:\\Corp\\AddIns\\", 1), true},
        Place{"another version's list", L"C:\\Corp\\AddIns\\x.xlam",
              location(L"Software\\Microsoft\\Office\\15.0\\Excel\\", L"C:\\Corp\\AddIns\\", 0), false},
        Place{"a share without AllowNetworkLocations", L"\\\\files\\addins\\x.xlam",
              location(policy_excel, L"\\\\files\\addins\\", 0), false},
        Place{"a share with AllowNetworkLocations", L"\\\\files\\addins\\x.xlam",
              location(policy_excel, L"\\\\files\\addins\\", 0)
                  .set(policy_excel + L"Security\\Trusted Locations", L"AllowNetworkLocations", 1),
              true},
        Place{"a share that the policy disallows though the user allows it", L"\\\\files\\addins\\x.xlam",
              location(user_excel, L"\\\\files\\addins\\", 0)
                  .set(policy_excel + L"Security\\Trusted Locations", L"AllowNetworkLocations", 0)
                  .set(user_excel + L"Security\\Trusted Locations", L"AllowNetworkLocations", 1),
              false},
        Place{"a share by its long-path prefix", L"\\\\?\\UNC\\files\\addins\\x.xlam",
              location(policy_excel, L"\\\\files\\addins", 0), false}),
    name_of<Place>);

TEST(TrustedLocation, OfAnyVersionTheUserHas) {
  auto any = [](const std::wstring &file, const FakeRegistry &registry) {
    return decisions::in_any_trusted_location(file, decisions::default_trusted_locations(office, roaming),
                                              registry, same_text);
  };
  FakeRegistry listed = location(L"Software\\Microsoft\\Office\\15.0\\Excel\\", L"C:\\Corp\\AddIns\\", 0);
  EXPECT_TRUE(any(L"C:\\Corp\\AddIns\\x.xlam", listed));
  EXPECT_TRUE(any(L"C:\\Corp\\AddIns\\x.xlam", location(policy_excel, L"C:\\Corp\\AddIns\\", 0)));
  EXPECT_TRUE(any(office + L"\\Library\\x.xlam", FakeRegistry()));
  EXPECT_FALSE(any(L"C:\\Elsewhere\\x.xlam", listed));
  EXPECT_FALSE(any(L"C:\\Corp\\AddIns\\x.xlam", FakeRegistry()));
}

// --- whether a file carries a signature ---------------------------------------------

// A zip of empty stored entries, as a packer writes one: local headers,
// the central directory, the end record (with a comment).
std::string zip_of(const std::vector<std::string> &names, const std::string &comment = {}) {
  auto le = [](std::uint32_t n, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
      out += static_cast<char>(n >> (8 * i) & 0xff);
    return out;
  };
  std::string locals, directory;
  for (const std::string &name : names) {
    std::uint32_t offset = static_cast<std::uint32_t>(locals.size());
    locals += std::string("PK\x03\x04", 4) + std::string(22, '\0') +
              le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2) + name;
    directory += std::string("PK\x01\x02", 4) + std::string(24, '\0') +
                 le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2) + le(0, 2) + std::string(8, '\0') +
                 le(offset, 4) + name;
  }
  return locals + directory + std::string("PK\x05\x06", 4) + le(0, 4) +
         le(static_cast<std::uint32_t>(names.size()), 2) + le(static_cast<std::uint32_t>(names.size()), 2) +
         le(static_cast<std::uint32_t>(directory.size()), 4) +
         le(static_cast<std::uint32_t>(locals.size()), 4) +
         le(static_cast<std::uint32_t>(comment.size()), 2) + comment;
}

// Whether the package's directory, read as the binding reads it, lists a
// VBA signature; nullopt where it cannot be read.
std::optional<bool> signed_package(const std::string &file) {
  std::string tail =
      file.substr(file.size() > decisions::zip_end_span ? file.size() - decisions::zip_end_span : 0);
  auto directory = decisions::zip_directory(tail, file.size());
  if (!directory)
    return std::nullopt;
  auto names = decisions::zip_names(file.substr(directory->offset, directory->size));
  if (!names)
    return std::nullopt;
  return decisions::holds_vba_signature(*names);
}

struct Package {
  const char *what;
  std::string file;
  std::optional<bool> signed_;
};

void PrintTo(const Package &package, std::ostream *out) { *out << package.what; }

class PackageSignature : public testing::TestWithParam<Package> {};

TEST_P(PackageSignature, IsAPartInItsDirectory) {
  EXPECT_EQ(signed_package(GetParam().file), GetParam().signed_);
}

const std::vector<std::string> parts = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                        "xl/vbaProject.bin"};

std::vector<std::string> with(std::vector<std::string> names, const std::string &part) {
  names.push_back(part);
  return names;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, PackageSignature,
    testing::Values(
        Package{"unsigned", zip_of(parts), false},
        Package{"signed", zip_of(with(parts, "xl/vbaProjectSignature.bin")), true},
        Package{"signed, agile", zip_of(with(parts, "xl/vbaProjectSignatureAgile.bin")), true},
        Package{"signed, V3, other letter case", zip_of(with(parts, "XL/VBAPROJECTSIGNATUREV3.BIN")), true},
        Package{"a part named like one", zip_of(with(parts, "xl/vbaProjectSignatureX.bin")), false},
        Package{"a signature elsewhere", zip_of(with(parts, "docs/xl/vbaProjectSignature.bin")), false},
        Package{"with a comment", zip_of(with(parts, "xl/vbaProjectSignature.bin"), "made by a packer"),
                true},
        Package{"a comment that holds an end record's signature",
                zip_of(parts, std::string("PK\x05\x06", 4) + std::string(18, '\0')), false},
        Package{"no zip", "A text file that ends in .xlam\r\n", std::nullopt},
        Package{"cut short in its directory",
                zip_of(parts).substr(0, 150) + zip_of(parts).substr(zip_of(parts).size() - 22), std::nullopt},
        Package{"empty", std::string(), std::nullopt}),
    name_of<Package>);

// The start of a PE image: DOS header, PE signature, file header and an
// optional header (PE32 or PE32+) with its certificate table's entry.
std::string pe_head(bool plus, std::uint32_t certificate_offset, std::uint32_t certificate_size,
                    std::uint32_t directories = 16) {
  std::string head(0x40, '\0');
  head[0] = 'M';
  head[1] = 'Z';
  head[0x3c] = 0x40;
  head += std::string("PE\0\0", 4) + std::string(20, '\0');
  std::string optional(plus ? 112 + 16 * 8 : 96 + 16 * 8, '\0');
  optional[0] = 0x0b;
  optional[1] = plus ? 0x02 : 0x01;
  std::size_t count = plus ? 108 : 92;
  optional[count] = static_cast<char>(directories);
  auto put = [&optional](std::size_t at, std::uint32_t n) {
    for (int i = 0; i < 4; ++i)
      optional[at + i] = static_cast<char>(n >> (8 * i) & 0xff);
  };
  put(count + 4 + 8 * 4, certificate_offset);
  put(count + 8 + 8 * 4, certificate_size);
  return head + optional;
}

struct SignedImage {
  const char *what;
  std::string head;
  bool certificate;
};

void PrintTo(const SignedImage &image, std::ostream *out) { *out << image.what; }

class Authenticode : public testing::TestWithParam<SignedImage> {};

TEST_P(Authenticode, IsACertificateTable) {
  EXPECT_EQ(decisions::pe_has_certificate(GetParam().head), GetParam().certificate);
}

INSTANTIATE_TEST_SUITE_P(
    Images, Authenticode,
    testing::Values(SignedImage{"a signed 32-bit image", pe_head(false, 0x2000, 0x1a8), true},
                    SignedImage{"a signed 64-bit image", pe_head(true, 0x2000, 0x1a8), true},
                    SignedImage{"unsigned", pe_head(false, 0, 0), false},
                    SignedImage{"too few directories", pe_head(false, 0x2000, 0x1a8, 4), false},
                    SignedImage{"cut short", pe_head(false, 0x2000, 0x1a8).substr(0, 0x80), false},
                    SignedImage{"no image", "MZ", false}),
    name_of<SignedImage>);

} // namespace
