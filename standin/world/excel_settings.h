// Excel's own record of its add-ins between runs, as it keeps it in the
// user's registry under HKCU\Software\Microsoft\Office\16.0\Excel:
//
//   Options        OPEN, OPEN1, OPEN2, ... one per switched-on add-in: the
//                  bare file name of one in Excel's own add-in folders, a
//                  quoted full path for any other
//   Add-in Manager one value per listed add-in outside those folders that
//                  is switched off, its full path as the value's name
//
// Excel reads both as it starts and writes both as it closes, not at each
// change. Portable: the COM stand-in only moves these values in and out of
// the registry.
#ifndef STANDIN_WORLD_EXCEL_SETTINGS_H
#define STANDIN_WORLD_EXCEL_SETTINGS_H

#include <string>
#include <vector>

#include "world.h"

namespace world {

struct ExcelSettings {
  std::vector<std::string> open;    // the data of OPEN, OPEN1, ..., in that order
  std::vector<std::string> manager; // Add-in Manager's value names
};

// The name of the value at `index` among the OPEN values: "OPEN", "OPEN1", ...
std::string open_value_name(size_t index);
// The index that a value name of that form has; -1 for any other name.
int open_value_index(const std::string &name);

// What Excel writes as it closes. `folder` is its add-ins folder (empty for
// none); an add-in of the built-in world, known by its title only, stands
// for one in Office's own library folder.
ExcelSettings settings_of(const std::vector<AddIn> &addins, const std::string &folder);

// What Excel takes from its settings as it starts, once it has listed its
// folder: the files they name are listed (whether or not they are still
// there) and every add-in's state is theirs. Given only where Excel has
// written settings before; a first start keeps the world's states.
void apply_settings(Excel &excel, const ExcelSettings &settings, const std::string &folder);

} // namespace world

#endif
