// A member's kind, by three look-ups in their order: by id through
// ITypeInfo2 (a call or two, where walking costs a call for each of
// Excel's hundreds of functions), by name through ITypeComp (which a
// server's own type information answers, and which sees the inherited
// interfaces), and last a walk of the functions, which alone can tell that
// a member is not there.
#include "member_kind.h"

#include "type_info.h"
#include "wtf8.h"

#include <wrl/client.h>

#include <algorithm>

namespace member_kind {
namespace {

using automation::Member;
using Microsoft::WRL::ComPtr;
using type_info::Bound;
using type_info::FuncDesc;
using type_info::TypeAttr;
using type_info::VarDesc;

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

// Answers false where it finds nothing or cannot tell: Wine's searches no
// inherited interface and counts indices without the inherited functions
// that GetFuncDesc counts, so only a walk can say that a member is not there.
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

// One call for one member, by its name, where only a server's own type
// information can be asked and ITypeInfo2 cannot. Answers false where it
// cannot.
bool describe_by_name(ITypeInfo *info, const std::string &name, Member &found) {
  ComPtr<ITypeComp> comp;
  if (FAILED(info->GetTypeComp(&comp)))
    return false;
  std::wstring wide = text::from_wtf8(name);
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

} // namespace

// From a server's own ITypeInfo each read is a call into the server, and
// Wine cannot marshal ITypeInfo2, which finds a member by its id.
Member Walk::until(ITypeInfo *info, DISPID id) {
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

// A member that the look-up by id cannot find goes the full way, so that its
// kind does not depend on what was looked up before.
Member Kinds::find(ITypeInfo *info, ITypeInfo2 *info2, DISPID id, const std::string &name) {
  auto known = known_.find(id);
  if (known != known_.end())
    return known->second;
  Member kind = Member::unknown;
  if ((!info2 || !describe_by_id(info2, id, kind)) && !describe_by_name(info, name, kind))
    kind = walk_.until(info, id);
  known_.emplace(id, kind);
  return kind;
}

} // namespace member_kind
