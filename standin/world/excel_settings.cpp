#include "excel_settings.h"

#include "addin_record.h"
#include "letter_case.h"
#include "wtf8.h"

namespace world {
namespace {

bool in_own_folder(const AddIn &addin, const std::string &folder) {
  return addin.file.empty() || (!folder.empty() && same_ignoring_case(addin.path(), folder));
}

// An OPEN value's file, read as everyone reads Excel's record.
std::string file_of(const std::string &value) {
  return text::to_wtf8(decisions::read_open_data(text::from_wtf8(value)).file);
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

std::string open_value_name(size_t index) { return text::to_wtf8(decisions::open_value_name(index)); }

int open_value_index(const std::string &name) { return decisions::open_value_index(text::from_wtf8(name)); }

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
