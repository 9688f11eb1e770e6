/*
 * Turns a JSON description into a World and acts out an Excel upon it: its add-ins, workbook
 * count, busy spells and injected faults. Parsing starts from the default world, lays the given
 * keys over it and throws at the first mistake, which parse_world turns into an error text.
 * Excel's operations mostly write a journal line first, then ask fault() what is to go wrong, and
 * change the state where the fault lets the operation through. The caller gets the fault back by
 * reference and has to act on it, since nothing here sleeps, freezes or dies. Add-ins are known by
 * their index in the world's list, which here grows only at its end.
 */
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "letter_case.h"
#include "pe_image.h"
#include "wtf8.h"

namespace world {

namespace {

using json = nlohmann::json;

// These names serve twice: as the keys of "faults" in the JSON and as the members that get() looks
// up. A member without an entry can still be read, but no fault can be injected at it. Adding a
// workbook has a name of its own because plain "Add" is the add-ins'.
const std::map<std::string, Op> op_names = {
    {"GetObject", Op::GetObject},
    {"CreateObject", Op::CreateObject},
    {"Application", Op::Application},
    {"AddIns", Op::AddIns},
    {"Item", Op::Item},
    {"Installed", Op::Installed},
    {"Quit", Op::Quit},
    {"Add", Op::Add},
    {"Hwnd", Op::Hwnd},
    {"TypeInfo", Op::TypeInfo},
    {"Release", Op::Release},
    {"Workbooks.Add", Op::AddWorkbook},
};

// Handed out by reference wherever no fault applies, so it has to outlive the calls that return
// it.
const Fault no_fault;

// A delayed operation is carried out all the same, once its delay is over.
bool carried_out(const Fault &injected) {
  return injected.kind == Fault::Kind::none || injected.kind == Fault::Kind::delay;
}
// The answer of put_installed to a file that this process cannot load; it comes from no "faults"
// entry.
const Fault blocked{Fault::Kind::freeze};

// Throws std::runtime_error with a message that says where the problem is;
// nlohmann's own exceptions say what JSON itself found wrong.
void expect_keys(const json &object, const char *where, std::initializer_list<const char *> keys) {
  // Asked before the keys are walked, so that a list or a plain value gets this message rather
  // than one about its contents.
  if (!object.is_object())
    throw std::runtime_error(std::string(where) + " must be an object");
  for (const auto &item : object.items()) {
    bool known = false;
    for (const char *key : keys)
      known = known || item.key() == key;
    // An unknown key is refused rather than passed over, so a misspelt setting cannot silently
    // leave its default in force.
    if (!known)
      throw std::runtime_error(std::string("unknown key \"") + item.key() + "\" in " + where);
  }
}

// An error's code, as "0x800A0009" or a number: a failure code, its top bit set.
unsigned long parse_code(const json &given, const std::string &where) {
  // Wider than the 32 bits a code may have, so that too large a value is seen below instead of
  // being cut to one that fits.
  unsigned long long code = 0;
  if (given.is_string()) {
    const std::string text = given.get<std::string>();
    size_t used = 0;
    // A text is read as hex with or without its 0x, while a JSON number is taken as it stands:
    // "0x800A0009" and 2148139017 are the same code. Text that is no number, or too large for the
    // type, makes stoull throw a logic_error, which ends in the same message as trailing
    // characters do.
    try {
      code = std::stoull(text, &used, 16);
    } catch (const std::logic_error &) {
      used = 0;
    }
    if (used == 0 || used != text.size())
      throw std::runtime_error(where + ": \"code\" is not a hex number");
  } else {
    code = given.get<unsigned long long>();
  }
  // A negative JSON number fails here too: -1 becomes 0xFFFFFFFFFFFFFFFF as it is converted, which
  // is above the 32-bit limit.
  if (code > 0xFFFFFFFFull || (code & 0x80000000ull) == 0)
    throw std::runtime_error(where + ": \"code\" is no failure's code");
  return static_cast<unsigned long>(code);
}

// Reads one fault, the modifiers first and then the one key that says what happens. The checks
// build on each other: expect_keys has ruled out foreign keys before the size is counted, and the
// count has ruled out a second kind before the branches pick one.
Fault parse_fault(const std::string &op, const json &given) {
  std::string where = "fault " + op;
  expect_keys(given, where.c_str(), {"error", "code", "nothing", "die", "freeze", "delay", "call", "after"});
  Fault fault;
  // Left out, it is 0, which Excel::fault() takes as a fault at each call.
  fault.call = given.value("call", 0);
  if (fault.call < 0)
    throw std::runtime_error(where + ": \"call\" counts from 1");
  if (given.contains("code") && !given.contains("error"))
    throw std::runtime_error(where + ": \"code\" is an \"error\"'s");
  // An error answered only after a while, as an add-in that loads slowly and
  // then fails (a call on an object only).
  if (given.contains("after")) {
    if (!given.contains("error") || op == "GetObject" || op == "CreateObject" || op == "TypeInfo" ||
        op == "Release")
      throw std::runtime_error(where + ": \"after\" is for an error of a call on an object");
    fault.seconds = given.at("after").get<double>();
    if (fault.seconds < 0)
      throw std::runtime_error(where + ": \"after\" takes no negative value");
  }
  // The modifiers present are counted in, and exactly one key must remain, which can only be a
  // kind. {"error", "code", "after"} has 3 keys and 1 + 0 + 1 + 1 = 3 passes; {"error", "die"} has
  // 2 against 1, and {"call"} alone has 1 against 2, so both are refused.
  if (given.size() != 1u + given.contains("call") + given.contains("code") + given.contains("after"))
    throw std::runtime_error(
        where + " must have exactly one of \"error\", \"nothing\", \"die\", \"freeze\", \"delay\"");
  if (given.contains("error")) {
    fault.kind = Fault::Kind::error;
    fault.message = given.at("error").get<std::string>();
    if (given.contains("code"))
      fault.code = parse_code(given.at("code"), where);
    return fault;
  }
  if (given.contains("delay")) {
    // The calls that are no object's answer a fault themselves, without a delay.
    if (op == "GetObject" || op == "CreateObject" || op == "TypeInfo" || op == "Release")
      throw std::runtime_error(where + ": \"delay\" is for a call on an object");
    fault.kind = Fault::Kind::delay;
    fault.seconds = given.at("delay").get<double>();
    if (fault.seconds < 0)
      throw std::runtime_error(where + ": \"delay\" takes no negative value");
    return fault;
  }
  static const std::pair<const char *, Fault::Kind> flags[] = {
      {"nothing", Fault::Kind::nothing}, {"die", Fault::Kind::die}, {"freeze", Fault::Kind::freeze}};
  // One of the three is present by now, as the count above left one kind and the branches for
  // error and delay have returned.
  for (const auto &[flag, kind] : flags) {
    if (!given.contains(flag))
      continue;
    if (!given.at(flag).get<bool>())
      throw std::runtime_error(where + ": \"" + flag + "\" can only be true");
    fault.kind = kind;
  }
  return fault;
}

// The two limits are independent: Excel::busy() turns a call away while either still holds.
Busy parse_busy(const json &given) {
  expect_keys(given, "\"busy\"", {"calls", "seconds", "filter"});
  Busy busy;
  busy.calls = given.value("calls", 0);
  busy.seconds = given.value("seconds", 0.0);
  busy.filter = given.value("filter", false);
  if (busy.calls < 0 || busy.seconds < 0)
    throw std::runtime_error("\"busy\" takes no negative values");
  return busy;
}

// A title that JSON cannot carry (bytes that are no UTF-8) is given in hex.
std::string parse_hex(const std::string &hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    throw std::runtime_error("\"title_hex\" holds a non-hex digit");
  };
  // Checked before the loop, which reads the digits in pairs and would reach past the last one of
  // an odd count.
  if (hex.size() % 2 != 0)
    throw std::runtime_error("\"title_hex\" needs an even number of digits");
  std::string out;
  // Each pair makes one byte, the high digit first: "e9" gives 14 * 16 + 9 = 233, the byte 0xE9.
  for (size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

std::vector<AddIn> parse_addins(const json &list) {
  std::vector<AddIn> addins;
  for (const json &entry : list) {
    expect_keys(entry, "an add-in", {"title", "title_hex", "installed", "file", "full_name", "short_name"});
    // Equal answers mean both keys or neither, and each of these is refused.
    if (entry.contains("title") == entry.contains("title_hex"))
      throw std::runtime_error("an add-in needs one of \"title\", \"title_hex\"");
    AddIn addin;
    addin.title = entry.contains("title") ? entry.at("title").get<std::string>()
                                          : parse_hex(entry.at("title_hex").get<std::string>());
    addin.installed = entry.value("installed", false);
    addin.file = entry.value("file", "");
    addin.spelling = entry.value("full_name", "");
    addin.short_name = entry.value("short_name", false);
    // Both describe how a file's name is written, so they mean nothing for an add-in known by its
    // title alone.
    if ((!addin.spelling.empty() || addin.short_name) && addin.file.empty())
      throw std::runtime_error(
          "an add-in's \"full_name\" or \"short_name\" spells its \"file\", which it needs");
    addins.push_back(addin);
  }
  return addins;
}

std::map<Op, Fault> parse_faults(const json &faults) {
  if (!faults.is_object())
    throw std::runtime_error("\"faults\" must be an object");
  std::map<Op, Fault> parsed;
  for (const auto &item : faults.items()) {
    // Looked up before the fault itself is read, so an unknown operation is reported as such,
    // whatever its value holds.
    auto op = op_names.find(item.key());
    if (op == op_names.end())
      throw std::runtime_error("no operation \"" + item.key() + "\" to inject a fault at");
    parsed[op->second] = parse_fault(item.key(), item.value());
  }
  return parsed;
}

// {"Software\\Policies\\...\\Security": {"DisableAllAddins": 1, "x": "text"}}:
// a number is a REG_DWORD, a text a REG_SZ.
std::map<std::string, std::map<std::string, decisions::RegistryValue>> parse_registry(const json &given) {
  if (!given.is_object())
    throw std::runtime_error("\"registry\" must be an object of keys");
  std::map<std::string, std::map<std::string, decisions::RegistryValue>> keys;
  for (const auto &key : given.items()) {
    if (!key.value().is_object())
      throw std::runtime_error("\"registry\": key " + key.key() + " must be an object of values");
    for (const auto &value : key.value().items()) {
      decisions::RegistryValue read;
      // The JSON parser stores a whole number without a sign as unsigned, so 1 passes, while -1
      // and 1.5 fall through to the error below.
      if (value.value().is_number_unsigned()) {
        read.type = decisions::RegistryValue::Type::number;
        read.number = value.value().get<std::uint32_t>();
      } else if (value.value().is_string()) {
        read.type = decisions::RegistryValue::Type::text;
        read.text = text::from_wtf8(value.value().get<std::string>());
      } else {
        throw std::runtime_error("\"registry\": " + value.key() +
                                 " is a DWORD (a number) or a REG_SZ (a text)");
      }
      // The key comes into being with its first value, so a key given as an empty object leaves no
      // trace in the result.
      keys[key.key()][value.key()] = read;
    }
  }
  return keys;
}

OtherExcel parse_other(const json &entry) {
  expect_keys(entry, "another Excel", {"addins", "workbooks", "hidden", "image", "faults", "opens_at_start"});
  OtherExcel other;
  if (entry.contains("addins")) {
    // Remembers that a list was given at all: an empty one means no add-ins, while a missing one
    // lets other_world keep the first Excel's.
    other.own_addins = true;
    other.addins = parse_addins(entry.at("addins"));
  }
  if (entry.contains("workbooks"))
    other.workbooks = entry.at("workbooks").get<std::vector<std::string>>();
  other.hidden = entry.value("hidden", false);
  other.opens_at_start = entry.value("opens_at_start", false);
  other.image = entry.value("image", "");
  if (entry.contains("faults"))
    other.faults = parse_faults(entry.at("faults"));
  return other;
}

std::vector<TableEntry> parse_table_entries(const json &entries) {
  if (!entries.is_array())
    throw std::runtime_error("\"table_entries\" must be a list");
  static const std::map<std::string, TableEntry::Kind> kinds = {{"stale", TableEntry::Kind::stale},
                                                                {"foreign", TableEntry::Kind::foreign},
                                                                {"busy", TableEntry::Kind::busy},
                                                                {"frozen", TableEntry::Kind::frozen}};
  std::vector<TableEntry> parsed;
  for (const json &entry : entries) {
    expect_keys(entry, "a table entry", {"name", "kind", "last"});
    // A missing "kind" finds nothing in the table either and so gets the same message as a wrong
    // one.
    auto kind = kinds.find(entry.value("kind", ""));
    if (kind == kinds.end())
      throw std::runtime_error("a table entry's \"kind\" is stale, foreign, busy or frozen");
    parsed.push_back({entry.value("name", ""), kind->second, entry.value("last", false)});
  }
  return parsed;
}

// Every key read below has to be in this list as well, or expect_keys refuses the document before
// it is reached.
World parse(const json &doc) {
  expect_keys(doc, "the world",
              {"registered",
               "running",
               "type_info",
               "type_library",
               "addins",
               "faults",
               "busy",
               "addins_folder",
               "user_addins_folder",
               "add_needs_workbook",
               "close_delay",
               "abandoned_after",
               "account_sid",
               "late_registration",
               "reopened_after",
               "foreign_xll_blocks",
               "count_calls",
               "holds_files",
               "version",
               "disabled_items",
               "zone_identifiers",
               "open_workbooks",
               "unknown_bits",
               "workbooks",
               "others",
               "table_entries",
               "local_server",
               "image",
               "location_zones",
               "unopenable",
               "registry"});
  // The defaults come first, so a setting read under contains() keeps its default where the
  // document is silent. Those read by value() are always assigned, so the fallback given there
  // decides; abandoned_after and version pass their present value to keep it.
  World world = default_world();
  if (doc.contains("registered"))
    world.registered = doc.at("registered").get<std::vector<std::string>>();
  if (doc.contains("running"))
    world.running = doc.at("running").get<bool>();
  if (doc.contains("type_info"))
    world.type_info = doc.at("type_info").get<bool>();
  if (doc.contains("type_library")) {
    std::string size = doc.at("type_library").get<std::string>();
    if (size != "small" && size != "excel")
      throw std::runtime_error("\"type_library\" is \"small\" or \"excel\"");
    world.excel_sized_library = size == "excel";
  }
  // Replaces the default add-ins altogether: a document with its own list has to name the built-in
  // ones that it still wants.
  if (doc.contains("addins"))
    world.addins = parse_addins(doc.at("addins"));
  if (doc.contains("faults"))
    world.faults = parse_faults(doc.at("faults"));
  if (doc.contains("busy"))
    world.busy = parse_busy(doc.at("busy"));
  if (doc.contains("addins_folder"))
    world.addins_folder = doc.at("addins_folder").get<std::string>();
  if (doc.contains("user_addins_folder"))
    world.user_addins_folder = doc.at("user_addins_folder").get<bool>();
  world.add_needs_workbook = doc.value("add_needs_workbook", false);
  world.close_delay = doc.value("close_delay", 0.0);
  world.abandoned_after = doc.value("abandoned_after", world.abandoned_after);
  if (world.close_delay < 0)
    throw std::runtime_error("\"close_delay\" takes no negative value");
  world.account_sid = doc.value("account_sid", "");
  world.late_registration = doc.value("late_registration", 0.0);
  if (world.late_registration < 0)
    throw std::runtime_error("\"late_registration\" takes no negative value");
  world.reopened_after = doc.value("reopened_after", 0.0);
  if (world.reopened_after < 0)
    throw std::runtime_error("\"reopened_after\" takes no negative value");
  world.foreign_xll_blocks = doc.value("foreign_xll_blocks", false);
  world.count_calls = doc.value("count_calls", false);
  world.holds_files = doc.value("holds_files", false);
  world.version = doc.value("version", world.version);
  if (doc.contains("disabled_items"))
    world.disabled_items = doc.at("disabled_items").get<std::vector<std::string>>();
  if (doc.contains("zone_identifiers"))
    world.zone_identifiers = doc.at("zone_identifiers").get<std::map<std::string, std::string>>();
  if (doc.contains("location_zones"))
    world.location_zones = doc.at("location_zones").get<std::map<std::string, int>>();
  if (doc.contains("unopenable"))
    world.unopenable = doc.at("unopenable").get<std::vector<std::string>>();
  if (doc.contains("registry"))
    world.registry = parse_registry(doc.at("registry"));
  world.unknown_bits = doc.value("unknown_bits", false);
  world.open_workbooks = doc.value("open_workbooks", 0);
  if (world.open_workbooks < 0)
    throw std::runtime_error("\"open_workbooks\" takes no negative value");
  if (doc.contains("workbooks"))
    world.workbooks = doc.at("workbooks").get<std::vector<std::string>>();
  if (doc.contains("others")) {
    if (!doc.at("others").is_array())
      throw std::runtime_error("\"others\" must be a list");
    for (const json &entry : doc.at("others"))
      world.others.push_back(parse_other(entry));
  }
  if (doc.contains("table_entries"))
    world.table_entries = parse_table_entries(doc.at("table_entries"));
  world.local_server = doc.value("local_server", "");
  world.image = doc.value("image", "");
  // Waits until both have been read, as the rule concerns the pair.
  if (!world.addins_folder.empty() && world.user_addins_folder)
    throw std::runtime_error("a world takes one of \"addins_folder\", \"user_addins_folder\"");
  return world;
}

// The extension of an add-in file, matched as Windows matches names.
bool is_addin_file(const std::string &name, std::string &title) {
  // The order of the extensions does not matter, since "Tools.xlam" ends in "xlam" and so cannot
  // match ".xla".
  for (const char *extension : {".xlam", ".xla", ".xll"}) {
    std::string ext = extension;
    // The name has to be longer than the extension, so a file called just ".xla" is no add-in and
    // a title found here has at least one character. The title is set only on success: "Tools.XLL"
    // gives "Tools".
    if (name.size() > ext.size() && same_ignoring_case(name.substr(name.size() - ext.size()), ext)) {
      title = name.substr(0, name.size() - ext.size());
      return true;
    }
  }
  return false;
}

} // namespace

// Where a full name's folder ends: either separator, as Windows takes both.
size_t folder_end(const std::string &file) { return file.find_last_of("/\\"); }

// An add-in without a file answers with its title, here and in full_name(), so callers need not
// treat the built-in ones apart.
std::string AddIn::name() const {
  if (file.empty())
    return title;
  size_t end = folder_end(file);
  return end == std::string::npos ? file : file.substr(end + 1);
}

std::string AddIn::full_name() const { return file.empty() ? title : file; }

// The spelling is for showing only; find_file matches against the file.
std::string AddIn::listed_name() const { return spelling.empty() ? full_name() : spelling; }

// The folder comes without its last separator: "C:\A\b.xla" gives "C:\A". It is empty for a bare
// name and for an add-in without a file.
std::string AddIn::path() const {
  size_t end = folder_end(file);
  return end == std::string::npos ? std::string() : file.substr(0, end);
}

void add_folder_addins(World &world, const std::string &folder, std::vector<std::string> file_names,
                       char separator) {
  // Sorting makes the list independent of the order in which the caller collected the names. It
  // also settles which file wins a shared title: "Tools.xla" comes before "Tools.xlam", so the
  // second is left out.
  std::sort(file_names.begin(), file_names.end());
  for (const std::string &name : file_names) {
    std::string title;
    if (!is_addin_file(name, title))
      continue;
    bool listed = false;
    // Walks the list as it stands now, with the files added earlier in this loop, so titles are
    // held apart within the folder as well as from the world's own.
    for (const AddIn &addin : world.addins)
      listed = listed || same_ignoring_case(addin.title, title);
    if (!listed)
      world.addins.push_back({title, false, folder + separator + name});
  }
}

// Three 4-byte numbers, then the file name in 2-byte units with its closing zero. For "a.xll" that
// is 6 units, so the second number is 12 and the whole value 12 + 12 = 24 bytes.
std::string disabled_item_value(const std::string &file) {
  std::wstring units = text::from_wtf8(file);
  // Added before the length is taken, so that the closing zero is counted in it.
  units += L'\0';
  std::string value;
  auto put = [&value](std::uint32_t number, int bytes) {
    // Writes the lowest byte first whatever the machine's own order: 12 in 4 bytes becomes 0c 00
    // 00 00.
    for (int i = 0; i < bytes; ++i)
      value += static_cast<char>(number >> (8 * i) & 0xff);
  };
  put(1, 4);
  put(static_cast<std::uint32_t>(units.size() * 2), 4);
  put(0, 4);
  for (wchar_t unit : units)
    put(static_cast<std::uint32_t>(unit), 2);
  return value;
}

// The other Excel shares the machine with the first, so whatever is not replaced here, such as the
// registry or the version, is taken over from it. Faults, workbooks and image are its own, even
// where they are empty.
World other_world(const World &first, const OtherExcel &other) {
  World world = first;
  if (other.own_addins)
    world.addins = other.addins;
  world.faults = other.faults;
  world.workbooks = other.workbooks;
  world.image = other.image;
  // A copy that kept these would carry the list of other Excels, itself among them, into a world
  // that stands for just one.
  world.others.clear();
  world.table_entries.clear();
  // These belong to the first Excel's own course: the other one is there from the beginning,
  // neither busy nor late.
  world.running = true;
  world.busy = {};
  world.late_registration = 0;
  world.reopened_after = 0;
  world.close_delay = 0;
  return world;
}

World default_world() {
  World world;
  world.registered = {"Excel.Application"};
  // They have no file, so their titles alone identify them, and all begin switched off.
  for (const char *title :
       {"Analysis ToolPak", "Analysis ToolPak - VBA", "Solver Add-in", "Euro Currency Tools"})
    world.addins.push_back({title, false, {}});
  return world;
}

bool parse_world(const std::string &text, World &out, std::string &error) {
  try {
    // The assignment happens only after the whole document has been read, so on failure the
    // caller's world is left as it was.
    out = parse(json::parse(text));
    return true;
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
}

bool world_from_file(const std::filesystem::path &file, World &out, std::string &error) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Taking the buffer does not change the stream's own state, so this tells whether the file was
  // opened. An empty file gets past it and is refused by the JSON parser as malformed.
  if (!in) {
    error = "cannot read world file " + file.u8string();
    return false;
  }
  if (!parse_world(text.str(), out, error)) {
    error = "malformed world file " + file.u8string() + ": " + error;
    return false;
  }
  return true;
}

bool world_from_environment(World &out, std::string &error) {
  const char *path = std::getenv(world_variable);
  // A variable that is set but empty counts as unset.
  if (path == nullptr || *path == '\0') {
    out = default_world();
    return true;
  }
  return world_from_file(path, out, error);
}

Journal Journal::from_environment() {
  const char *path = std::getenv(journal_variable);
  // Without the variable the path is empty, which turns write() and process() into calls that do
  // nothing.
  return Journal(path ? path : "");
}

void Journal::write(const std::string &line) const {
  if (path_.empty())
    return;
  if (std::FILE *file = std::fopen(path_.c_str(), "ab")) {
    std::fwrite(prefix_.data(), 1, prefix_.size(), file);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
  }
}

void Journal::process(std::uint32_t id) const {
  if (path_.empty())
    return;
  // Kept in a file beside the journal, so that process ids do not mix with the lines about calls.
  if (std::FILE *file = std::fopen((path_ + ".processes").c_str(), "ab")) {
    std::fprintf(file, "%lu\n", static_cast<unsigned long>(id));
    std::fclose(file);
  }
}

std::string journal_text(const std::string &text) {
  std::string out;
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
  // control characters. As it is, they are copied unchanged.
  for (unsigned char c : text) {
    // Doubling the backslash keeps the text unambiguous: a tab becomes \x09, while those four
    // characters given as text become \\x09. With line breaks escaped too, an entry stays on one
    // line.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Excel::registered(const std::string &progid) const {
  for (const std::string &name : world_.registered)
    if (same_ignoring_case(name, progid))
      return true;
  return false;
}

// Asking counts: for a fault bound to one call, each question moves the operation's counter, so an
// operation must ask just once. With "call" 2, the first question gets no_fault, the second the
// fault, and the third no_fault again. An operation without a fault, or with one for each call, is
// not counted.
const Fault &Excel::fault(Op op) const {
  auto found = world_.faults.find(op);
  if (found == world_.faults.end())
    return no_fault;
  if (found->second.call == 0)
    return found->second;
  return ++calls_[op] == found->second.call ? found->second : no_fault;
}

// A steady clock does not jump when the system's time is set. Its start is arbitrary, so only
// differences between two readings mean anything.
std::chrono::milliseconds real_time() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

bool Excel::busy() {
  auto now = clock_();
  // The spell in seconds runs from the first call asked about, not from when this Excel was made.
  if (!called_) {
    called_ = true;
    first_call_ = now;
  }
  // Decided before the count goes down, or a count of 1 would turn nobody away. With 2 calls and 0
  // seconds, the first two are refused and the third is let in.
  bool turned_away =
      world_.busy.calls > 0 || std::chrono::duration<double>(now - first_call_).count() < world_.busy.seconds;
  if (world_.busy.calls > 0)
    --world_.busy.calls;
  // Counted whatever the settings are, though state() reports it only where a filter is asked for.
  turned_away_ += turned_away ? 1 : 0;
  return turned_away;
}

std::string Excel::state() const {
  json addins = json::array();
  for (const AddIn &addin : world_.addins) {
    json entry{{"title", addin.title}, {"installed", addin.installed}};
    if (!addin.file.empty())
      entry["file"] = addin.file;
    addins.push_back(entry);
  }
  json state{{"running", world_.running}, {"addins", addins}};
  if (ended_)
    state["ended"] = true;
  if (world_.busy.filter)
    state["rejected_by_filter"] = turned_away_;
  // Titles may hold unpaired surrogates (WTF-8), which JSON cannot carry.
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

const Fault &Excel::attach() const {
  // An instance that cannot be attached to is never reached.
  const Fault &injected = fault(Op::GetObject);
  // Other faults are journalled as attached, since the caller did reach the instance before it
  // failed.
  if (injected.kind != Fault::Kind::nothing)
    journal_.write("attach");
  return injected;
}

const Fault &Excel::start() {
  // A start that fails or yields nothing leaves no instance behind.
  const Fault &injected = fault(Op::CreateObject);
  // Asks for no fault at all rather than carried_out(), as parse_fault accepts no delay at
  // CreateObject.
  if (injected.kind == Fault::Kind::none) {
    journal_.write("start");
    world_.running = true;
    // Started by automation, Excel does not load the add-ins of its OPEN list.
    for (AddIn &addin : world_.addins)
      addin.unloaded = addin.installed;
  }
  return injected;
}

// Reads the leading number of the version: "16.0" gives 16. A version that begins with no number
// gives 0 and so does not answer.
bool Excel::answers_is_open() const { return std::atof(world_.version.c_str()) >= 14; }

// An index outside the list throws, as at() checks it. The state is asked before the disk, so a
// switched-off add-in costs no file access.
bool Excel::is_open(int index) const {
  const AddIn &addin = world_.addins.at(index);
  if (!addin.installed || addin.unloaded)
    return false;
  // With no file to look for, being switched on and loaded is enough.
  if (addin.file.empty())
    return true;
  // With the error code passed in, a failed look at the disk gives false instead of an exception.
  std::error_code failed;
  if (!std::filesystem::is_regular_file(std::filesystem::u8path(addin.file), failed))
    return false;
  for (const std::string &file : world_.unopenable)
    if (same_ignoring_case(file, addin.file))
      return false;
  return true;
}

const Fault &Excel::get(const std::string &member) const {
  // Written before the fault is known, so the journal holds the attempt even where it then fails.
  journal_.write("get " + member);
  auto op = op_names.find(member);
  // A fault at Installed is one of the change: reading it answers none.
  if (op == op_names.end() || op->second == Op::Installed)
    return no_fault;
  return fault(op->second);
}

const Fault &Excel::lookup(const std::string &key) const {
  journal_.write("lookup " + journal_text(key));
  // Draws on the same counter as get("Item"), so an operation that called both would count twice.
  return fault(Op::Item);
}

namespace {

// Whether the stand-in can load an add-in's file: an .xll is a DLL, loaded
// only by a process of its own bitness; any other add-in is no DLL.
bool loads(const AddIn &addin) {
  // The length is tested first, because size() - 4 would wrap round for a shorter name. Anything
  // but an .xll passes without its file being opened.
  if (addin.file.size() < 4 || !same_ignoring_case(addin.file.substr(addin.file.size() - 4), ".xll"))
    return true;
  std::ifstream in(std::filesystem::u8path(addin.file), std::ios::binary);
  std::string head(decisions::pe_head_size, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  // Cut to what was really read, so pe_bits judges the file's bytes and not the zeros that filled
  // the buffer.
  head.resize(static_cast<size_t>(in.gcount()));
  return decisions::pe_bits(head) == own_bits;
}

} // namespace

const Fault &Excel::put_installed(int index, bool installed) {
  journal_.write(std::string("put Installed ") + (installed ? "true" : "false"));
  // Comes before fault(), so a blocked call does not move the counter of Installed. Switching off
  // is not held up here, and the file is read only when the other two conditions hold.
  if (installed && world_.foreign_xll_blocks && !loads(world_.addins.at(index)))
    return blocked;
  const Fault &injected = fault(Op::Installed);
  if (carried_out(injected)) {
    AddIn &addin = world_.addins.at(index);
    // Switched on from off, Excel opens it; switched on again, it stays as it was.
    if (installed && !addin.installed)
      addin.unloaded = false;
    // Has to follow the test above, which compares with the earlier state. After start(), an
    // installed add-in is unloaded: true again leaves it so, while false and then true loads it.
    addin.installed = installed;
  }
  return injected;
}

const Fault &Excel::quit() {
  journal_.write("quit");
  const Fault &injected = fault(Op::Quit);
  // Any other fault leaves Excel running, as if the request had not got through.
  if (carried_out(injected))
    world_.running = false;
  return injected;
}

void Excel::refused_get(const std::string &member) const {
  // Only noted: no fault is asked for, so a refused read moves no counter.
  journal_.write("get " + member + " refused: not a property");
}

// Gives a place counted from 0, the first match where titles repeat, or -1. Its overload for a
// number takes a client's position instead.
int Excel::find(const std::string &title) const {
  for (size_t i = 0; i < world_.addins.size(); ++i)
    if (same_ignoring_case(world_.addins[i].title, title))
      return static_cast<int>(i);
  return -1;
}

// Notes the request and gives its fault; the list itself is changed by list_file().
const Fault &Excel::add(const std::string &file) const {
  journal_.write("add " + journal_text(file));
  return fault(Op::Add);
}

int Excel::list_file(const std::string &file, bool exists, std::string &refusal) {
  // Comes first, so without an open workbook even a file that is already listed is refused.
  // `refusal` is set only where -1 is returned.
  if (world_.add_needs_workbook && open_workbooks_ == 0) {
    refusal = "Unable to get the Add property of the AddIns class";
    return -1;
  }
  // Asked before `exists`, so a listed file that has since gone from the disk is still handed
  // back.
  int listed = find_file(file);
  if (listed >= 0)
    return listed;
  if (!exists) {
    refusal = "Add method of AddIns class failed";
    return -1;
  }
  // Excel titles a file without a Title property by its name.
  AddIn addin{{}, false, file};
  std::string name = addin.name();
  // "Tools.xll" is titled "Tools", while a name with another extension, such as "notes.txt", keeps
  // it whole.
  if (!is_addin_file(name, addin.title))
    addin.title = name;
  return list(addin);
}

const Fault &Excel::add_workbook() {
  journal_.write("add workbook");
  const Fault &injected = fault(Op::AddWorkbook);
  // This count is what list_file() looks at where adding needs a workbook, so a failed call must
  // leave it alone.
  if (carried_out(injected))
    ++open_workbooks_;
  return injected;
}

void Excel::close_workbook(bool save) {
  journal_.write(std::string("close workbook ") + (save ? "true" : "false"));
  // Stops at 0: a close too many is journalled but cannot make the count negative and so spoil the
  // test in list_file().
  if (open_workbooks_ > 0)
    --open_workbooks_;
}

// An add-in with a file is matched by it, one without by its title. On a match the listed entry
// stays as it is, and the title and state given are dropped, so a caller who wants that state must
// set it afterwards.
int Excel::list(const AddIn &addin) {
  int listed = addin.file.empty() ? find(addin.title) : find_file(addin.file);
  if (listed >= 0)
    return listed;
  // May move the whole list in memory, so references to add-ins taken earlier must not be used
  // after it; indices stay valid.
  world_.addins.push_back(addin);
  return static_cast<int>(world_.addins.size()) - 1;
}

int Excel::find_file(const std::string &file) const {
  for (size_t i = 0; i < world_.addins.size(); ++i)
    if (!world_.addins[i].file.empty() && same_ignoring_case(world_.addins[i].file, file))
      return static_cast<int>(i);
  return -1;
}

int Excel::find(int position) const {
  // Clients count from 1 and the list from 0: of four add-ins, position 1 gives 0 and 4 gives 3,
  // while 0 and 5 give -1.
  return position >= 1 && position <= static_cast<int>(world_.addins.size()) ? position - 1 : -1;
}

} // namespace world
