// What the Lua side of the binding needs of an automation platform: objects
// whose members can be read, assigned and called, and the classes that can
// be attached to or started. Each backend implements it for its platform
// (COM on Windows, the simulated world on Linux).
#ifndef LUACOM_AUTOMATION_H
#define LUACOM_AUTOMATION_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "office_policies.h"

namespace automation {

// HRESULTs as COM defines them; the simulation answers with the same codes.
namespace hresult {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t no_interface = 0x80004002;
inline constexpr std::uint32_t abort = 0x80004004; // E_ABORT
inline constexpr std::uint32_t fail = 0x80004005;
inline constexpr std::uint32_t member_not_found = 0x80020003;     // DISP_E_MEMBERNOTFOUND
inline constexpr std::uint32_t type_mismatch = 0x80020005;        // DISP_E_TYPEMISMATCH
inline constexpr std::uint32_t unknown_name = 0x80020006;         // DISP_E_UNKNOWNNAME
inline constexpr std::uint32_t exception = 0x80020009;            // DISP_E_EXCEPTION
inline constexpr std::uint32_t bad_index = 0x8002000B;            // DISP_E_BADINDEX
inline constexpr std::uint32_t bad_param_count = 0x8002000E;      // DISP_E_BADPARAMCOUNT
inline constexpr std::uint32_t param_not_optional = 0x8002000F;   // DISP_E_PARAMNOTOPTIONAL
inline constexpr std::uint32_t key_missing = 0x80040152;          // REGDB_E_KEYMISSING
inline constexpr std::uint32_t class_not_registered = 0x80040154; // REGDB_E_CLASSNOTREG
inline constexpr std::uint32_t invalid_class_string = 0x800401F3; // CO_E_CLASSSTRING
inline constexpr std::uint32_t server_exec_failure = 0x80080005;  // CO_E_SERVER_EXEC_FAILURE
inline constexpr std::uint32_t call_rejected = 0x80010001;        // RPC_E_CALL_REJECTED
inline constexpr std::uint32_t retry_later = 0x8001010A;          // RPC_E_SERVERCALL_RETRYLATER
inline constexpr std::uint32_t disconnected = 0x80010108;         // RPC_E_DISCONNECTED
inline constexpr std::uint32_t server_unavailable = 0x800706BA;   // RPC_S_SERVER_UNAVAILABLE
inline constexpr std::uint32_t call_failed = 0x800706BE;          // RPC_S_CALL_FAILED
} // namespace hresult

class Object;
using ObjectPtr = std::shared_ptr<Object>;

// An automation value: empty, boolean, 32-bit integer, double, UTF-8 string
// or object.
using Value = std::variant<std::monostate, bool, std::int32_t, double, std::string, ObjectPtr>;

struct Result {
  std::uint32_t hr = hresult::ok;
  std::uint32_t scode = 0; // the server's own code, when hr is hresult::exception
  std::string description; // the server's text, when it gave one
  Value value;

