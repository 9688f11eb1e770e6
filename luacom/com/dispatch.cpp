// The automation object: names to DISPIDs, members' kinds, and Invoke, with
// what Invoke answers turned into results. An object is released when the
// Lua userdata holding it is collected.
#include "dispatch.h"

#include "handles.h"
#include "member_kind.h"
#include "type_library.h"
#include "variant.h"
#include "wtf8.h"

#include <map>
#include <memory>
#include <utility>

namespace dispatch {
namespace {

using automation::failure;
using automation::Member;
using automation::ObjectPtr;
using automation::Result;
using automation::success;
using automation::Value;
using Microsoft::WRL::ComPtr;

Result failed_with(HRESULT hr) { return failure(static_cast<std::uint32_t>(hr)); }

// What has been learnt of one automation object: its type information and
// the members looked up in it. Each look-up is a call into the server, so it
// is made once, and wrappers of the same object share it: COM hands out one
// proxy per object and interface, so the interface pointer names the object.
struct Knowledge {
  bool type_info_checked = false;
  ComPtr<ITypeInfo> type_info;
  ComPtr<ITypeInfo2> type_info2;
  std::map<std::string, DISPID> ids;
  member_kind::Kinds kinds;
};

std::shared_ptr<Knowledge> knowledge_of(IDispatch *object) {
  static std::map<IDispatch *, std::weak_ptr<Knowledge>> known;
  for (auto it = known.begin(); it != known.end();)
    it = it->second.expired() ? known.erase(it) : std::next(it);
  std::shared_ptr<Knowledge> found = known[object].lock();
  if (!found) {
    found = std::make_shared<Knowledge>();
    known[object] = found;
  }
  return found;
}

class Dispatch : public automation::Object {
public:
  Dispatch(ComPtr<IDispatch> object, const CLSID *clsid)
      : dispatch_(std::move(object)), known_(knowledge_of(dispatch_.Get())) {
    if (clsid) {
      clsid_ = *clsid;
      has_clsid_ = true;
    }
  }

  IDispatch *get_interface() const { return dispatch_.Get(); }

  Member member(const std::string &name) override {
    DISPID id;
    if (!has_type_info() || FAILED(dispid(name, id)))
      return Member::unknown;
    return known_->kinds.find(known_->type_info.Get(), known_->type_info2.Get(), id, name);
  }

  Result get(const std::string &name) override {
    DISPID id;
    HRESULT hr = dispid(name, id);
    if (FAILED(hr))
      return failed_with(hr);
    DISPPARAMS params{};
    return invoke(id, DISPATCH_PROPERTYGET, params);
  }

  Result put(const std::string &name, const Value &value) override {
    DISPID id;
    HRESULT hr = dispid(name, id);
    if (FAILED(hr))
      return failed_with(hr);
    handles::Variant arg = variant::to_variant(value);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{arg.get(), &named, 1, 1};
    return invoke(id, DISPATCH_PROPERTYPUT, params);
  }

  Result call(const std::string &name, const std::vector<Value> &args) override {
    DISPID id = DISPID_VALUE;
    if (!name.empty()) {
      HRESULT hr = dispid(name, id);
      if (FAILED(hr))
        return failed_with(hr);
    }
    // Invoke takes the arguments last to first.
    std::vector<handles::Variant> variants;
    variants.reserve(args.size());
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg)
      variants.push_back(variant::to_variant(*arg));
    std::vector<VARIANT> raw;
    for (handles::Variant &v : variants)
      raw.push_back(*v.get()); // shallow: `variants` keeps ownership
    DISPPARAMS params{raw.data(), nullptr, static_cast<UINT>(raw.size()), 0};
    return invoke(id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, params);
  }

private:
  HRESULT dispid(const std::string &name, DISPID &id) {
    auto known = known_->ids.find(name);
    if (known != known_->ids.end()) {
      id = known->second;
      return S_OK;
    }
    std::wstring wide = text::from_wtf8(name);
    LPOLESTR names[] = {wide.data()};
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (SUCCEEDED(hr))
      known_->ids.emplace(name, id);
    return hr;
  }

  // Only an object that offers type information has it; a registered
  // library read in this process then stands in for the object's own copy,
  // which is asked only where the machine has none.
  bool has_type_info() {
    if (!known_->type_info_checked) {
      known_->type_info_checked = true;
      UINT count = 0;
      ComPtr<ITypeInfo> &info = known_->type_info;
      if (SUCCEEDED(dispatch_->GetTypeInfoCount(&count)) && count > 0) {
        if (has_clsid_)
          info = type_library::of_class(clsid_);
        ComPtr<ITypeInfo> remote;
        if (!info && SUCCEEDED(dispatch_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &remote))) {
          info = type_library::in_process_copy(remote.Get());
          if (!info)
            info = std::move(remote);
        }
      }
      if (info)
        info.As(&known_->type_info2);
    }
    return known_->type_info != nullptr;
  }

  Result invoke(DISPID id, WORD flags, DISPPARAMS &params) {
    handles::Variant result;
    handles::ExceptionInfo exception;
    UINT bad_arg = 0;
    VARIANT *out = (flags & DISPATCH_PROPERTYPUT) ? nullptr : result.get();
    HRESULT hr =
        dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, out, &exception.info, &bad_arg);
    if (SUCCEEDED(hr))
      return success(variant::to_value(*result.get()));
    if (hr != DISP_E_EXCEPTION)
      return failed_with(hr);
    if (exception.info.pfnDeferredFillIn)
      exception.info.pfnDeferredFillIn(&exception.info);
    std::uint32_t scode = static_cast<std::uint32_t>(exception.info.scode);
    if (scode == 0 && exception.info.wCode != 0)
      scode = 0x800A0000u | exception.info.wCode; // a VB-style error number
    handles::Bstr description;
    *description.out() = std::exchange(exception.info.bstrDescription, nullptr);
    return failure(static_cast<std::uint32_t>(hr), description.utf8(), scode);
  }

  ComPtr<IDispatch> dispatch_;
  std::shared_ptr<Knowledge> known_;
  CLSID clsid_{};
  bool has_clsid_ = false;
};

} // namespace

ObjectPtr wrap(ComPtr<IDispatch> object, const CLSID *clsid) {
  return std::make_shared<Dispatch>(std::move(object), clsid);
}

IDispatch *interface_of(const ObjectPtr &object) {
  auto *ours = dynamic_cast<Dispatch *>(object.get());
  return ours ? ours->get_interface() : nullptr;
}

} // namespace dispatch
