// How Excel records its add-ins between runs, read once for everyone who
// reads or edits that record: the tool's report of an add-in's state, the
// stand-ins' world model, and the recipes' clean-up where Excel itself can
// no longer be asked (their shared pieces follow these rules, and their
// tests take their cases from this decision's table).
//
// Under HKCU\Software\Microsoft\Office\<version>\Excel Excel keeps
//
//   Options         OPEN, OPEN1, OPEN2, ... one per switched-on add-in, in
//                   the order it loads them, numbered without gaps; the data
//                   is the bare file name of one in Excel's own add-in
//                   folders, a quoted full path for any other, and may start
//                   with switches such as /R (read-only)
//   Add-in Manager  one value per listed add-in outside those folders that
//                   is switched off: its full path is the value's name
//
// Texts here are as the registry holds them; whether two paths are one file
// is the caller's rule (SameText, CompareStringOrdinal on Windows).
#ifndef LUACOM_DECISIONS_ADDIN_RECORD_H
#define LUACOM_DECISIONS_ADDIN_RECORD_H

#include "paths.h"

#include <string>
#include <vector>

namespace decisions {

// The name of the OPEN value at `index`: "OPEN", "OPEN1", ...
std::wstring open_value_name(size_t index);
// The index of a value named so (letter case aside); -1 for any other name,
// such as "OPEN01" or "OPENX", which Excel neither reads nor writes.
int open_value_index(const std::wstring &name);

// What an OPEN value's data says: the switches before the file, and the
// file as given, quotes and surrounding blanks gone. A file with no folder
// in it is one of Excel's own add-in folders.
struct OpenData {
  std::vector<std::wstring> switches;
  std::wstring file;
};
OpenData read_open_data(const std::wstring &data);

struct RegistryValue {
  std::wstring name;
  std::wstring data;
};

// The OPEN values among the values of Options (which holds Excel's other
// options too), in Excel's order: by index.
std::vector<RegistryValue> open_values(const std::vector<RegistryValue> &options);

// Whether a file as the record gives it (an OPEN value's file, or an
// Add-in Manager value's name) is `path`, a full path: a bare name stands
// for the file of that name in any of `own_folders`, Excel's own add-in
// folders.
bool names_file(const std::wstring &given, const std::wstring &path,
                const std::vector<std::wstring> &own_folders, SameText same_text);

// What the record says of one file: switched on (an OPEN value names it),
// listed but off (Add-in Manager names it), or nothing.
enum class Recorded { absent, listed_off, switched_on };
Recorded recorded_state(const std::wstring &path, const std::vector<RegistryValue> &options,
                        const std::vector<std::wstring> &manager,
                        const std::vector<std::wstring> &own_folders, SameText same_text);

// The registry edits that take `files` out of the record in Excel's own
// format: the OPEN values that name one of them go and the others move up,
// keeping their order, so that OPEN, OPEN1, ... stay without gaps; the
// Add-in Manager values that name one go. No edit where none names them.
struct SettingsEdit {
  std::vector<std::wstring> delete_options; // OPEN value names to delete, first
  std::vector<RegistryValue> set_options;   // then OPEN values to write
  std::vector<std::wstring> delete_manager; // Add-in Manager value names to delete
  bool empty() const { return delete_options.empty() && set_options.empty() && delete_manager.empty(); }
};
SettingsEdit without_files(const std::vector<RegistryValue> &options,
                           const std::vector<std::wstring> &manager, const std::vector<std::wstring> &files,
                           const std::vector<std::wstring> &own_folders, SameText same_text);

} // namespace decisions

#endif
