// The world that the stand-in Excels serve: which classes are registered,
// whether an instance runs, its add-ins, the faults to inject and the journal
// of what reached Excel. Portable C++: the Linux simulation and the Windows
// COM server adapt the same model.
#ifndef STANDIN_WORLD_WORLD_H
#define STANDIN_WORLD_WORLD_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "office_policies.h"

namespace world {

// The code Excel's automation errors carry (1004, "Application-defined or
// object-defined error"), whatever the refusal: the stand-ins answer
// Excel's own refusals of AddIns.Add with it, and injected errors unless
// the world gives them a code of their own.
inline constexpr unsigned long excel_error_code = 0x800A03ECul;

// Environment variables of the stand-ins (not of the tool).
inline constexpr char world_variable[] = "EXCEL_STANDIN_WORLD";
inline constexpr char journal_variable[] = "EXCEL_STANDIN_JOURNAL";

// The operations a fault can be injected at, named as in a world file.
// TypeInfo: the look-up of a member's kind in the server's type information
// (Windows: GetTypeInfoCount); Release: the last release of the Application;
// Installed: its assignment, the change (a read of it answers no fault, and
// counts no call).
enum class Op {
  GetObject,
  CreateObject,
  Application,
  AddIns,
  Item,
  Installed,
  Quit,
  Add,
  Hwnd,
  TypeInfo,
  Release,
  AddWorkbook
};

struct Fault {
  // die: the server process ends abruptly inside the operation; freeze: it
  // stops answering inside it for good, without exiting, as an Excel whose
  // main thread is stuck does; delay: it answers only after `seconds`, and
  // carries the operation out (a call on an object only).
  enum class Kind { none, error, nothing, die, freeze, delay };
  Kind kind = Kind::none;
  std::string message{}; // for Kind::error; any text, '%' included
  // For Kind::error: the code it carries, Excel's generic one unless the
  // world gives another ("code": "0x800A0009"), so that a client can tell
  // one refusal from another only where Excel would.
  unsigned long code = excel_error_code;
  double seconds = 0; // for Kind::delay; for Kind::error, how long it works before it refuses ("after")
  // Only the call-th operation of its kind answers the fault (1-based), as an
  // Excel that lets one change through and refuses the next; 0: every one.
  int call = 0;
};

// An add-in as Excel lists it. `file` is its full name (FullName); an add-in
// of the built-in world, which Excel knows only by its title here, has none,
// and then its Name and FullName are its title.
// `spelling` is the full name as Excel spells it where that differs from the
// file's path as given (an 8.3 name, other letter case, a `\\?\` prefix):
// Excel answers FullName with the path as it got it.
struct AddIn {
  std::string title;
  bool installed = false;
  std::string file;
  std::string spelling{};
  bool short_name = false; // FullName is the file's 8.3 name (the COM stand-in only)
  // On, but not loaded: an Excel started by automation does not load the
  // add-ins of its OPEN list, so their IsOpen reads False while they are
  // fine. Set as such an Excel starts, cleared as the add-in is switched on.
  bool unloaded = false;

