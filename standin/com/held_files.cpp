#include "held_files.h"

#include "wtf8.h"

#include <set>

namespace standin {
namespace {

// Opened without sharing, as Excel opens what it loads: no other process
// may write, rename or delete it meanwhile.
handles::FileHandle open_unshared(const std::string &file) {
  return handles::FileHandle(CreateFileW(text::from_wtf8(file).c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::set<std::string> switched_on_files(const world::Excel &excel) {
  std::set<std::string> files;
  for (const world::AddIn &addin : excel.addins())
    if (addin.installed && !addin.file.empty())
      files.insert(addin.file);
  return files;
}

} // namespace

void HeldFiles::follow(const world::Excel &excel) {
  if (!excel.holds_files())
    return;
  std::set<std::string> wanted = switched_on_files(excel);
  for (auto held = held_.begin(); held != held_.end();)
    held = wanted.count(held->first) ? std::next(held) : held_.erase(held);
  for (const std::string &file : wanted) {
    if (held_.count(file))
      continue;
    // A file that is not there (or that another program holds) is not
    // Excel's to hold; it tries again at the next change.
    handles::FileHandle handle = open_unshared(file);
    if (handle)
      held_.emplace(file, std::move(handle));
  }
}

} // namespace standin
