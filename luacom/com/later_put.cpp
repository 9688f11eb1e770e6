// A put made later from another thread: the watchdog's, while the run's own
// thread waits inside a call that gets no answer. COM hands an interface to
// another apartment marshalled: here, from the apartment that holds it, and
// taken out in the thread that makes the put, which joins the
// multithreaded apartment. (Entered in the Global Interface Table, table
// marshalled, a proxy kept its server's reference under Wine after it was
// revoked.)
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

// The interface, marshalled once for another apartment: taken out by the
// put, or unused as its owner goes.
class Entry {
public:
  explicit Entry(ComPtr<IStream> stream) : stream_(std::move(stream)) {}
  // Unused, it is taken out here, in the apartment that marshalled it, and
  // let go: under Wine, CoReleaseMarshalData of a proxy's marshalling kept
  // the server's reference, and an Excel that had quit never closed.
  ~Entry() {
    if (!stream_)
      return;
    ComPtr<IDispatch> unused;
    CoGetInterfaceAndReleaseStream(stream_.Detach(), IID_PPV_ARGS(&unused));
  }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;

  Result put(const std::wstring &member, const Value &value) {
    if (!stream_)
      return failure(hresult::fail);
    ComPtr<IDispatch> object;
    // The stream is released by the call, whatever it answers.
    HRESULT hr = CoGetInterfaceAndReleaseStream(stream_.Detach(), IID_PPV_ARGS(&object));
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
  ComPtr<IStream> stream_;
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
  ComPtr<IStream> stream;
  if (dispatch == nullptr || FAILED(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, dispatch, &stream)))
    return [] { return failure(hresult::fail); };
  auto entry = std::make_shared<Entry>(std::move(stream));
  std::wstring name = text::from_wtf8(member);
  return [entry, name, value] {
    Joined joined;
    return entry->put(name, value);
  };
}

} // namespace automation
