// The Windows backend: automation objects over IDispatch.
//
// Every COM reference is a ComPtr, every BSTR a Bstr, every VARIANT a Variant,
// every description an ITypeInfo lends a Lent and every registry key a RegKey,
// so nothing is released by hand. The one count taken by hand is the AddRef
// that hands an object to a VARIANT, which owns it from then on; the message
// filter is a static object that COM's counts do not free. An automation
// object is released when the Lua userdata holding it is collected.
#include "automation.h"
#include "handles.h"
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

Result failed_with(HRESULT hr) { return failure(static_cast<std::uint32_t>(hr)); }

Value to_value(const VARIANT &variant);

// The parameters that a caller passes: an [out, retval] one is the result, as
// a dual interface's own side declares it, and an lcid one COM fills in.
int passed_params(const FUNCDESC &func) {
  int count = 0;
  for (SHORT i = 0; i < func.cParams; ++i)
    if (!(func.lprgelemdescParam[i].paramdesc.wParamFlags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)))
      ++count;
  return count;
}

// A method, or a property that takes parameters, is called; a property
// without parameters is read.
Member kind_of(const FUNCDESC &func) {
  if (func.invkind == INVOKE_FUNC || (func.invkind == INVOKE_PROPERTYGET && passed_params(func) > 0))
    return Member::callable;
  return func.invkind == INVOKE_PROPERTYGET ? Member::property : Member::unknown;
}

// ITypeInfo2 finds a member by its id in a call or two, where walking the
// functions costs a call each (hundreds in Excel). Answers false where it
// finds nothing or cannot tell: Wine's searches no inherited interface and
// counts indices without the inherited functions that GetFuncDesc counts,
// so only a walk can say that a member is not there.
bool describe_by_id(ITypeInfo2 *info, DISPID id, Member &found) {
  found = Member::unknown;
  bool any = false;
  for (INVOKEKIND kind : {INVOKE_FUNC, INVOKE_PROPERTYGET}) {
    UINT index;
    if (FAILED(info->GetFuncIndexOfMemId(id, kind, &index)))
      continue;
    FuncDesc func(info, index);
    if (!func || func->memid != id || func->invkind != kind)
      return false;
    found = std::max(found, kind_of(*func));
    any = true;
  }
  UINT index;
  if (!any && SUCCEEDED(info->GetVarIndexOfMemId(id, &index))) {
    found = Member::property;
    any = true;
  }
  return any;
}

// What ITypeComp binds a name to, handed back when done with.
class Bound {
public:
  Bound() = default;
  Bound(const Bound &) = delete;
  Bound &operator=(const Bound &) = delete;
  ~Bound() {
    if (kind == DESCKIND_FUNCDESC || kind == DESCKIND_IMPLICITAPPOBJ)
      info->ReleaseFuncDesc(ptr.lpfuncdesc);
    else if (kind == DESCKIND_VARDESC)
      info->ReleaseVarDesc(ptr.lpvardesc);
    else if (kind == DESCKIND_TYPECOMP)
      handles::adopt(ptr.lptcomp);
  }

  ComPtr<ITypeInfo> info;
  DESCKIND kind = DESCKIND_NONE;
  BINDPTR ptr{};
};

// One call for one member, by its name, where only a server's own type
// information can be asked and ITypeInfo2 cannot: ITypeComp binds the name
// through the inherited interfaces too. Answers false where it cannot.
bool describe_by_name(ITypeInfo *info, const std::string &name, Member &found) {
  ComPtr<ITypeComp> comp;
  if (FAILED(info->GetTypeComp(&comp)))
    return false;
  std::wstring wide = widen(name);
  ULONG hash = LHashValOfNameSys(SYS_WIN32, LOCALE_USER_DEFAULT, wide.c_str());
  found = Member::unknown;
  bool any = false;
  for (WORD flags : {WORD(INVOKE_FUNC), WORD(INVOKE_PROPERTYGET)}) {
    Bound bound;
    if (FAILED(comp->Bind(wide.data(), hash, flags, &bound.info, &bound.kind, &bound.ptr)) || !bound.info)
      continue;
    if (bound.kind == DESCKIND_FUNCDESC) {
      found = std::max(found, kind_of(*bound.ptr.lpfuncdesc));
      any = true;
    } else if (bound.kind == DESCKIND_VARDESC) {
      found = std::max(found, Member::property);
      any = true;
    }
  }
  return any;
}

