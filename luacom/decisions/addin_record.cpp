/*
 * Works out what the add-in record says, and how to edit it, from values the caller has already
 * read; no registry call is made here. open_value_index decides which values count, open_values
 * puts those in order, and read_open_data splits one value's data. recorded_state and
 * without_files both match files through names_file, so a report and an edit agree on what names
 * an add-in. An edit is only a plan, which the caller applies in the order of SettingsEdit's
 * fields.
 */
#include "addin_record.h"

#include <algorithm>
#include <utility>

namespace decisions {
namespace {

const wchar_t open_prefix[] = L"OPEN";
// Less one for the terminating null: five elements, four letters.
const size_t prefix_size = sizeof open_prefix / sizeof open_prefix[0] - 1;

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring trimmed(const std::wstring &text) {
  size_t first = 0, last = text.size();
  while (first < last && is_blank(text[first]))
    ++first;
  while (last > first && is_blank(text[last - 1]))
    --last;
  return text.substr(first, last - first);
}

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

std::wstring unquoted(const std::wstring &text) {
  std::wstring t = trimmed(text);
  // The size test keeps a lone quote from serving as both ends. Blanks just inside the quotes go
  // too.
  if (t.size() >= 2 && t.front() == L'"' && t.back() == L'"')
    return trimmed(t.substr(1, t.size() - 2));
  return t;
}

bool has_folder(const std::wstring &file) { return file.find_first_of(L"\\/") != std::wstring::npos; }

std::wstring folder_of(const std::wstring &path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring name_of(const std::wstring &path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring without_trailing_slash(std::wstring folder) {
  while (folder.size() > 1 && folder.back() == L'\\')
    folder.pop_back();
  return folder;
}

bool names_any(const std::wstring &given, const std::vector<std::wstring> &files,
               const std::vector<std::wstring> &own_folders, SameText same_text) {
  return std::any_of(files.begin(), files.end(), [&](const std::wstring &file) {
    return names_file(given, file, own_folders, same_text);
  });
}

} // namespace

std::wstring open_value_name(size_t index) {
  return index == 0 ? std::wstring(open_prefix) : open_prefix + std::to_wstring(index);
}

// For open12 the four letters match in upper case, then 1 and 1 * 10 + 2 give 12.
int open_value_index(const std::wstring &name) {
  if (name.size() < prefix_size)
    return -1;
  for (size_t i = 0; i < prefix_size; ++i)
    if (ascii_upper(name[i]) != open_prefix[i])
      return -1;
  if (name.size() == prefix_size)
    return 0;
  // A leading zero is another name; six digits are more add-ins than any
  // Excel holds, and keep the index an int.
  if (name.size() > prefix_size + 6 || name[prefix_size] == L'0')
    return -1;
  int index = 0;
  for (size_t i = prefix_size; i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9')
      return -1;
    index = index * 10 + (name[i] - L'0');
  }
  return index;
}

// From /R "C:\My Add\a.xll" the loop takes /R, and the rest becomes C:\My Add\a.xll. Switches must
// go first, since unquoted looks for quotes at the two ends of what is left.
OpenData read_open_data(const std::wstring &data) {
  OpenData read;
  std::wstring rest = trimmed(data);
  // A switch is a slash and letters up to a blank; a path never starts
  // with a lone slash in this record.
  while (rest.size() > 1 && rest[0] == L'/') {
    size_t blank = rest.find_first_of(L" \t");
    read.switches.push_back(rest.substr(0, blank));
    rest = blank == std::wstring::npos ? std::wstring() : trimmed(rest.substr(blank));
  }
  read.file = unquoted(rest);
  return read;
}

std::vector<RegistryValue> open_values(const std::vector<RegistryValue> &options) {
  std::vector<std::pair<int, RegistryValue>> indexed;
  for (const RegistryValue &value : options) {
    int index = open_value_index(value.name);
    if (index >= 0)
      indexed.emplace_back(index, value);
  }
  // By number, so OPEN2 comes before OPEN10; stable, so names that differ only in case keep the
  // order they came in.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<RegistryValue> ordered;
  for (auto &entry : indexed)
    ordered.push_back(std::move(entry.second));
  return ordered;
}

bool names_file(const std::wstring &given, const std::wstring &path,
                const std::vector<std::wstring> &own_folders, SameText same_text) {
  std::wstring file = plain_path(unquoted(given));
  std::wstring target = plain_path(path);
  if (file.empty() || target.empty())
    return false;
  // A given folder has to match in full; own_folders matter only to a bare name.
  if (has_folder(file))
    return same_text(file, target);
  if (!same_text(file, name_of(target)))
    return false;
  // A bare a.xlam names C:\Lib\a.xlam only if C:\Lib is an own folder. folder_of leaves no
  // trailing backslash, so each own folder loses its trailing ones before the comparison.
  std::wstring folder = folder_of(target);
  return std::any_of(own_folders.begin(), own_folders.end(), [&](const std::wstring &own) {
    return same_text(without_trailing_slash(plain_path(own)), folder);
  });
}

Recorded recorded_state(const std::wstring &path, const std::vector<RegistryValue> &options,
                        const std::vector<std::wstring> &manager,
                        const std::vector<std::wstring> &own_folders, SameText same_text) {
  // OPEN values are asked first, so a file that both parts of the record name counts as switched
  // on.
  for (const RegistryValue &value : open_values(options))
    if (names_file(read_open_data(value.data).file, path, own_folders, same_text))
      return Recorded::switched_on;
  for (const std::wstring &name : manager)
    if (names_file(name, path, own_folders, same_text))
      return Recorded::listed_off;
  return Recorded::absent;
}

SettingsEdit without_files(const std::vector<RegistryValue> &options,
                           const std::vector<std::wstring> &manager, const std::vector<std::wstring> &files,
                           const std::vector<std::wstring> &own_folders, SameText same_text) {
  SettingsEdit edit;
  std::vector<RegistryValue> before = open_values(options);
  std::vector<RegistryValue> kept;
  for (const RegistryValue &value : before)
    if (!names_any(read_open_data(value.data).file, files, own_folders, same_text))
      kept.push_back(value);
  // Equal counts mean that no OPEN value named a file: none is touched then, even where the
  // numbering has gaps.
  if (kept.size() != before.size()) {
    // Renumbered from OPEN: a value keeps its name only where it already
    // has the one its position gives it.
    std::vector<RegistryValue> after;
    for (size_t i = 0; i < kept.size(); ++i)
      after.push_back({open_value_name(i), kept[i].data});
    // Taking b out of OPEN=a, OPEN1=b, OPEN2=c must leave OPEN=a, OPEN1=c. OPEN stays, OPEN1 is
    // deleted for its data and OPEN2 for having no place left, and then OPEN1=c is written.
    for (const RegistryValue &value : before) {
      int index = open_value_index(value.name);
      // The index is never negative, as open_values drops such names, and its bound is tested
      // before after[index] is read. The name is compared with its case, so open1 is deleted and
      // written anew as OPEN1; registry names ignore case, so deleting last would remove the new
      // value.
      bool stays = static_cast<size_t>(index) < after.size() && after[index].data == value.data &&
                   value.name == after[index].name;
      if (!stays)
        edit.delete_options.push_back(value.name);
    }
    for (const RegistryValue &value : after) {
      bool there = std::any_of(before.begin(), before.end(), [&](const RegistryValue &b) {
        return b.name == value.name && b.data == value.data;
      });
      if (!there)
        edit.set_options.push_back(value);
    }
  }
  for (const std::wstring &name : manager)
    if (names_any(name, files, own_folders, same_text))
      edit.delete_manager.push_back(name);
  return edit;
}

} // namespace decisions
