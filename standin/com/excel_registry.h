// Where Excel keeps its add-ins between runs: the user's registry, under
// HKCU\Software\Microsoft\Office\16.0\Excel (world/excel_settings.h says
// what the values mean).
#ifndef STANDIN_COM_EXCEL_REGISTRY_H
#define STANDIN_COM_EXCEL_REGISTRY_H

#include "excel_settings.h"
#include "office_policies.h"

#include <map>
#include <string>
#include <vector>

namespace excel_registry {

// The settings as an Excel that starts reads them; false where no Excel has
// written any for this user yet.
bool read(world::ExcelSettings &out);

// Replaces them, as an Excel that closes does.
bool write(const world::ExcelSettings &settings);

// Records the files of add-ins as disabled under the version's Disabled
// Items, as an Excel that they crashed left them there (world.h's
// disabled_items); nothing for none.
bool write_disabled_items(const std::string &version, const std::vector<std::string> &files);

// Writes the world's values of the user's registry (world.h's registry:
// Office's policies and settings), as an administrator's policy or the user
// left them there before Excel started.
bool write_values(const std::map<std::string, std::map<std::string, decisions::RegistryValue>> &keys);

} // namespace excel_registry

#endif
