#include "excel_settings.h"

#include "letter_case.h"

namespace world {
namespace {

const char open_prefix[] = "OPEN";

bool in_own_folder(const AddIn &addin, const std::string &folder) {
  return addin.file.empty() || (!folder.empty() && same_ignoring_case(addin.path(), folder));
}

// An OPEN value's file: Excel may put a switch such as /R before it, and
// quotes a full path.
std::string file_of(std::string value) {
  while (value.size() > 1 && value[0] == '/') {
    size_t blank = value.find(' ');
    value = blank == std::string::npos ? std::string() : value.substr(blank + 1);
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

bool names_folder(const std::string &file) { return file.find_first_of("\\/") != std::string::npos; }

// A file that Excel lists from its settings, titled by its name as one
// without a Title property is.
AddIn listed_file(const std::string &file, bool installed) {
  AddIn addin{{}, installed, file};
  std::string name = addin.name();
  size_t dot = name.rfind('.');
  addin.title = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return addin;
}

} // namespace

std::string open_value_name(size_t index) {
  return index == 0 ? std::string(open_prefix) : open_prefix + std::to_string(index);
}

int open_value_index(const std::string &name) {
  const size_t prefix = sizeof open_prefix - 1;
  if (name.size() < prefix || !same_ignoring_case(name.substr(0, prefix), open_prefix))
    return -1;
  if (name.size() == prefix)
    return 0;
  if (name.size() > prefix + 6 || name[prefix] == '0')
    return -1;
  int index = 0;
  for (size_t i = prefix; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9')
      return -1;
    index = index * 10 + (name[i] - '0');
  }
  return index;
}

ExcelSettings settings_of(const std::vector<AddIn> &addins, const std::string &folder) {
  ExcelSettings settings;
  for (const AddIn &addin : addins) {
    bool own = in_own_folder(addin, folder);
    if (addin.installed)
      settings.open.push_back(own ? addin.name() : '"' + addin.full_name() + '"');
    else if (!own)
      settings.manager.push_back(addin.full_name());
  }
  return settings;
}

void apply_settings(Excel &excel, const ExcelSettings &settings, const std::string &folder) {
  for (size_t i = 0; i < excel.addins().size(); ++i)
    excel.set_installed(static_cast<int>(i), false);
  for (const std::string &file : settings.manager)
    if (!file.empty())
      excel.set_installed(excel.list(listed_file(file, false)), false);
  for (const std::string &value : settings.open) {
    std::string file = file_of(value);
    if (file.empty())
      continue;
    if (names_folder(file)) {
      excel.set_installed(excel.list(listed_file(file, true)), true);
      continue;
    }
    // A bare name is a file of Excel's own folders, listed as it started;
    // one that is gone from there stays unlisted, as Excel reports it.
    for (size_t i = 0; i < excel.addins().size(); ++i) {
      const AddIn &addin = excel.addin(static_cast<int>(i));
      if (in_own_folder(addin, folder) && same_ignoring_case(addin.name(), file)) {
        excel.set_installed(static_cast<int>(i), true);
        break;
      }
    }
  }
}

} // namespace world
