// The Windows backend: automation objects over IDispatch.
//
// Every COM reference is a ComPtr, every BSTR a Bstr, every VARIANT a Variant,
// every description an ITypeInfo lends a Lent and every registry key a RegKey,
// so nothing is released by hand. The one count taken by hand is the AddRef
// that hands an object to a VARIANT, which owns it from then on; the message
// filter is a static object that COM's counts do not free. An automation
// object is released when the Lua userdata holding it is collected.
#include "automation.h"
#include "wtf8.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace automation {
namespace {

using Microsoft::WRL::ComPtr;

std::wstring widen(const std::string &text) { return text::from_wtf8(text); }

std::string narrow(const wchar_t *text, size_t len) { return text::to_wtf8(text, len); }

class Bstr {
public:
  Bstr() = default;
  explicit Bstr(const std::string &text) {
    std::wstring wide = widen(text);
    value_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
  ~Bstr() { SysFreeString(value_); }
  BSTR *out() { return &value_; }
  BSTR release() { return std::exchange(value_, nullptr); }
  std::string utf8() const { return value_ ? narrow(value_, SysStringLen(value_)) : std::string(); }

private:
  BSTR value_ = nullptr;
};

class Variant {
public:
  Variant() { VariantInit(&value_); }
  Variant(const Variant &) = delete;
  Variant &operator=(const Variant &) = delete;
  Variant(Variant &&other) noexcept : Variant() { std::swap(value_, other.value_); }
  ~Variant() { VariantClear(&value_); }
  VARIANT *get() { return &value_; }
  const VARIANT *get() const { return &value_; }

private:
  VARIANT value_;
};

// EXCEPINFO owns three BSTRs.
struct ExceptionInfo {
  EXCEPINFO info{};
  ExceptionInfo() = default;
  ExceptionInfo(const ExceptionInfo &) = delete;
  ExceptionInfo &operator=(const ExceptionInfo &) = delete;
  ~ExceptionInfo() {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
};

// A description that an ITypeInfo lends out, handed back when done with.
template <class Desc, void (STDMETHODCALLTYPE ITypeInfo::*Release)(Desc *)> class Lent {
public:
  template <class Fetch> Lent(ITypeInfo *info, Fetch fetch) : info_(info) {
    if (FAILED(fetch(&desc_)))
      desc_ = nullptr;
  }
  Lent(const Lent &) = delete;
  Lent &operator=(const Lent &) = delete;
  ~Lent() {
    if (desc_)
      (info_->*Release)(desc_);
  }
  const Desc *operator->() const { return desc_; }
  const Desc &operator*() const { return *desc_; }
  explicit operator bool() const { return desc_ != nullptr; }

private:
  ITypeInfo *info_;
  Desc *desc_ = nullptr;
};

struct TypeAttr : Lent<TYPEATTR, &ITypeInfo::ReleaseTypeAttr> {
  explicit TypeAttr(ITypeInfo *info)
      : Lent(info, [info](TYPEATTR **out) { return info->GetTypeAttr(out); }) {}
};

struct FuncDesc : Lent<FUNCDESC, &ITypeInfo::ReleaseFuncDesc> {
  FuncDesc(ITypeInfo *info, UINT index)
      : Lent(info, [=](FUNCDESC **out) { return info->GetFuncDesc(index, out); }) {}
};

struct VarDesc : Lent<VARDESC, &ITypeInfo::ReleaseVarDesc> {
  VarDesc(ITypeInfo *info, UINT index)
      : Lent(info, [=](VARDESC **out) { return info->GetVarDesc(index, out); }) {}
};

// An open registry key, closed with its owner.
class RegKey {
public:
  RegKey(HKEY parent, const std::wstring &path) {
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  RegKey(const RegKey &) = delete;
  RegKey &operator=(const RegKey &) = delete;
  ~RegKey() {
    if (key_)
      RegCloseKey(key_);
  }
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

private:
  HKEY key_ = nullptr;
};

std::wstring class_key(const CLSID &clsid) {
  wchar_t guid[40];
  StringFromGUID2(clsid, guid, 40);
  return std::wstring(L"CLSID\\") + guid;
}

Result failed_with(HRESULT hr) { return failure(static_cast<std::uint32_t>(hr)); }

Value to_value(const VARIANT &variant);

// What has been learnt of one automation object: its type information and
// the members looked up in it. Each look-up is a call into the server, so it
// is made once, and wrappers of the same object share it: COM hands out one
// proxy per object and interface, so the interface pointer names the object.
struct Knowledge {
  bool type_info_checked = false;
  ComPtr<ITypeInfo> type_info;
  ComPtr<ITypeInfo2> type_info2;
  std::map<std::string, DISPID> ids;
  std::map<DISPID, Member> members;
  bool walked = false; // every function has been read into `members`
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

// A method, or a property that takes parameters, is called; a property
// without parameters is read.
Member kind_of(const FUNCDESC &func) {
  if (func.invkind == INVOKE_FUNC || (func.invkind == INVOKE_PROPERTYGET && func.cParams > 0))
    return Member::callable;
  return func.invkind == INVOKE_PROPERTYGET ? Member::property : Member::unknown;
}

// ITypeInfo2 finds a member by its id in a call or two, where walking the
// functions costs a call each (hundreds in Excel). Answers false where it
// cannot tell: Wine's counts indices without the inherited functions that
// GetFuncDesc counts.
bool describe_by_index(ITypeInfo2 *info, DISPID id, Member &found) {
  found = Member::unknown;
  for (INVOKEKIND kind : {INVOKE_FUNC, INVOKE_PROPERTYGET}) {
    UINT index;
    if (FAILED(info->GetFuncIndexOfMemId(id, kind, &index)))
      continue;
    FuncDesc func(info, index);
    if (!func || func->memid != id || func->invkind != kind)
      return false;
    found = std::max(found, kind_of(*func));
  }
  UINT index;
  if (found == Member::unknown && SUCCEEDED(info->GetVarIndexOfMemId(id, &index)))
    found = Member::property;
  return true;
}

// Otherwise every function is read, in one pass, and kept: from a server's
// own ITypeInfo each is a call into the server.
void describe_all(ITypeInfo *info, std::map<DISPID, Member> &members) {
  TypeAttr attr(info);
  if (!attr)
    return;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FuncDesc func(info, i);
    if (!func)
      continue;
    Member &kind = members[func->memid];
    kind = std::max(kind, kind_of(*func));
  }
  for (UINT i = 0; i < attr->cVars; ++i) {
    VarDesc var(info, i);
    if (var && members[var->memid] == Member::unknown)
      members[var->memid] = Member::property;
  }
}

// The dispatch interface that a coclass's instances answer to.
ComPtr<ITypeInfo> default_interface(ITypeInfo *coclass) {
  TypeAttr attr(coclass);
  if (!attr || attr->typekind != TKIND_COCLASS)
    return nullptr;
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    INT flags = 0;
    HREFTYPE ref;
    ComPtr<ITypeInfo> face;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags)) || !(flags & IMPLTYPEFLAG_FDEFAULT) ||
        (flags & IMPLTYPEFLAG_FSOURCE) || FAILED(coclass->GetRefTypeOfImplType(i, &ref)) ||
        FAILED(coclass->GetRefTypeInfo(ref, &face)))
      continue;
    TypeAttr face_attr(face.Get());
    ComPtr<ITypeInfo> dispatch;
    // A dual interface's dispatch side is its implementation -1.
    if (face_attr && face_attr->typekind == TKIND_INTERFACE && (face_attr->wTypeFlags & TYPEFLAG_FDUAL) &&
        SUCCEEDED(face->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
        SUCCEEDED(face->GetRefTypeInfo(ref, &dispatch)))
      return dispatch;
    return face;
  }
  return nullptr;
}

// The type information of a class's instances from its registered type
// library. Read in this process, it costs no call into the server, where
// the server's own ITypeInfo costs a call for every question asked of it.
ComPtr<ITypeInfo> registered_type_info(const CLSID &clsid) {
  std::wstring key = class_key(clsid);
  wchar_t text[64];
  DWORD size = sizeof text;
  GUID libid;
  if (RegGetValueW(HKEY_CLASSES_ROOT, (key + L"\\TypeLib").c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text,
                   &size) != ERROR_SUCCESS ||
      FAILED(CLSIDFromString(text, &libid)))
    return nullptr;
  // The newest registered version, as "major.minor" in hex.
  RegKey versions(HKEY_CLASSES_ROOT, std::wstring(L"TypeLib\\") + text);
  if (!versions)
    return nullptr;
  unsigned long major = 0, minor = 0;
  bool found = false;
  wchar_t name[32];
  for (DWORD i = 0, len = 32;
       RegEnumKeyExW(versions.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
       ++i, len = 32) {
    wchar_t *end;
    unsigned long ma = wcstoul(name, &end, 16), mi = *end == L'.' ? wcstoul(end + 1, nullptr, 16) : 0;
    if (!found || ma > major || (ma == major && mi > minor)) {
      major = ma;
      minor = mi;
      found = true;
    }
  }
  ComPtr<ITypeLib> lib;
  ComPtr<ITypeInfo> coclass;
  if (!found || FAILED(LoadRegTypeLib(libid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, &lib)) ||
      FAILED(lib->GetTypeInfoOfGuid(clsid, &coclass)))
    return nullptr;
  return default_interface(coclass.Get());
}

class Dispatch : public Object {
public:
  // `registered`: the type information of the object's class, where it is
  // known without asking the object.
  explicit Dispatch(ComPtr<IDispatch> dispatch, ComPtr<ITypeInfo> registered = nullptr)
      : dispatch_(std::move(dispatch)), known_(knowledge_of(dispatch_.Get())),
        registered_(std::move(registered)) {}

  IDispatch *get_interface() const { return dispatch_.Get(); }

  Member member(const std::string &name) override {
    DISPID id;
    if (!has_type_info() || FAILED(dispid(name, id)))
      return Member::unknown;
    auto &members = known_->members;
    auto known = members.find(id);
    if (known != members.end())
      return known->second;
    Member kind = Member::unknown;
    if (known_->walked || !known_->type_info2 || !describe_by_index(known_->type_info2.Get(), id, kind)) {
      if (!known_->walked)
        describe_all(known_->type_info.Get(), members);
      known_->walked = true;
      known = members.find(id);
      kind = known == members.end() ? Member::unknown : known->second;
    }
    members.emplace(id, kind);
    return kind;
  }

  Result get(const std::string &name) override {
    DISPID id;
    HRESULT hr = dispid(name, id);
    if (FAILED(hr))
      return failed_with(hr);
    DISPPARAMS params{};
    return invoke(id, DISPATCH_PROPERTYGET, params);
  }

  Result put(const std::string &name, const Value &value) override;

  Result call(const std::string &name, const std::vector<Value> &args) override;

private:
  HRESULT dispid(const std::string &name, DISPID &id) {
    auto known = known_->ids.find(name);
    if (known != known_->ids.end()) {
      id = known->second;
      return S_OK;
    }
    std::wstring wide = widen(name);
    LPOLESTR names[] = {wide.data()};
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (SUCCEEDED(hr))
      known_->ids.emplace(name, id);
    return hr;
  }

  // Only an object that offers type information has it; its class's
  // registered library then stands in for the object's own copy.
  bool has_type_info() {
    if (!known_->type_info_checked) {
      known_->type_info_checked = true;
      UINT count = 0;
      ComPtr<ITypeInfo> &info = known_->type_info;
      if (SUCCEEDED(dispatch_->GetTypeInfoCount(&count)) && count > 0) {
        info = registered_;
        if (!info && FAILED(dispatch_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info)))
          info.Reset();
      }
      if (info)
        info.As(&known_->type_info2);
    }
    return known_->type_info != nullptr;
  }

  Result invoke(DISPID id, WORD flags, DISPPARAMS &params) {
    Variant result;
    ExceptionInfo exception;
    UINT bad_arg = 0;
    VARIANT *out = (flags & DISPATCH_PROPERTYPUT) ? nullptr : result.get();
    HRESULT hr =
        dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, out, &exception.info, &bad_arg);
    if (SUCCEEDED(hr))
      return success(to_value(*result.get()));
    if (hr != DISP_E_EXCEPTION)
      return failed_with(hr);
    if (exception.info.pfnDeferredFillIn)
      exception.info.pfnDeferredFillIn(&exception.info);
    std::uint32_t scode = static_cast<std::uint32_t>(exception.info.scode);
    if (scode == 0 && exception.info.wCode != 0)
      scode = 0x800A0000u | exception.info.wCode; // a VB-style error number
    Bstr description;
    *description.out() = std::exchange(exception.info.bstrDescription, nullptr);
    return failure(static_cast<std::uint32_t>(hr), description.utf8(), scode);
  }

