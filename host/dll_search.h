// Where the tool's process loads DLLs from, once it runs.
#ifndef HOST_DLL_SEARCH_H
#define HOST_DLL_SEARCH_H

namespace host {

// Installers run this tool from download folders, where anyone may have left
// a DLL named like a system one. lua51.dll and luacom.dll are imports and are
// loaded from the tool's folder before wmain starts; every DLL loaded after
// this, by COM, OLE Automation or user32, comes from System32 alone.
void load_system_dlls_only();

} // namespace host

#endif
