// LocalServer32 as Office writes it: quoted or not, with arguments, as a
// REG_SZ or a REG_EXPAND_SZ value, in one registry view or the other.
#include "registered_server.h"

#include "automation.h"
#include "handles.h"
#include "image_bits.h"
#include "registry.h"
#include "server_image.h"
#include "system_text.h"

#include <windows.h>

#include <objbase.h>

namespace registered_server {
namespace {

using system_text::narrow;
using system_text::widen;

// The command line that the class's LocalServer32 names in one registry
// view, or empty.
std::wstring local_server(const std::wstring &clsid, REGSAM view) {
  handles::RegKey key;
  std::wstring path = L"CLSID\\" + clsid + L"\\LocalServer32";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE | view, key.out()) != ERROR_SUCCESS)
    return {};
  // A REG_EXPAND_SZ value is taken as written: its program is expanded
  // with any other's (images).
  std::wstring text;
  if (!registry::read_text(key, nullptr, text, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND))
    return {};
  return text;
}

// A command line's program with its environment variables expanded, as
// COM expands a REG_EXPAND_SZ registration.
std::wstring expanded(const std::wstring &path) {
  DWORD size = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
  if (size == 0)
    return path;
  std::vector<wchar_t> out(size);
  if (ExpandEnvironmentStringsW(path.c_str(), out.data(), size) == 0)
    return path;
  return out.data();
}

} // namespace

std::vector<std::wstring> images(const CLSID &clsid) {
  std::vector<std::wstring> found;
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    std::wstring image = expanded(widen(server_image::program(narrow(local_server(text, view)))));
    if (!image.empty())
      found.push_back(image);
  }
  return found;
}

std::vector<std::wstring> images(const std::string &progid) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(widen(progid).c_str(), &clsid)))
    return {};
  return images(clsid);
}

} // namespace registered_server

namespace automation {

// Both views name one image where Office registers its class once; where
// they name two, the first that can be read decides.
int server_bits(const std::string &progid) {
  for (const std::wstring &image : registered_server::images(progid))
    if (int bits = image_bits::of(image))
      return bits;
  return 0;
}

} // namespace automation