  ComPtr<IDispatch> dispatch_;
  std::shared_ptr<Knowledge> known_;
  ComPtr<ITypeInfo> registered_;
};

Value to_value(const VARIANT &source) {
  Variant copy;
  if (FAILED(VariantCopyInd(copy.get(), const_cast<VARIANT *>(&source))))
    return {};
  VARIANT &v = *copy.get();
  switch (v.vt) {
  case VT_EMPTY:
  case VT_NULL:
    return {};
  case VT_BOOL:
    return v.boolVal != VARIANT_FALSE;
  case VT_BSTR:
    return v.bstrVal ? narrow(v.bstrVal, SysStringLen(v.bstrVal)) : std::string();
  case VT_DISPATCH:
    if (v.pdispVal == nullptr)
      return {};
    return ObjectPtr(std::make_shared<Dispatch>(ComPtr<IDispatch>(v.pdispVal)));
  case VT_UNKNOWN: {
    ComPtr<IDispatch> dispatch;
    if (v.punkVal == nullptr || FAILED(v.punkVal->QueryInterface(IID_PPV_ARGS(&dispatch))))
      return {};
    return ObjectPtr(std::make_shared<Dispatch>(std::move(dispatch)));
  }
  case VT_I1:
  case VT_I2:
  case VT_I4:
  case VT_INT:
  case VT_UI1:
  case VT_UI2:
  case VT_ERROR:
    if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)))
      return static_cast<std::int32_t>(v.lVal);
    return {};
  default:
    if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_R8)))
      return v.dblVal;
    if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_BSTR)))
      return narrow(v.bstrVal, SysStringLen(v.bstrVal));
    return {};
  }
}

