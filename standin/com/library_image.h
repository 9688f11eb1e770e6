// The stand-in's program with its type library inside, as EXCEL.EXE carries
// Excel's: Office registers that program as the library's file, and names
// no library under the class.
#ifndef STANDIN_COM_LIBRARY_IMAGE_H
#define STANDIN_COM_LIBRARY_IMAGE_H

#include <windows.h>

namespace standin {

// Copies this program to `image` with the saved library `library` as its
// TYPELIB resource 1, where LoadTypeLib looks for it in a program.
HRESULT save_library_image(const wchar_t *library, const wchar_t *image);

} // namespace standin

#endif