  std::string name() const;        // the file's name, without its folder
  std::string full_name() const;   // the file, or the title of an add-in without one
  std::string listed_name() const; // FullName: its own spelling, where it has one
  std::string path() const;        // the folder, without a separator at its end
};

// A busy Excel turns calls away, as Excel does while a dialog is open or a
// recalculation runs: the first `calls` calls, or every call for `seconds`
// from the first one. With `filter`, its COM message filter turns them away
// before they reach it, and the client's COM retries them as its own filter
// says; otherwise Excel itself answers that it is busy.
struct Busy {
  int calls = 0;
  double seconds = 0;
  bool filter = false;
};

// A further Excel of the user, beside the world's own (the first): Office
// enters one Application per class in the running object table, so this one
// is reached only through the workbooks that it has open, which it enters
// there under their names. Its add-ins are the world's where it gives none
// (each instance reads them as it starts), and its faults its own.
struct OtherExcel {
  bool own_addins = false;
  std::vector<AddIn> addins;
  std::vector<std::string> workbooks; // the names it has open
  // Started hidden by another program: it enters nothing in the table, its
  // workbooks neither.
  bool hidden = false;
  // Its user opens it while the run starts an Excel of its own (the
  // simulation only): its process appears during CreateObject.
  bool opens_at_start = false;
  std::string image; // its program, as its process reports it; empty: the registered one
  std::map<Op, Fault> faults;
};

// An entry of another program in the running object table, beside Excel's
// workbooks, entered by the world's own Excel as that program would: stale
// (its object has gone: under Wine a weak entry whose object was released
// answers S_FALSE and no object), foreign (a document of a program that
// is no Excel: it has no Application), busy (every call turned away as
// busy) or frozen (a call into it never returns; under Wine, not until the
// test stops the stand-in).
struct TableEntry {
  enum class Kind { stale, foreign, busy, frozen };
  std::string name;
  Kind kind = Kind::stale;
  bool last = false; // entered after Excel's workbooks, as by a program started later
};

struct World {
  std::vector<std::string> registered;
  bool running = false;
  bool type_info = true;
  // Application's type library as large as Excel's: several hundred members
  // around the few the tool uses ("type_library": "excel"; "small" is the default).
  bool excel_sized_library = false;
  std::vector<AddIn> addins;
  std::map<Op, Fault> faults;
  Busy busy;
  // Where Excel finds add-in files, as a vendor's installer leaves them: a
  // folder of the stand-in's platform, or the add-ins folder of the user who
  // runs the stand-in (%APPDATA%\Microsoft\AddIns on Windows). Read when an
  // instance starts.
  std::string addins_folder;
  bool user_addins_folder = false;
  // Some Excel versions refuse AddIns.Add while no workbook is open, as in
  // an Excel started by automation.
  bool add_needs_workbook = false;
  // How long the instance lingers after Quit, once its clients have let go,
  // before it has closed (Excel writes its settings as it closes).
  double close_delay = 0;
  // How long it waits after Quit for clients that never let go (one that
  // was killed: COM under Wine never runs their references down) before it
  // closes all the same (the COM stand-in only).
  double abandoned_after = 120;
  // The account the tool runs in, as a security identifier; the simulated
  // platform answers with it (the COM stand-in cannot choose the tool's).
  std::string account_sid;
  // Seconds from the running instance's start until it enters the running
  // object table (as Office registers only once it has started up): until
  // then its process runs and GetObject finds nothing.
  double late_registration = 0;
  // Seconds from the run's start until the user closes the running instance
  // and opens Excel again, as a new process that has not registered yet
  // (the simulated platform only).
  double reopened_after = 0;
  // Switching on an .xll of the other bitness than the stand-in's own blocks
  // the call, as Excel's message box does when nobody watches it.
  bool foreign_xll_blocks = false;
  // The COM stand-in logs each call that its objects serve, for tests and
  // benchmarks that count a client's calls.
  bool count_calls = false;
  // Excel keeps a switched-on add-in's file open (a loaded .xlam is an open
  // workbook, a loaded .xll a loaded DLL), so that it can be neither
  // replaced nor deleted until the add-in is switched off.
  bool holds_files = false;
  // What keeps Excel from loading an add-in that it lists as on. The
  // version that Application.Version gives ("16.0"), under which Excel
  // keeps its Disabled Items: the files of the add-ins that it disabled
  // after they failed, which the COM stand-in writes to the user's registry
  // as it starts, as an Excel that disabled them left them there.
  std::string version = "16.0";
  std::vector<std::string> disabled_items;
  // The Zone.Identifier streams of files, by file ("[ZoneTransfer]\r\n
  // ZoneId=3"), the mark of a file from the internet (the simulated platform
  // only: on Windows the stream is the file system's).
  std::map<std::string, std::string> zone_identifiers;
  // The zone that Windows maps a location to, by a folder or file and what
  // lies below it, as a share reached by its IP address is the Internet
  // (the simulated platform only: on Windows the security manager maps it).
  std::map<std::string, int> location_zones;
  // Files that Excel cannot open as add-ins (damaged, or no add-in though
  // named like one): switched on, they are listed as on and not open.
  std::vector<std::string> unopenable;
  // Values of the user's registry (HKEY_CURRENT_USER), by key and name:
  // Office's policies and settings, such as
  // Software\Policies\Microsoft\Office\16.0\Excel\Security
  // DisableAllAddins = 1. A number is a REG_DWORD, a text a REG_SZ. The COM
  // stand-in writes them to the user's registry as it starts, as an
  // administrator's policy left them there; the simulated platform reads
  // them from here.
  std::map<std::string, std::map<std::string, decisions::RegistryValue>> registry;
  // The workbooks that the running instance has open as the run begins (an
  // instance started by automation has none).
  int open_workbooks = 0;
  // The bitness of the registered program and of the running process cannot
  // be read, as where the run may not open the image (the simulated
  // platform only).
  bool unknown_bits = false;
  // Several Excels of one user. The first (this world's own) enters its
  // Application in the running object table and, beside it, its open
  // `workbooks` under their names; `others` run beside it, each an
  // instance of its own, which reads the add-ins as it starts and writes
  // its own list as it closes: the last to close wins.
  std::vector<std::string> workbooks;
  std::vector<OtherExcel> others;
  // Entries of other programs, before Excel's own workbooks in the table
  // unless `last`.
  std::vector<TableEntry> table_entries;
  // The class's LocalServer32 command line as a world gives it (Office's own
  // spellings: an 8.3 form, Click-to-Run's unquoted one), and the program
  // that the first instance runs, as its process reports it; empty: the
  // stand-in's own registration, which every instance runs.
  std::string local_server;
  std::string image;
};

// A Disabled Items value as Excel writes it (REG_BINARY): a header of three
// 32-bit numbers (its kind, the path's length in bytes, the friendly name's
// length), then the path in UTF-16LE with its terminator. `file` is WTF-8.
std::string disabled_item_value(const std::string &file);

// The world of a further instance: the first's, with the other's add-ins,
// faults and workbooks, running, and none of the first's ways of starting.
World other_world(const World &first, const OtherExcel &other);

// The stand-in's own bitness, which decides which .xll it can load.
inline constexpr int own_bits = static_cast<int>(8 * sizeof(void *));

// "Excel.Application" registered, not running, four add-ins, none installed.
World default_world();

// Reads a world description (JSON). Returns false with a reason on a
// malformed one.
bool parse_world(const std::string &text, World &out, std::string &error);

// Lists the add-in files (.xlam, .xla, .xll) among the names of a folder's
// entries under their names without the extension, after the add-ins the
// world already has; a title that is already listed is not listed again.
// Each is listed with its file, the folder's name and `separator` before the
// file's name.
void add_folder_addins(World &world, const std::string &folder, std::vector<std::string> file_names,
                       char separator);

// Reads a world file. Returns false with a reason (naming the file) where it
// cannot be read or is malformed.
bool world_from_file(const std::filesystem::path &file, World &out, std::string &error);

// The world named by world_variable, or the default one when it is unset.
bool world_from_environment(World &out, std::string &error);

// Appends one line per operation; the file is opened for each line so that
// what was written survives however the process ends.
// A further instance's lines begin with its number ("excel 2: get AddIns").
class Journal {
public:
  explicit Journal(std::string path, std::string prefix = {})
      : path_(std::move(path)), prefix_(std::move(prefix)) {}
  static Journal from_environment();
  void write(const std::string &line) const;
  // The id of an instance's process, one a line, in a file beside the
  // journal (its name with ".processes" after it): a test names the process
  // that a message names by it, on either stand-in.
  void process(std::uint32_t id) const;
  Journal of_instance(int number) const {
    return Journal(path_, number > 1 ? "excel " + std::to_string(number) + ": " : std::string());
  }

private:
  std::string path_;
  std::string prefix_;
};

// Renders text for a journal line: control bytes and backslashes escaped,
// everything else (UTF-8 included) kept as it is.
std::string journal_text(const std::string &text);

// The time by which a busy Excel measures how long it has been busy: real
// time by default, the simulated clock on Linux.
using Clock = std::function<std::chrono::milliseconds()>;
std::chrono::milliseconds real_time();

// One Excel as the object model documents it, over a world: the stand-ins
// call these for each operation and translate the answers to their side.
class Excel {
public:
  Excel(World world, Journal journal, Clock clock = real_time)
      : world_(std::move(world)), journal_(std::move(journal)), clock_(std::move(clock)),
        open_workbooks_(world_.open_workbooks + static_cast<int>(world_.workbooks.size())) {}