void describe_all(ITypeInfo *info, std::map<DISPID, Member> &members, int depth = 0);

// What a walk reads after the functions: the variables and the inherited
// interfaces, whose members Wine does not list among a dispatch interface's.
void describe_rest(ITypeInfo *info, const TYPEATTR &attr, std::map<DISPID, Member> &members, int depth) {
  for (UINT i = 0; i < attr.cVars; ++i) {
    VarDesc var(info, i);
    if (var && members[var->memid] == Member::unknown)
      members[var->memid] = Member::property;
  }
  for (UINT i = 0; i < attr.cImplTypes && depth < 8; ++i) {
    HREFTYPE ref;
    ComPtr<ITypeInfo> base;
    if (SUCCEEDED(info->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, &base)))
      describe_all(base.Get(), members, depth + 1);
  }
}

void describe_all(ITypeInfo *info, std::map<DISPID, Member> &members, int depth) {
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
  describe_rest(info, *attr, members, depth);
}

// Otherwise the functions are read in order, as far as the member, and what
// was read is kept for the next look-up; past the last function, the rest.
// From a server's own ITypeInfo each read is a call into the server, and
// Wine cannot marshal ITypeInfo2, which finds a member by its id.
class Walk {
public:
  Member until(ITypeInfo *info, DISPID id) {
    if (!counted_) {
      TypeAttr attr(info);
      funcs_ = attr ? attr->cFuncs : 0;
      counted_ = true;
    }
    while (next_ < funcs_) {
      FuncDesc func(info, next_++);
      if (!func)
        continue;
      Member &kind = read_[func->memid];
      kind = std::max(kind, kind_of(*func));
      if (func->memid == id && (func->invkind == INVOKE_FUNC || func->invkind == INVOKE_PROPERTYGET))
        return kind;
    }
    if (!done_) {
      done_ = true;
      TypeAttr attr(info);
      if (attr)
        describe_rest(info, *attr, read_, 0);
    }
    auto found = read_.find(id);
    return found == read_.end() ? Member::unknown : found->second;
  }

private:
  std::map<DISPID, Member> read_;
  bool counted_ = false;
  UINT funcs_ = 0;
  UINT next_ = 0;
  bool done_ = false;
};

// What has been learnt of one automation object: its type information and
// the members looked up in it. Each look-up is a call into the server, so it
// is made once, and wrappers of the same object share it: COM hands out one
// proxy per object and interface, so the interface pointer names the object.
struct Knowledge {
  bool type_info_checked = false;
  ComPtr<ITypeInfo> type_info;
  ComPtr<ITypeInfo2> type_info2;
  std::map<std::string, DISPID> ids;
  std::map<DISPID, Member> members; // each answer given, for good
  Walk walk;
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

// A dual interface answers automation through its dispatch side, its
// implementation -1.
ComPtr<ITypeInfo> dispatch_side(ComPtr<ITypeInfo> face) {
  TypeAttr attr(face.Get());
  HREFTYPE ref;
  ComPtr<ITypeInfo> dispatch;
  if (attr && attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & TYPEFLAG_FDUAL) &&
      SUCCEEDED(face->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
      SUCCEEDED(face->GetRefTypeInfo(ref, &dispatch)))
    return dispatch;
  return face;
}

// The interface that a coclass's instances answer to.
ComPtr<ITypeInfo> default_interface(ITypeInfo *coclass) {
  TypeAttr attr(coclass);
  if (!attr || attr->typekind != TKIND_COCLASS)
    return nullptr;
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    INT flags = 0;
    HREFTYPE ref;
    ComPtr<ITypeInfo> face;
    if (SUCCEEDED(coclass->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FDEFAULT) &&
        !(flags & IMPLTYPEFLAG_FSOURCE) && SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref)) &&
        SUCCEEDED(coclass->GetRefTypeInfo(ref, &face)))
      return dispatch_side(std::move(face));
  }
  return nullptr;
}

