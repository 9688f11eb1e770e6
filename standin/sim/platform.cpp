// The simulated automation platform: the binding's calls reach the stand-in
// machine instead of COM, on a simulated clock that pauses advance at once.
#include "automation.h"
#include "machine.h"

#include "paths.h"
#include "pe_image.h"
#include "world.h"
#include "wtf8.h"

#include <filesystem>
#include <fstream>
#include <locale>
#include <sys/stat.h>

namespace automation {
namespace {

// Letter case folded as Windows' file systems fold it, beyond ASCII too: each
// UTF-16 unit to its upper case, by the C.UTF-8 locale's table (the
// simulation stands for Windows, whose paths ignore case).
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

bool same_text(const std::wstring &a, const std::wstring &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i]))
      return false;
  return true;
}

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

} // namespace

void open_platform() {}

void close_platform() {}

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

std::vector<std::uint32_t> server_processes(const std::string &progid) {
  return sim::machine().server_processes(progid);
}

// The simulated Excel is the stand-in itself, of this build's bitness.
int server_bits(const std::string &) { return world::own_bits; }

int window_bits(std::int64_t window) {
  return sim::machine().window_process_id(window) ? world::own_bits : 0;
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

std::string system_message(std::uint32_t hr) { return known_message(hr); }

} // namespace automation
