// The program that a class's local server registration starts, read from
// its command line as Windows reads it.
#ifndef LUACOM_SERVER_IMAGE_H
#define LUACOM_SERVER_IMAGE_H

#include <string>

namespace server_image {

// The file name of the program that a LocalServer32 command line starts:
// `"C:\Program Files\Office\EXCEL.EXE" /automation` and the same path
// unquoted both give "EXCEL.EXE". Empty for an empty command line.
std::string file_name(const std::string &command);

// The program's path as the command line gives it, without its quotes and
// arguments: `C:\Program Files\Office\EXCEL.EXE` for both forms above.
std::string program(const std::string &command);

} // namespace server_image

#endif
