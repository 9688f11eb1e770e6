// File names and their identity on Windows: the full form of a name, whether
// a file is there, and whether two paths name one file.
#include "files.h"
#include "automation.h"
#include "full_path.h"
#include "handles.h"
#include "paths.h"
#include "system_text.h"

#include <windows.h>

#include <map>
#include <vector>

namespace files {

std::wstring long_form(const std::wstring &path) {
  DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (size == 0)
    return path;
  std::vector<wchar_t> out(size);
  DWORD len = GetLongPathNameW(path.c_str(), out.data(), size);
  return len == 0 || len >= size ? path : std::wstring(out.data(), len);
}

decisions::FileFacts identity(const std::wstring &path) {
  decisions::FileFacts facts;
  facts.path = path;
  handles::FileHandle file(CreateFileW(path.c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (file && GetFileInformationByHandle(file.get(), &info)) {
    facts.identified = true;
    facts.volume = info.dwVolumeSerialNumber;
    facts.id_high = info.nFileIndexHigh;
    facts.id_low = info.nFileIndexLow;
  }
  return facts;
}

} // namespace files

namespace automation {
namespace {

using system_text::same_text;
using system_text::widen;

// The identity of a path as a comparison is handed it: made plain, not yet
// lengthened, as only a comparison by text needs its long form.
decisions::FileFacts identity_of(const std::string &given) {
  return files::identity(decisions::plain_path(widen(given)));
}

// What is known of each path compared so far: a scan compares one file with
// each listed add-in's, and opens it only once. Both arguments of a
// comparison go through it alike, so the order of the two never matters.
class KnownFiles {
public:
  decisions::FileFacts identity(const std::string &given) { return entry(given).facts; }

  decisions::FileFacts long_facts(const std::string &given) {
    Entry &known = entry(given);
    if (!known.lengthened) {
      known.long_path = files::long_form(known.facts.path);
      known.lengthened = true;
    }
    decisions::FileFacts facts = known.facts;
    facts.path = known.long_path;
    return facts;
  }

private:
  struct Entry {
    decisions::FileFacts facts;
    std::wstring long_path;
    bool lengthened = false;
  };

  Entry &entry(const std::string &given) {
    auto found = known_.find(given);
    if (found == known_.end())
      found = known_.emplace(given, Entry{identity_of(given), {}, false}).first;
    return found->second;
  }

  std::map<std::string, Entry> known_;
};

// The run's knowledge of files, from the platform's opening to its closing:
// a file that a later run meets is asked about anew.
std::unique_ptr<KnownFiles> &known_files() {
  static std::unique_ptr<KnownFiles> known;
  return known;
}

// GetFullPathNameW's full form of a name; empty where it makes none.
std::wstring resolved(const std::wstring &name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return {};
  std::vector<wchar_t> full(size);
  DWORD len = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (len == 0 || len >= size)
    return {};
  return std::wstring(full.data(), len);
}

} // namespace

void open_file_knowledge() { known_files() = std::make_unique<KnownFiles>(); }

void close_file_knowledge() { known_files().reset(); }

std::string full_path(const std::string &name) { return decisions::full_path(name, resolved); }

std::string long_path(const std::string &path) { return system_text::narrow(files::long_form(widen(path))); }

bool file_exists(const std::string &path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool same_file(const std::string &a, const std::string &b) {
  KnownFiles uncached;
  KnownFiles &known = known_files() ? *known_files() : uncached;
  decisions::FileFacts first = known.identity(a);
  decisions::FileFacts second = known.identity(b);
  if (!first.identified || !second.identified) {
    first = known.long_facts(a);
    second = known.long_facts(b);
  }
  return decisions::same_file(first, second, same_text);
}

} // namespace automation
