// Automation objects over IDispatch: each holds one interface and what has
// been learnt of its object's members.
#ifndef LUACOM_COM_DISPATCH_H
#define LUACOM_COM_DISPATCH_H

#include "automation.h"

#include <windows.h>

#include <oaidl.h>
#include <wrl/client.h>

namespace dispatch {

// The object for an interface. `clsid`: the object's class, where it is
// known, whose registration may name its type library.
automation::ObjectPtr wrap(Microsoft::WRL::ComPtr<IDispatch> object, const CLSID *clsid = nullptr);

// The interface of one of this backend's objects; null for any other.
IDispatch *interface_of(const automation::ObjectPtr &object);

} // namespace dispatch

#endif