Variant to_variant(const Value &value) {
  Variant out;
  VARIANT &v = *out.get();
  if (const bool *b = std::get_if<bool>(&value)) {
    v.vt = VT_BOOL;
    v.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (const std::int32_t *i = std::get_if<std::int32_t>(&value)) {
    v.vt = VT_I4;
    v.lVal = *i;
  } else if (const double *d = std::get_if<double>(&value)) {
    v.vt = VT_R8;
    v.dblVal = *d;
  } else if (const std::string *s = std::get_if<std::string>(&value)) {
    Bstr text(*s);
    v.vt = VT_BSTR;
    v.bstrVal = text.release();
  } else if (const ObjectPtr *o = std::get_if<ObjectPtr>(&value)) {
    if (auto *object = dynamic_cast<Dispatch *>(o->get())) {
      v.vt = VT_DISPATCH;
      v.pdispVal = object->get_interface();
      v.pdispVal->AddRef(); // owned by the VARIANT from here on
    }
  }
  return out;
}

Result Dispatch::put(const std::string &name, const Value &value) {
  DISPID id;
  HRESULT hr = dispid(name, id);
  if (FAILED(hr))
    return failed_with(hr);
  Variant arg = to_variant(value);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{arg.get(), &named, 1, 1};
  return invoke(id, DISPATCH_PROPERTYPUT, params);
}

Result Dispatch::call(const std::string &name, const std::vector<Value> &args) {
  DISPID id = DISPID_VALUE;
  if (!name.empty()) {
    HRESULT hr = dispid(name, id);
    if (FAILED(hr))
      return failed_with(hr);
  }
  // Invoke takes the arguments last to first.
  std::vector<Variant> variants;
  variants.reserve(args.size());
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg)
    variants.push_back(to_variant(*arg));
  std::vector<VARIANT> raw;
  for (Variant &v : variants)
    raw.push_back(*v.get()); // shallow: `variants` keeps ownership
  DISPPARAMS params{raw.data(), nullptr, static_cast<UINT>(raw.size()), 0};
  return invoke(id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, params);
}

