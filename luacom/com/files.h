// File identity on Windows, shared by the comparison of paths and the
// matching of Excel's processes with its registration, and what the files
// platform keeps while the binding is open.
#ifndef LUACOM_COM_FILES_H
#define LUACOM_COM_FILES_H

#include <string>

#include "paths.h"

namespace files {

// The long form of a path, where the file exists; the path itself otherwise.
std::wstring long_form(const std::wstring &path);

// What the system knows of a path's file: its volume and file id, where it
// can be opened (even without access to its contents); the path is kept as
// given.
decisions::FileFacts identity(const std::wstring &path);

} // namespace files

namespace automation {

// The identities of the files that the run compares, learnt once each while
// the platform is open; same_file asks anew outside that time.
void open_file_knowledge();
void close_file_knowledge();

} // namespace automation

#endif
