// The running object table on Windows: every object that a program has
// entered there, as an automation object. An application registers one
// instance under its class, which GetObject finds; its documents are entered
// under their names, and through them the table reaches every other
// instance of the application.
#include "automation.h"
#include "dispatch.h"
#include "handles.h"
#include "wtf8.h"

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

namespace automation {

namespace {

using Microsoft::WRL::ComPtr;

// The name under which RegisterActiveObject enters a class's instance:
// "!{CLSID}". Empty for a class that is not registered.
std::wstring class_entry(const std::string &progid) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(text::from_wtf8(progid).c_str(), &clsid)))
    return {};
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  return std::wstring(L"!") + text;
}

bool named(IMoniker *moniker, const std::wstring &name) {
  if (name.empty())
    return false;
  ComPtr<IBindCtx> context;
  handles::CoTask<wchar_t> shown;
  if (FAILED(CreateBindCtx(0, &context)) ||
      FAILED(moniker->GetDisplayName(context.Get(), nullptr, shown.out())))
    return false;
  return lstrcmpiW(shown.get(), name.c_str()) == 0;
}

} // namespace

std::vector<ObjectPtr> running_objects(const std::string &progid) {
  std::vector<ObjectPtr> found;
  std::wstring own_entry = class_entry(progid);
  ComPtr<IRunningObjectTable> table;
  ComPtr<IEnumMoniker> entries;
  if (FAILED(GetRunningObjectTable(0, &table)) || FAILED(table->EnumRunning(&entries)))
    return found;
  for (;;) {
    ComPtr<IMoniker> name;
    if (entries->Next(1, &name, nullptr) != S_OK)
      break;
    if (named(name.Get(), own_entry))
      continue;
    // An entry whose program has gone, or that answers no automation
    // calls, reaches nothing.
    ComPtr<IUnknown> object;
    ComPtr<IDispatch> automated;
    if (SUCCEEDED(table->GetObject(name.Get(), &object)) && SUCCEEDED(object.As(&automated)))
      found.push_back(dispatch::wrap(std::move(automated)));
  }
  return found;
}

} // namespace automation
