// The automation object: names to DISPIDs, members' kinds, and Invoke, with
// what Invoke answers turned into results. An object is released when the
// Lua userdata holding it is collected.
#include "dispatch.h"

#include "handles.h"
#include "member_kind.h"
#include "type_library.h"
#include "variant.h"
#include "wtf8.h"

#include <cstring>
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

// What is learnt of one interface, shared by every object of it: its type
// information and the members looked up in it. An interface, once
// published, never changes, so each look-up is a call into the server made
// once per interface, not per object. An object without type information
// has a Type of its own, with no `info`, that holds its DISPIDs alone.
struct Type {
  ComPtr<ITypeInfo> info;
  ComPtr<ITypeInfo2> info2;
  bool in_process = false; // `info` read from a library loaded here: no call into the server
  std::map<std::string, DISPID> ids;
  member_kind::Kinds kinds;
  // The interfaces that members hand back, where their descriptions say so;
  // empty where they say nothing.
  std::map<DISPID, std::weak_ptr<Type>> results;
};
using TypePtr = std::shared_ptr<Type>;

struct GuidOrder {
  bool operator()(const GUID &a, const GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// The interfaces seen, by IID, kept while any object lives: objects of one
// interface come and go (a scan of a collection holds one at a time), and
// the last object's release, a watched call like any release, gives the
// type information back while the platform is still open. A Type is the one
// owner of its type information; the objects of its interface share it.
class Types {
public:
  TypePtr find(const GUID &iid) const {
    auto found = known_.find(iid);
    return found == known_.end() ? nullptr : found->second;
  }

  // The Type of the interface that `info` describes, made where it is new.
  TypePtr of(const GUID &iid, ComPtr<ITypeInfo> info, bool in_process) {
    if (TypePtr seen = find(iid))
      return seen;
    auto type = std::make_shared<Type>();
    type->info = std::move(info);
    type->info.As(&type->info2);
    type->in_process = in_process;
    if (iid != GUID_NULL)
      known_.emplace(iid, type);
    return type;
  }

  void object_made() { ++objects_; }
  void object_gone() {
    if (--objects_ == 0)
      known_.clear();
  }

private:
  std::map<GUID, TypePtr, GuidOrder> known_;
  long objects_ = 0;
};

Types &types() {
  static Types all;
  return all;
}

// What has been learnt of one automation object: its interface, once found.
// Wrappers of the same object share it: COM hands out one proxy per object
// and interface, so the interface pointer names the object.
struct Knowledge {
  bool type_checked = false;
  TypePtr type = std::make_shared<Type>();

  // The object's interface, learnt without asking the object; the DISPIDs
  // that it answered before then are the interface's too.
  void learn(TypePtr found) {
    type_checked = true;
    if (!found || found == type)
      return;
    found->ids.insert(type->ids.begin(), type->ids.end());
    type = std::move(found);
  }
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

// What member `id` of an interface hands back, read once from the
// interface's own library, in process; where the type information is the
// server's own, reading it would cost calls, and each result learns its
// type as any object does.
TypePtr result_of(Type &type, DISPID id) {
  if (!type.in_process)
    return nullptr;
  auto found = type.results.find(id);
  if (found != type.results.end())
    return found->second.lock();
  TypePtr result;
  ComPtr<ITypeInfo> info = type_library::result_interface(type.info.Get(), id);
  GUID iid;
  if (info && type_library::interface_id(info.Get(), iid) && iid != GUID_NULL)
    result = types().of(iid, std::move(info), true);
  type.results[id] = result;
  return result;
}

class Dispatch : public automation::Object {
public:
  Dispatch(ComPtr<IDispatch> object, const CLSID *clsid)
      : dispatch_(std::move(object)), known_(knowledge_of(dispatch_.Get())) {
    types().object_made();
    if (clsid) {
      clsid_ = *clsid;
      has_clsid_ = true;
    }
  }
  Dispatch(const Dispatch &) = delete;
  Dispatch &operator=(const Dispatch &) = delete;
  ~Dispatch() override { types().object_gone(); }

  // Where the member that handed this object out says what it is.
  void returned_as(TypePtr type) {
    if (!known_->type_checked && type)
      known_->learn(std::move(type));
  }

  IDispatch *get_interface() const { return dispatch_.Get(); }

  Member member(const std::string &name) override {
    DISPID id;
    if (!has_type_info() || FAILED(dispid(name, id)))
      return Member::unknown;
    Type &type = *known_->type;
    return type.kinds.find(type.info.Get(), type.info2.Get(), id, name);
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
    std::map<std::string, DISPID> &ids = known_->type->ids;
    auto known = ids.find(name);
    if (known != ids.end()) {
      id = known->second;
      return S_OK;
    }
    std::wstring wide = text::from_wtf8(name);
    LPOLESTR names[] = {wide.data()};
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (SUCCEEDED(hr))
      ids.emplace(name, id);
    return hr;
  }

  // Only an object that offers type information has it. An interface seen
  // before costs nothing more; a registered library read in this process
  // stands in for the object's own copy, which is asked only where the
  // machine has none.
  bool has_type_info() {
    if (!known_->type_checked)
      known_->learn(found_type());
    return known_->type->info != nullptr;
  }

  TypePtr found_type() {
    UINT count = 0;
    if (FAILED(dispatch_->GetTypeInfoCount(&count)) || count == 0)
      return nullptr;
    GUID iid;
    if (has_clsid_) {
      ComPtr<ITypeInfo> local = type_library::of_class(clsid_);
      if (local && type_library::interface_id(local.Get(), iid))
        return types().of(iid, std::move(local), true);
    }
    ComPtr<ITypeInfo> remote;
    if (FAILED(dispatch_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &remote)) || !remote)
      return nullptr;
    if (!type_library::interface_id(remote.Get(), iid))
      return types().of(GUID_NULL, std::move(remote), false);
    if (TypePtr seen = types().find(iid))
      return seen;
    if (ComPtr<ITypeInfo> local = type_library::in_process_copy(remote.Get(), iid))
      return types().of(iid, std::move(local), true);
    return types().of(iid, std::move(remote), false);
  }

  // What a member hands back, where this object's interface is known
  // already; learning it here would add calls that no look-up asked for.
  TypePtr result_type(DISPID id) {
    return known_->type_checked && known_->type->info ? result_of(*known_->type, id) : nullptr;
  }

  // An object that a member hands back is of the interface that the
  // member's description names: the library is trusted for it as for the
  // kinds of the members.
  Result invoke(DISPID id, WORD flags, DISPPARAMS &params) {
    Result result = invoke_member(id, flags, params);
    if (const ObjectPtr *object = std::get_if<ObjectPtr>(&result.value))
      if (auto *ours = dynamic_cast<Dispatch *>(object->get()))
        ours->returned_as(result_type(id));
    return result;
  }

  Result invoke_member(DISPID id, WORD flags, DISPPARAMS &params) {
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
