// What an ITypeInfo or ITypeLib lends out (a type's attributes, a
// function's or a variable's description, a library's attributes, what
// ITypeComp binds a name to), owned until it is handed back.
#ifndef LUACOM_COM_TYPE_INFO_H
#define LUACOM_COM_TYPE_INFO_H

#include <windows.h>

#include <oaidl.h>
#include <wrl/client.h>

#include "handles.h"

namespace type_info {

// A description that `Owner` lends out, handed back by `Release` when done
// with; empty where the fetch failed.
template <class Owner, class Desc, void (STDMETHODCALLTYPE Owner::*Release)(Desc *)> class Lent {
public:
  template <class Fetch> Lent(Owner *owner, Fetch fetch) : owner_(owner) {
    if (FAILED(fetch(&desc_)))
      desc_ = nullptr;
  }
  Lent(const Lent &) = delete;
  Lent &operator=(const Lent &) = delete;
  ~Lent() {
    if (desc_)
      (owner_->*Release)(desc_);
  }
  const Desc *operator->() const { return desc_; }
  const Desc &operator*() const { return *desc_; }
  explicit operator bool() const { return desc_ != nullptr; }

private:
  Owner *owner_;
  Desc *desc_ = nullptr;
};

struct TypeAttr : Lent<ITypeInfo, TYPEATTR, &ITypeInfo::ReleaseTypeAttr> {
  explicit TypeAttr(ITypeInfo *info)
      : Lent(info, [info](TYPEATTR **out) { return info->GetTypeAttr(out); }) {}
};

struct FuncDesc : Lent<ITypeInfo, FUNCDESC, &ITypeInfo::ReleaseFuncDesc> {
  FuncDesc(ITypeInfo *info, UINT index)
      : Lent(info, [=](FUNCDESC **out) { return info->GetFuncDesc(index, out); }) {}
};

struct VarDesc : Lent<ITypeInfo, VARDESC, &ITypeInfo::ReleaseVarDesc> {
  VarDesc(ITypeInfo *info, UINT index)
      : Lent(info, [=](VARDESC **out) { return info->GetVarDesc(index, out); }) {}
};

struct LibAttr : Lent<ITypeLib, TLIBATTR, &ITypeLib::ReleaseTLibAttr> {
  explicit LibAttr(ITypeLib *lib) : Lent(lib, [lib](TLIBATTR **out) { return lib->GetLibAttr(out); }) {}
};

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

  Microsoft::WRL::ComPtr<ITypeInfo> info;
  DESCKIND kind = DESCKIND_NONE;
  BINDPTR ptr{};
};

} // namespace type_info

#endif
