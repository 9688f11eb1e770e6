#include "dll_search.h"

#include <windows.h>

namespace host {

// The call is looked up because Windows 7 without KB2533623 lacks it; there
// the current folder is at least taken out of the search.
void load_system_dlls_only() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI *)(DWORD);
  FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(found));
  if (set_default == nullptr || !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32))
    SetDllDirectoryW(L"");
}

} // namespace host
