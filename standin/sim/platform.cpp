// The simulated automation platform: the binding's calls reach the stand-in
// machine instead of COM, on a simulated clock that pauses advance at once.
#include "automation.h"
#include "machine.h"

#include <filesystem>

namespace automation {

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

bool server_running(const std::string &progid, unsigned) { return sim::machine().server_running(progid); }

bool watch_window_process(std::int64_t window) { return sim::machine().watch_window(window); }

bool await_watched_process(unsigned milliseconds) { return sim::machine().await_watched(milliseconds); }

bool end_watched_process() { return sim::machine().end_watched(); }

std::string system_message(std::uint32_t hr) { return known_message(hr); }

} // namespace automation
