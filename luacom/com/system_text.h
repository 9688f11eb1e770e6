// Text as the system takes it: UTF-16 at the Windows API, WTF-8 on the Lua
// side (so that a lone surrogate in a file name survives the round trip),
// and names compared as the file system compares them.
#ifndef LUACOM_COM_SYSTEM_TEXT_H
#define LUACOM_COM_SYSTEM_TEXT_H

#include <string>

#include <windows.h>

#include "wtf8.h"

namespace system_text {

inline std::wstring widen(const std::string &text) { return text::from_wtf8(text); }

inline std::string narrow(const std::wstring &text) { return text::to_wtf8(text); }

// Names compared by the file system's rule (decisions::same_name, in
// paths.h): CompareStringOrdinal with case ignored is Windows' own
// implementation of it, with the system's table, which folds letter case
// beyond ASCII too, as NTFS does.
inline bool same_text(const std::wstring &a, const std::wstring &b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

} // namespace system_text

#endif
