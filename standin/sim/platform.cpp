// The simulated automation platform: the binding's calls reach the stand-in
// machine instead of COM, on a simulated clock that pauses advance at once.
#include "automation.h"
#include "machine.h"

#include "excel_gates.h"
#include "excel_process.h"
#include "excel_settings.h"
#include "paths.h"
#include "pe_image.h"
#include "server_image.h"
#include "world.h"
#include "wtf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sys/stat.h>

namespace automation {
namespace {

// The upper case of a UTF-16 unit as Windows' table has it, beyond ASCII
// too, by the C.UTF-8 locale's table: the simulation stands for Windows,
// and compares names by the product's rule with it.
wchar_t upper(wchar_t unit) {
  static const std::locale folding = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error &) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(folding).toupper(unit);
}

bool same_text(const std::wstring &a, const std::wstring &b) { return decisions::same_name(a, b, upper); }

// A path's long form is, on Linux, the one without links; a file that is
// there is known by its device and inode, as Windows knows it by its volume
// and file id.
decisions::FileFacts facts_of(const std::string &path) {
  std::error_code failed;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, failed);
  decisions::FileFacts facts;
  facts.path =
      text::from_wtf8(failed ? std::filesystem::path(path).lexically_normal().string() : canonical.string());
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    facts.identified = true;
    facts.volume = static_cast<std::uint64_t>(status.st_dev);
    facts.id_low = static_cast<std::uint64_t>(status.st_ino);
  }
  return facts;
}

// The one session of the simulated machine.
constexpr std::uint32_t session = 1;

} // namespace
} // namespace automation