  bool failed() const { return (hr & 0x80000000u) != 0; }
  // The most specific code: the server's scode inside an exception.
  std::uint32_t code() const { return hr == hresult::exception && scode != 0 ? scode : hr; }
};

inline Result failure(std::uint32_t hr, std::string description = {}, std::uint32_t scode = 0) {
  Result result;
  result.hr = hr;
  result.scode = scode;
  result.description = std::move(description);
  return result;
}

inline Result success(Value value = {}) {
  Result result;
  result.value = std::move(value);
  return result;
}

// What the object's type information says of a member.
enum class Member { unknown, property, callable };

class Object {
public:
  virtual ~Object() = default;
  virtual Member member(const std::string &name) = 0;
  virtual Result get(const std::string &name) = 0;
  virtual Result put(const std::string &name, const Value &value) = 0;
  // Invokes a method or a parametrised property; an empty name is the
  // default member.
  virtual Result call(const std::string &name, const std::vector<Value> &args) = 0;
};

// The platform: set up once when the binding opens, and closed when the
// state closes, after every object has been released.
void open_platform();
void close_platform();
// The platform's clock and pauses, by which the binding waits out a busy
// server: real time on Windows, simulated time on Linux, where busy cases
// then take no wall time.
std::uint64_t now_milliseconds();
// Waits before a busy server is asked again.
void pause(unsigned milliseconds);
// A running instance of the class, or an empty value when none runs.
Result get_active(const std::string &progid);
// A new instance of the class.
Result create(const std::string &progid);
// An entry of the running object table, but for the class's own entry,
// which get_active finds: the way to the instances of a class other than
// that one, through the documents that each enters there under their
// names. Any program enters objects there, and an entry may outlive its
// object (its program crashed, or registered it weakly): `name` is the
// entry's moniker as the table shows it, and `object` asks the table for
// the object, a call into its program, answering it, or an empty value where
// the entry holds none any more.
struct RunningEntry {
  std::string name;
  std::function<Result()> object;
};
// The entries in the table's order; empty where the table cannot be read.
std::vector<RunningEntry> running_entries(const std::string &progid);
// A put to make later, from another thread than the one that holds the
// object (the watchdog's, while this one waits inside a call that gets no
// answer); it answers how the put went. The object is handed over as the
// platform requires as this is called.
using LaterPut = std::function<Result()>;
LaterPut put_later(const ObjectPtr &object, const std::string &member, const Value &value);
// Whether a busy server's refusals are retried by the platform (the COM
// message filter) as by the binding: off while the run asks the entries of
// other programs, which are passed over rather than waited for.
void retry_busy(bool retry);
// The run's surroundings, which decide whether a change can reach the user
// at all.
//
// The full form of a file name: a relative one taken from the current
// folder, "." and ".." resolved; the file need not exist.
std::string full_path(const std::string &name);
// Whether a file (not a folder) is there.
bool file_exists(const std::string &path);
// Whether two paths name one file, as the system identifies files: by
// volume and file id where both exist, else by their long forms, letter
// case folded as the file system folds it.
bool same_file(const std::string &a, const std::string &b);
// 32 or 64: the bitness of a PE image (a DLL, a program); 0 for a file that
// is none, or cannot be read.
int file_bits(const std::string &path);
// The long form of an existing file's path, as the system gives it for an
// 8.3 name; the path as given where the file is not there.
std::string long_path(const std::string &path);
// What keeps Excel from loading an add-in that it lists as on:
//
// A file's zone as Windows' security manager maps its location
// (MapUrlToZone with MUTZ_REQUIRESAVEDFILECHECK, which also reads the
// stream where the system does); -1 where it maps none.
int location_zone(const std::string &path);
// The ZoneId of a file's Zone.Identifier stream (`<path>:Zone.Identifier`),
// read as GetPrivateProfileIntW reads it; -1 where it has none, or its file
// system keeps no streams.
int stream_zone(const std::string &path);
// Whether two path texts are equal as the file system compares names.
bool same_path_text(const std::wstring &a, const std::wstring &b);
// The user's hive, for Office's policies and settings. Read only.
const decisions::Registry &user_registry();
// The folder of the program that the class's registration starts, and the
// user's roaming application data: where Excel's own Trusted Locations are.
// Empty where either is not known.
std::string server_folder(const std::string &progid);
std::string roaming_folder();
// The REG_BINARY values of Excel's Disabled Items of each Office version of
// the user, by version: the add-ins that Excel disabled after they failed,
// kept under HKCU\Software\Microsoft\Office\<version>\Excel\Resiliency\DisabledItems.
// Read only: Excel's registry is Excel's.
std::map<std::string, std::vector<std::string>> disabled_items();
// Excel's record of its add-ins between runs, which an Excel reads as it
// starts, for the Office version of the class's registered program: its
// file's major version (16 reads HKCU\Software\Microsoft\Office\16.0\Excel).
// The text values of Options by name, the value names of Add-in Manager, and
// Excel's own add-in folders, where a bare file name in the record lives.
// `version` is empty where the program or its version cannot be read. Read
// only: Excel's registry is Excel's.
struct ExcelRecord {
  std::string version;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> manager;
  std::vector<std::string> own_folders;
};
ExcelRecord excel_record(const std::string &progid);
// The security identifier of the account the run is in ("S-1-5-18").
std::string account_sid();
// The ids of the processes of the class's local server (the image that its
// registration names, in either registry view) that run in the run's own
// session, reachable or not.
std::vector<std::uint32_t> server_processes(const std::string &progid);
// The same, where an instance of the class has been reached: a process of
// the server's file name that is the only one in the session is that
// instance's, and no file is opened to tell it.
std::vector<std::uint32_t> reached_server_processes(const std::string &progid);
// Those of them that COM started as the class's server, as the system
// tells it without asking them: a process that its user started is none.
std::vector<std::uint32_t> com_started_processes(const std::string &progid);
// The bitness of the program that the class's registration starts; 0 where
// it is not known.
int server_bits(const std::string &progid);
// The bitness of the process of a window; 0 where it is not known.
int window_bits(std::int64_t window);

// A process of a server that this run started. The watchdog's thread may
// end it while the main thread waits inside a call into it.
class Process {
public:
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  // Waits up to `milliseconds` for it to end; true once it has.
  virtual bool wait(unsigned milliseconds) = 0;
  // Ends it; true where it was still running.
  virtual bool end() = 0;
  // Ties its life to the run's: from here on it ends with the run's process,
  // however that ends (Windows: a job that kills on close). False where it
  // cannot be tied (it is in a job that forbids another), and then it lives
  // on as before.
  virtual bool tie() = 0;
  // Unties it again, so that it outlives the run: an instance that has
  // accepted Quit closes by itself, writing its settings as it goes.
  virtual void untie() = 0;
};
// A process of the run's session by its id, or null where it has gone or
// cannot be opened to be waited for and ended.
std::unique_ptr<Process> open_process(std::uint32_t id);
// The id of a window's process (Application.Hwnd); 0 where it names none.
std::uint32_t window_process_id(std::int64_t window);

// The system's text for a code, without a trailing newline.
std::string system_message(std::uint32_t hr);
// Windows' wording of the codes that automation clients meet most, for
// where the system has none.
std::string known_message(std::uint32_t hr);

} // namespace automation

#endif
