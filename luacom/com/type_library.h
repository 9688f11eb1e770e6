// A server's type information as this process can read it without asking
// the server: its registered type library, found through the registry of
// the class or of the interface, in either registry view.
#ifndef LUACOM_COM_TYPE_LIBRARY_H
#define LUACOM_COM_TYPE_LIBRARY_H

#include <windows.h>

#include <oaidl.h>
#include <wrl/client.h>

#include <string>

namespace type_library {

// The default interface of the class, from the library that the class's
// registration names, else from the one inside the program that its
// LocalServer32 starts; null where there is neither.
Microsoft::WRL::ComPtr<ITypeInfo> of_class(const CLSID &clsid);

// The interface that `info` describes, from its attributes; false where
// they cannot be read. One call into the server for its own type information.
bool interface_id(ITypeInfo *info, GUID &iid);

// An in-process copy of a server's type information for interface `iid`:
// found by the interface's registration, or else by the library that the
// server's type information names. Asks the server one or two questions,
// whatever the size of its library; null where the machine has no copy.
Microsoft::WRL::ComPtr<ITypeInfo> in_process_copy(ITypeInfo *remote, const GUID &iid);

// The dispatch interface that member `id` of an in-process `info` hands
// back, as its description declares it (AddIns.Item: AddIn); null where it
// declares none (a VARIANT, a plain IDispatch, no object at all).
Microsoft::WRL::ComPtr<ITypeInfo> result_interface(ITypeInfo *info, DISPID id);

// Whether only a DLL serves the class (InprocServer32 and no LocalServer32).
bool in_process_only(const CLSID &clsid);

std::wstring guid_text(const GUID &guid);

} // namespace type_library

#endif
