// A put made later from another thread: the watchdog's, while the run's own
// thread waits inside a call that gets no answer. COM hands an interface to
// another apartment through the process's Global Interface Table: it is
// entered there now, from the apartment that holds it, and taken out in the
// thread that makes the put, which joins the multithreaded apartment.
#include "automation.h"
#include "dispatch.h"
#include "handles.h"
#include "variant.h"
#include "wtf8.h"

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <memory>

namespace automation {
namespace {

using Microsoft::WRL::ComPtr;

// An interface's entry in the table, taken out as its owner goes.
class Entry {
public:
  Entry(ComPtr<IGlobalInterfaceTable> table, DWORD cookie) : table_(std::move(table)), cookie_(cookie) {}
  ~Entry() { table_->RevokeInterfaceFromGlobal(cookie_); }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;

  Result put(const std::wstring &member, const Value &value) const {
    ComPtr<IDispatch> object;
    HRESULT hr = table_->GetInterfaceFromGlobal(cookie_, IID_PPV_ARGS(&object));
    if (FAILED(hr))
      return failure(static_cast<std::uint32_t>(hr));
    DISPID id = DISPID_UNKNOWN;
    std::wstring name = member;
    LPOLESTR names[] = {name.data()};
    hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
      return failure(static_cast<std::uint32_t>(hr));
    handles::Variant arg = variant::to_variant(value);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{arg.get(), &named, 1, 1};
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                        nullptr);
    return FAILED(hr) ? failure(static_cast<std::uint32_t>(hr)) : success();
  }

private:
  ComPtr<IGlobalInterfaceTable> table_;
  DWORD cookie_;
};

// COM for the thread that makes the put, where it has none yet.
class Joined {
public:
  Joined() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~Joined() {
    if (joined_)
      CoUninitialize();
  }
  Joined(const Joined &) = delete;
  Joined &operator=(const Joined &) = delete;

private:
  bool joined_;
};

} // namespace

LaterPut put_later(const ObjectPtr &object, const std::string &member, const Value &value) {
  IDispatch *dispatch = dispatch::interface_of(object);
  ComPtr<IGlobalInterfaceTable> table;
  DWORD cookie = 0;
  if (dispatch == nullptr ||
      FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&table))) ||
      FAILED(table->RegisterInterfaceInGlobal(dispatch, IID_IDispatch, &cookie)))
    return [] { return failure(hresult::fail); };
  auto entry = std::make_shared<Entry>(std::move(table), cookie);
  std::wstring name = text::from_wtf8(member);
  return [entry, name, value] {
    Joined joined;
    return entry->put(name, value);
  };
}

} // namespace automation