// Calls that COM itself turns away for a busy server are tried again, with a
// growing pause, for about as long as the binding waits for a busy answer.
class BusyFilter : public IMessageFilter {
public:
  STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
    if (iid == IID_IUnknown || iid == IID_IMessageFilter) {
      *out = static_cast<IMessageFilter *>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; } // static: never freed
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(DWORD) HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return SERVERCALL_ISHANDLED;
  }
  STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK, DWORD elapsed, DWORD) override {
    if (elapsed >= 30000)
      return static_cast<DWORD>(-1); // give up: the call fails as rejected
    return elapsed < 100 ? 50 : elapsed < 2000 ? elapsed / 2 : 1000;
  }
  STDMETHODIMP_(DWORD) MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

BusyFilter busy_filter;

} // namespace

namespace {
bool com_initialised = false;
}

void open_platform() {
  com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (com_initialised)
    CoRegisterMessageFilter(&busy_filter, nullptr);
}

void close_platform() {
  if (com_initialised) {
    CoRegisterMessageFilter(nullptr, nullptr);
    CoUninitialize();
    com_initialised = false;
  }
}

std::uint64_t now_milliseconds() { return GetTickCount64(); }

void pause(unsigned milliseconds) { Sleep(milliseconds); }

Result get_active(const std::string &progid) {
  CLSID clsid;
  ComPtr<IUnknown> unknown;
  ComPtr<IDispatch> dispatch;
  std::wstring wide = widen(progid);
  if (FAILED(CLSIDFromProgID(wide.c_str(), &clsid)) || FAILED(GetActiveObject(clsid, nullptr, &unknown)) ||
      FAILED(unknown.As(&dispatch)))
    return success(); // no such class, or no instance running
  return success(ObjectPtr(std::make_shared<Dispatch>(std::move(dispatch), registered_type_info(clsid))));
}