// --- registered type libraries ------------------------------------------------
//
// A type library read in this process costs no call into the server, where
// the server's own ITypeInfo costs a call for every question asked of it.
// Office registers its library under TypeLib\{libid}\<version>\0\win32 or,
// 64-bit Office, \win64 only, and each interface under Interface\{iid} in its
// own registry view; it need not name the library under its class.

class RegKey {
public:
  RegKey() = default;
  RegKey(const RegKey &) = delete;
  RegKey &operator=(const RegKey &) = delete;
  ~RegKey() {
    if (key_)
      RegCloseKey(key_);
  }
  // Opened in this process's registry view, else in the 64-bit or 32-bit one:
  // a 32-bit process sees 64-bit Office's classes and interfaces only there.
  bool open(const std::wstring &path) {
    for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)})
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, &key_) == ERROR_SUCCESS)
        return true;
    key_ = nullptr;
    return false;
  }
  bool text(const wchar_t *name, std::wstring &out) const {
    wchar_t buffer[MAX_PATH + 16];
    DWORD size = sizeof buffer;
    if (RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
      return false;
    out = buffer;
    return true;
  }
  bool subkey(DWORD index, std::wstring &name) const {
    wchar_t buffer[64];
    DWORD len = 64;
    if (RegEnumKeyExW(key_, index, buffer, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    name.assign(buffer, len);
    return true;
  }

private:
  HKEY key_ = nullptr;
};

std::wstring guid_text(const GUID &guid) {
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

// A registered version, "major.minor" in hex.
bool parse_version(const std::wstring &text, WORD &major, WORD &minor) {
  wchar_t *end;
  unsigned long ma = wcstoul(text.c_str(), &end, 16);
  if (end == text.c_str() || (*end != L'.' && *end != 0))
    return false;
  major = static_cast<WORD>(ma);
  minor = static_cast<WORD>(*end == L'.' ? wcstoul(end + 1, nullptr, 16) : 0);
  return true;
}

struct LibraryName {
  GUID libid;
  bool versioned = false; // else the newest registered version
  WORD major = 0, minor = 0;
  LCID lcid = 0;
};

// The library's registered file, loaded for reading only. The file of a
// win64 registration serves a 32-bit process too: it asks member kinds, not
// layouts.
ComPtr<ITypeLib> load_library(LibraryName name) {
  std::wstring root = L"TypeLib\\" + guid_text(name.libid);
  if (!name.versioned) {
    RegKey versions;
    if (!versions.open(root))
      return nullptr;
    std::wstring text;
    for (DWORD i = 0; versions.subkey(i, text); ++i) {
      WORD ma, mi;
      if (parse_version(text, ma, mi) &&
          (!name.versioned || ma > name.major || (ma == name.major && mi > name.minor))) {
        name.major = ma;
        name.minor = mi;
        name.versioned = true;
      }
    }
    if (!name.versioned)
      return nullptr;
  }
  wchar_t version[16];
  swprintf(version, 16, L"%x.%x", name.major, name.minor);
  for (LCID lcid : {name.lcid, LCID(0)}) {
    for (const wchar_t *platform : {sizeof(void *) == 8 ? L"win64" : L"win32", L"win64", L"win32"}) {
      wchar_t tail[32];
      swprintf(tail, 32, L"\\%lx\\%ls", static_cast<unsigned long>(lcid), platform);
      RegKey file;
      std::wstring path;
      ComPtr<ITypeLib> lib;
      if (file.open(root + L"\\" + version + tail) && file.text(nullptr, path) &&
          SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib)))
        return lib;
    }
  }
  return nullptr;
}

// From the class's registration: CLSID\{clsid}\TypeLib, and its Version where given.
ComPtr<ITypeInfo> type_info_of_class(const CLSID &clsid) {
  std::wstring key = L"CLSID\\" + guid_text(clsid);
  RegKey library, version;
  std::wstring text;
  LibraryName name;
  if (!library.open(key + L"\\TypeLib") || !library.text(nullptr, text) ||
      FAILED(CLSIDFromString(text.c_str(), &name.libid)))
    return nullptr;
  name.versioned = version.open(key + L"\\Version") && version.text(nullptr, text) &&
                   parse_version(text, name.major, name.minor);
  ComPtr<ITypeLib> lib = load_library(name);
  ComPtr<ITypeInfo> coclass;
  if (!lib || FAILED(lib->GetTypeInfoOfGuid(clsid, &coclass)))
    return nullptr;
  return default_interface(coclass.Get());
}

// An in-process copy of a server's type information: its interface found by
// the interface's registration, or else by the library that the server's
// type information names. Asks the server two or three questions, whatever
// the size of its library.
ComPtr<ITypeInfo> in_process_copy(ITypeInfo *remote) {
  GUID iid;
  {
    TypeAttr attr(remote);
    if (!attr)
      return nullptr;
    iid = attr->guid;
  }
  if (iid == GUID_NULL)
    return nullptr;
  ComPtr<ITypeLib> lib;
  RegKey registration;
  std::wstring text;
  LibraryName name;
  if (registration.open(L"Interface\\" + guid_text(iid) + L"\\TypeLib") && registration.text(nullptr, text) &&
      SUCCEEDED(CLSIDFromString(text.c_str(), &name.libid))) {
    name.versioned = registration.text(L"Version", text) && parse_version(text, name.major, name.minor);
    lib = load_library(name);
  }
  if (!lib) {
    ComPtr<ITypeLib> named;
    UINT index;
    if (FAILED(remote->GetContainingTypeLib(&named, &index)))
      return nullptr;
    TLIBATTR *attr = nullptr;
    if (FAILED(named->GetLibAttr(&attr)))
      return nullptr;
    name = {attr->guid, true, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid};
    named->ReleaseTLibAttr(attr);
    lib = load_library(name);
  }
  ComPtr<ITypeInfo> local;
  if (!lib || FAILED(lib->GetTypeInfoOfGuid(iid, &local)))
    return nullptr;
  return dispatch_side(std::move(local));
}

class Dispatch : public Object {
public:
  // `clsid`: the object's class, where it is known, whose registration may
  // name its type library.
  explicit Dispatch(ComPtr<IDispatch> dispatch, const CLSID *clsid = nullptr)
      : dispatch_(std::move(dispatch)), known_(knowledge_of(dispatch_.Get())) {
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
    auto &members = known_->members;
    auto known = members.find(id);
    if (known != members.end())
      return known->second;
    // A member that the look-up by id cannot find goes the full way, so that
    // its kind does not depend on what was looked up before.
    Member kind = Member::unknown;
    if ((!known_->type_info2 || !describe_by_id(known_->type_info2.Get(), id, kind)) &&
        !describe_by_name(known_->type_info.Get(), name, kind))
      kind = known_->walk.until(known_->type_info.Get(), id);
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
          info = type_info_of_class(clsid_);
        ComPtr<ITypeInfo> remote;
        if (!info && SUCCEEDED(dispatch_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &remote))) {
          info = in_process_copy(remote.Get());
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
  CLSID clsid_{};
  bool has_clsid_ = false;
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
  return success(ObjectPtr(std::make_shared<Dispatch>(std::move(dispatch), &clsid)));
}

bool in_process_only(const CLSID &clsid) {
  std::wstring key = L"CLSID\\" + guid_text(clsid);
  RegKey in_process, local;
  return in_process.open(key + L"\\InprocServer32") && !local.open(key + L"\\LocalServer32");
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
                   "the class has only an in-process server, which cannot run as a separate process");
  if (FAILED(hr))
    return failed_with(hr);
  if (!dispatch)
    return success(); // a server that answered with no object
  return success(ObjectPtr(std::make_shared<Dispatch>(std::move(dispatch), &clsid)));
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
