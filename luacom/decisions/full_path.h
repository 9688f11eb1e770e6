// How a name becomes a full path: the system resolves it (the current
// folder, "." and "..") in UTF-16, and the answer comes back as WTF-8, so
// that no character of a folder's or a file's name is lost on the way, an
// unpaired surrogate included.
#ifndef LUACOM_DECISIONS_FULL_PATH_H
#define LUACOM_DECISIONS_FULL_PATH_H

#include <string>

namespace decisions {

// The system's resolution of a name (GetFullPathNameW on Windows); empty
// where it makes none.
using ResolveName = std::wstring (*)(const std::wstring &name);

// The full path of a WTF-8 name, or the name itself where the system makes
// none.
std::string full_path(const std::string &name, ResolveName resolve);

} // namespace decisions

#endif
