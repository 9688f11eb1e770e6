// Names as Windows reads them, before anything opens them: the trailing dots
// and blanks that it drops from a name's last component, and the names that are
// devices rather than files in any folder and with any extension.
#ifndef LUACOM_DECISIONS_WINDOWS_NAMES_H
#define LUACOM_DECISIONS_WINDOWS_NAMES_H

#include <string>

namespace decisions {

// The name without the dots and blanks at the end of its last component, which
// Windows drops as it opens the file ("Tools.xlam. " opens "Tools.xlam"); a
// last component of dots only ("..") or of nothing but them stays as it is.
std::wstring without_trailing_dots(const std::wstring &name);

// Whether the name is a device's: a `\\.\` path, or a last component that is a
// DOS device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$,
// CONOUT$) in any letter case, with any extension, and blanks before it.
// Behind `\\?\` a name is taken literally, and is a file's.
bool names_device(const std::wstring &name);

} // namespace decisions

#endif
