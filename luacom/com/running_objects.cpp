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

// The moniker's name as the table shows it; empty where it gives none.
std::wstring shown_name(IMoniker *moniker) {
  ComPtr<IBindCtx> context;
  handles::CoTask<wchar_t> shown;
  if (FAILED(CreateBindCtx(0, &context)) ||
      FAILED(moniker->GetDisplayName(context.Get(), nullptr, shown.out())) || shown.get() == nullptr)
    return {};
  return shown.get();
}

// The entry's object, asked of the table only now. Under Wine a weakly
// entered object that has gone answers S_FALSE with no object: that entry,
// like one whose program has gone, holds nothing; one that answers no
// automation calls reaches nothing either.
Result object_of(const ComPtr<IRunningObjectTable> &table, const ComPtr<IMoniker> &moniker) {
  ComPtr<IUnknown> object;
  HRESULT hr = table->GetObject(moniker.Get(), &object);
  if (FAILED(hr))
    return failure(static_cast<std::uint32_t>(hr));
  ComPtr<IDispatch> automated;
  if (hr != S_OK || !object || FAILED(object.As(&automated)) || !automated)
    return success();
  return success(dispatch::wrap(std::move(automated)));
}

} // namespace

std::vector<RunningEntry> running_entries(const std::string &progid) {
  std::vector<RunningEntry> found;
  std::wstring own_entry = class_entry(progid);
  ComPtr<IRunningObjectTable> table;
  ComPtr<IEnumMoniker> entries;
  if (FAILED(GetRunningObjectTable(0, &table)) || FAILED(table->EnumRunning(&entries)) || !entries)
    return found;
  for (;;) {
    ComPtr<IMoniker> moniker;
    if (entries->Next(1, &moniker, nullptr) != S_OK || !moniker)
      break;
    std::wstring name = shown_name(moniker.Get());
    if (!own_entry.empty() && lstrcmpiW(name.c_str(), own_entry.c_str()) == 0)
      continue;
    found.push_back({text::to_wtf8(name), [table, moniker] { return object_of(table, moniker); }});
  }
  return found;
}

} // namespace automation