// Where the tests find each instance's add-ins as it would write them at its
// close, the world's own first (EXCEL_STANDIN_STATE): the run's outcome
// whichever instance closes last.
void sim::write_lists() {
  const char *path = std::getenv("EXCEL_STANDIN_STATE");
  if (path == nullptr || *path == '\0')
    return;
  nlohmann::json lists = nlohmann::json::array();
  for (const std::vector<world::AddIn> &addins : sim::machine().lists()) {
    world::ExcelSettings settings = world::settings_of(addins, {});
    lists.push_back({{"open", settings.open}, {"manager", settings.manager}});
  }
  std::ofstream(path, std::ios::binary)
      << lists.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace automation {

void open_platform() {}

void close_platform() { sim::write_lists(); }

std::uint64_t now_milliseconds() { return sim::clock().now(); }

void pause(unsigned milliseconds) { sim::clock().advance(milliseconds); }

Result get_active(const std::string &progid) { return sim::machine().get_active(progid); }

Result create(const std::string &progid) { return sim::machine().create(progid); }

std::string full_path(const std::string &name) {
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(name, failed);
  return (failed ? std::filesystem::path(name) : absolute).lexically_normal().string();
}

bool file_exists(const std::string &path) {
  std::error_code failed;
  return std::filesystem::is_regular_file(path, failed);
}

std::string account_sid() { return sim::machine().account_sid(); }

// The instances' programs and the registration compared as files, as on
// Windows: a link stands for another spelling of one file (an 8.3 name).
std::vector<std::uint32_t> server_processes(const std::string &progid) {
  std::vector<sim::RunningProcess> running = sim::machine().server_processes(progid);
  std::string registered = server_image::program(sim::machine().local_server(progid));
  std::vector<decisions::Process> processes;
  for (const sim::RunningProcess &process : running)
    processes.push_back({process.id, session, facts_of(process.image.empty() ? registered : process.image)});
  if (registered.empty()) {
    std::vector<std::uint32_t> every;
    for (const sim::RunningProcess &process : running)
      every.push_back(process.id);
    return every;
  }
  return decisions::users_servers(processes, {facts_of(registered)}, session, 0, same_text);
}

// As on Windows: the one process of the server's name is the reached one.
std::vector<std::uint32_t> reached_server_processes(const std::string &progid) {
  std::vector<sim::RunningProcess> running = sim::machine().server_processes(progid);
  if (running.size() == 1)
    return {running.front().id};
  return server_processes(progid);
}

std::vector<std::uint32_t> com_started_processes(const std::string &progid) {
  std::vector<std::uint32_t> servers = server_processes(progid), started;
  for (const sim::RunningProcess &process : sim::machine().server_processes(progid))
    if (process.by_com && std::find(servers.begin(), servers.end(), process.id) != servers.end())
      started.push_back(process.id);
  return started;
}

std::vector<RunningEntry> running_entries(const std::string &progid) {
  return sim::machine().running_entries(progid);
}

// The simulated objects answer any thread; the one that holds them waits
// for good meanwhile.
LaterPut put_later(const ObjectPtr &object, const std::string &member, const Value &value) {
  return [object, member, value] { return object->put(member, value); };
}

// The simulated Excel's busy refusals come back at once: there is no
// message filter of COM's to retry them.
void retry_busy(bool) {}

// The simulated Excel is the stand-in itself, of this build's bitness.
int server_bits(const std::string &) { return sim::machine().bits(); }

int window_bits(std::int64_t window) {
  return sim::machine().window_process_id(window) ? sim::machine().bits() : 0;
}

std::unique_ptr<Process> open_process(std::uint32_t id) { return sim::machine().open_process(id); }

std::uint32_t window_process_id(std::int64_t window) { return sim::machine().window_process_id(window); }

int file_bits(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(decisions::pe_head_size, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return decisions::pe_bits(head);
}

bool same_file(const std::string &a, const std::string &b) {
  return decisions::same_file(facts_of(a), facts_of(b), same_text);
}

// Linux has no 8.3 names: the long form is the one without links.
std::string long_path(const std::string &path) {
  std::error_code failed;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, failed);
  return failed ? path : canonical.string();
}

// Linux files carry no streams: the world says which files are marked, and
// the stream is read as Windows' own reader reads it.
int stream_zone(const std::string &path) {
  for (const auto &[file, stream] : sim::machine().zone_identifiers())
    if (same_file(file, path))
      return decisions::zone_id(stream);
  return -1;
}

// The world maps a location, and what lies below it, to a zone; elsewhere a
// file is on this computer. The security manager reads no stream here.
int location_zone(const std::string &path) {
  int zone = 0;
  std::size_t longest = 0;
  for (const auto &[place, mapped] : sim::machine().location_zones()) {
    std::string prefix = long_path(place);
    if (prefix.size() >= longest && path.compare(0, prefix.size(), prefix) == 0 &&
        (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      zone = mapped;
      longest = prefix.size();
    }
  }
  return zone;
}

namespace {

// The world's registry: keys and value names matched without letter case,
// as the registry matches them.
class WorldRegistry : public decisions::Registry {
public:
  decisions::RegistryValue value(const std::wstring &key, const std::wstring &name) const override {
    for (const auto &[where, values] : sim::machine().registry())
      if (same_text(text::from_wtf8(where), key))
        for (const auto &[named, value] : values)
          if (same_text(text::from_wtf8(named), name))
            return value;
    return {};
  }
  std::vector<std::wstring> subkeys(const std::wstring &key) const override {
    std::vector<std::wstring> names;
    for (const auto &[where, values] : sim::machine().registry()) {
      std::wstring wide = text::from_wtf8(where);
      if (wide.size() <= key.size() + 1 || wide[key.size()] != L'\\' ||
          !same_text(wide.substr(0, key.size()), key))
        continue;
      std::wstring rest = wide.substr(key.size() + 1);
      rest = rest.substr(0, rest.find(L'\\'));
      bool known = false;
      for (const std::wstring &name : names)
        known = known || same_text(name, rest);
      if (!known)
        names.push_back(rest);
    }
    return names;
  }
};

} // namespace

bool same_path_text(const std::wstring &a, const std::wstring &b) { return same_text(a, b); }

const decisions::Registry &user_registry() {
  static const WorldRegistry registry;
  return registry;
}

// The folder of the program that the world registers; the simulated user
// has no roaming folder of Windows' own.
std::string server_folder(const std::string &progid) {
  std::string program = server_image::program(sim::machine().local_server(progid));
  std::size_t end = program.find_last_of("\\/");
  return end == std::string::npos ? std::string() : program.substr(0, end);
}

std::string roaming_folder() { return {}; }

std::map<std::string, std::vector<std::string>> disabled_items() { return sim::machine().disabled_items(); }

// The simulated Excel is the only one registered: its record is the world's.
ExcelRecord excel_record(const std::string &) { return sim::machine().excel_record(); }

std::string system_message(std::uint32_t hr) { return known_message(hr); }

} // namespace automation