  bool registered(const std::string &progid) const;
  bool running() const { return world_.running; }
  // The process is ending: its last state says so ("ended").
  void ended() { ended_ = true; }
  bool busy_by_filter() const { return world_.busy.filter; }
  bool type_info() const { return world_.type_info; }
  double close_delay() const { return world_.close_delay; }
  double abandoned_after() const { return world_.abandoned_after; }
  double late_registration() const { return world_.late_registration; }
  double reopened_after() const { return world_.reopened_after; }
  const std::string &account_sid() const { return world_.account_sid; }
  bool excel_sized_library() const { return world_.excel_sized_library; }
  bool count_calls() const { return world_.count_calls; }
  bool holds_files() const { return world_.holds_files; }
  const std::string &version() const { return world_.version; }
  const std::vector<std::string> &disabled_items() const { return world_.disabled_items; }
  const std::map<std::string, std::string> &zone_identifiers() const { return world_.zone_identifiers; }
  const std::map<std::string, int> &location_zones() const { return world_.location_zones; }
  const std::map<std::string, std::map<std::string, decisions::RegistryValue>> &registry() const {
    return world_.registry;
  }
  // Excel 2010 (Version 14) and later answer AddIn.IsOpen.
  bool answers_is_open() const;
  // IsOpen: the add-in is on and Excel opened it: its file is there (an
  // add-in known by its title alone is Excel's own), Excel can open it, and
  // it was not on already as an Excel started by automation started.
  bool is_open(int index) const;
  bool unknown_bits() const { return world_.unknown_bits; }