bool in_process_only(const CLSID &clsid) {
  std::wstring key = class_key(clsid);
  return RegKey(HKEY_CLASSES_ROOT, key + L"\\InprocServer32") &&
         !RegKey(HKEY_CLASSES_ROOT, key + L"\\LocalServer32");
}

Result create(const std::string &progid) {
  CLSID clsid;
  std::wstring wide = widen(progid);
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr))
    return failed_with(hr);
  // A separate process, as Excel is: a server loaded into this one could
  // not outlive the tool, and would run with the tool's rights in its place.
  ComPtr<IDispatch> dispatch;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&dispatch));
  if ((hr == REGDB_E_CLASSNOTREG || hr == REGDB_E_KEYMISSING) && in_process_only(clsid))
    return failure(static_cast<std::uint32_t>(hr),
                   "the class is registered only as an in-process server, which cannot run as a separate "
                   "process");
  if (FAILED(hr))
    return failed_with(hr);
  if (!dispatch)
    return success(); // a server that answered with no object
  return success(ObjectPtr(std::make_shared<Dispatch>(std::move(dispatch), registered_type_info(clsid))));
}

std::string system_message(std::uint32_t hr) {
  wchar_t *text = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, hr, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(text, &LocalFree);
  std::string message = len ? narrow(text, len) : std::string();
  if (message.empty())
    message = known_message(hr);
  return message;
}

} // namespace automation
