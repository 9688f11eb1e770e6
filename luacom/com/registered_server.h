// The program that a class's registration starts, as COM would start it.
#ifndef LUACOM_COM_REGISTERED_SERVER_H
#define LUACOM_COM_REGISTERED_SERVER_H

#include <windows.h>

#include <string>
#include <vector>

namespace registered_server {

// The full paths of the class's local server in both registry views, their
// environment variables expanded: 64-bit Office registers its class in the
// 64-bit view only, a 32-bit one in the 32-bit view. Empty where the class
// is not registered.
std::vector<std::wstring> images(const std::string &progid);
std::vector<std::wstring> images(const CLSID &clsid);

} // namespace registered_server

#endif