  // The instance runs as process `id`, which the journal records.
  void runs_as(std::uint32_t id) const { journal_.process(id); }
  // The world as it stands, for the instances beside this one.
  const World &world() const { return world_; }

  // Whether Excel turns this call away as busy. Asked once for each call,
  // before the call is carried out; a call turned away leaves no journal line.
  bool busy();
  unsigned long turned_away() const { return turned_away_; }

  // The tests' view of this Excel, as JSON text: whether it runs and its
  // add-ins (title, state, file where it has one), and with a busy filter
  // how many calls the filter turned away.
  std::string state() const;

  // Each operation that reaches Excel is journalled and answers the fault
  // injected at it, if any; the stand-in carries the operation out only when
  // there is none. A fault at the attachment is answered by the instance's
  // calls (an error fails them, a death ends it at the first); "nothing"
  // there is an instance that GetObject cannot see.
  const Fault &attach() const;
  const Fault &start();
  const Fault &get(const std::string &member) const;
  const Fault &lookup(const std::string &key) const;
  // Switching on an .xll that the stand-in cannot load blocks, where the
  // world says so, as an injected freeze does.
  const Fault &put_installed(int index, bool installed);
  const Fault &quit();
  // Calls that reach Excel without a journal line: the look-up of a
  // member's kind, and the last release of the Application object.
  const Fault &describe() const { return fault(Op::TypeInfo); }
  const Fault &release() const { return fault(Op::Release); }

  // A read of a method that Excel turned away, as a client without type
  // information tries before it calls.
  void refused_get(const std::string &member) const;

  // AddIns.Add(Filename): journalled with the file, and the fault injected
  // at it. Carried out, it lists the file (`exists`: whether there is one)
  // and answers its index, the one already listed under that full name
  // (ignoring ASCII letter case) if there is one; or -1 with Excel's reason.
  const Fault &add(const std::string &file) const;
  int list_file(const std::string &file, bool exists, std::string &refusal);

  // Workbooks.Add, with the fault injected at it, and Workbook.Close(SaveChanges).
  const Fault &add_workbook();
  void close_workbook(bool save);
  int open_workbooks() const { return open_workbooks_; }

  // Lists an add-in without a journal line, as Excel does from its
  // settings when it starts, and sets a state the same way; answers the
  // add-in's index (an add-in with the same file is not listed twice).
  int list(const AddIn &addin);
  void set_installed(int index, bool installed) { world_.addins.at(index).installed = installed; }

  // Add-ins are found by title, ignoring ASCII letter case as Excel does,
  // or by 1-based position. Answers -1 when there is none.
  int find(const std::string &title) const;
  int find(int position) const;
  // By FullName, ignoring ASCII letter case; -1 when none.
  int find_file(const std::string &file) const;
  const AddIn &addin(int index) const { return world_.addins.at(index); }
  const std::vector<AddIn> &addins() const { return world_.addins; }

private:
  const Fault &fault(Op op) const;

  World world_;
  Journal journal_;
  Clock clock_;
  mutable std::map<Op, int> calls_; // operations so far, of those with a fault at one call
  std::chrono::milliseconds first_call_{};
  bool called_ = false;
  unsigned long turned_away_ = 0;
  bool ended_ = false;
  int open_workbooks_ = 0;
};

} // namespace world

#endif
