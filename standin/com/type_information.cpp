// Each interface's members, in COM's terms, from Excel's table, and the type
// library built from them at run time, as Office declares its own dual
// interfaces.
#include "type_information.h"

#include "wtf8.h"

#include <iterator>

namespace standin {

using Microsoft::WRL::ComPtr;

UINT Member::required() const {
  UINT n = 0;
  for (const Param &param : params)
    n += param.optional ? 0 : 1;
  return n;
}

std::string Member::utf8_name() const { return text::to_wtf8(name); }

const Member *Interface::find(const wchar_t *wanted) const {
  for (const Member &member : members)
    if (lstrcmpiW(member.name.c_str(), wanted) == 0)
      return &member;
  return nullptr;
}

const Member *Interface::find(DISPID id) const {
  for (const Member &member : members)
    if (member.id == id)
      return member.served ? &member : nullptr;
  return nullptr;
}

namespace {

VARTYPE vartype(world::ValueType type) {
  switch (type) {
  case world::ValueType::object:
    return VT_DISPATCH;
  case world::ValueType::text:
    return VT_BSTR;
  case world::ValueType::integer:
    return VT_I4;
  case world::ValueType::boolean:
    return VT_BOOL;
  default:
    return VT_EMPTY;
  }
}

Member served_member(const world::Member &entry) {
  Member member{text::from_wtf8(entry.name), entry.dispid, entry.kind, vartype(entry.type)};
  for (const world::Param &param : entry.params)
    member.params.push_back({text::from_wtf8(param.name), param.optional});
  member.returns = entry.returns;
  return member;
}

Interface served_interface(const world::Interface &entry) {
  Interface face{text::from_wtf8(entry.name), {}, {}, {}};
  for (const world::Member &member : entry.members)
    face.members.push_back(served_member(member));
  return face;
}

// In the order of ExcelObject, by which they are found.
std::vector<Interface> served_interfaces() {
  std::vector<Interface> faces;
  for (world::ExcelObject object : world::excel_objects)
    faces.push_back(served_interface(world::interface_of(object)));
  return faces;
}

} // namespace

Interface &interface_for(world::ExcelObject object) {
  static std::vector<Interface> interfaces = served_interfaces();
  return interfaces[static_cast<size_t>(object)];
}

namespace {

// Excel's Application describes several hundred members, and the three that
// the tool uses sit among them: this many before them and as many after, of
// every kind a client meets (properties, read-only ones, methods with and
// without parameters).
constexpr int excel_padding = 320;

void make_excel_sized(Interface &face) {
  std::vector<Member> before, after;
  for (int i = 0; i < 2 * excel_padding; ++i) {
    Kind kind = i % 3 == 0 ? Kind::get : i % 3 == 1 ? Kind::get_put : Kind::method;
    std::vector<Param> params;
    if (kind == Kind::method && i % 2)
      params.push_back({L"Index"});
    VARTYPE type = kind == Kind::method ? VARTYPE(VT_EMPTY) : i % 2 ? VARTYPE(VT_BSTR) : VARTYPE(VT_I4);
    (i < excel_padding ? before : after)
        .push_back({L"Member" + std::to_wstring(i), dispid::first_padding + i, kind, type, params, false});
  }
  face.members.insert(face.members.begin(), before.begin(), before.end());
  face.members.insert(face.members.end(), after.begin(), after.end());
}

// A function of a dual interface, declared as Office declares its own: an
// HRESULT, the value of a property read or a method's result as an
// [out, retval] parameter, the parameters VARIANTs, optional ones marked so.
HRESULT add_function(ICreateTypeInfo *type, UINT index, const Member &member, INVOKEKIND invoke) {
  TYPEDESC pointee{};
  pointee.vt = member.type;
  TYPEDESC named{};
  if (member.returns) {
    // An object of a named interface: a pointer to it, as Excel declares
    // AddIn* Item(Index).
    HRESULT hr = type->AddRefTypeInfo(interface_for(*member.returns).dual.Get(), &named.hreftype);
    if (FAILED(hr))
      return hr;
    named.vt = VT_USERDEFINED;
    pointee.vt = VT_PTR;
    pointee.lptdesc = &named;
  }
  std::vector<ELEMDESC> params;
  std::vector<LPOLESTR> names{const_cast<LPOLESTR>(member.name.c_str())};
  if (invoke == INVOKE_PROPERTYPUT) {
    ELEMDESC value{};
    value.tdesc.vt = member.type;
    value.paramdesc.wParamFlags = PARAMFLAG_FIN;
    params.push_back(value);
  } else {
    for (const Param &param : member.params) {
      ELEMDESC given{};
      given.tdesc.vt = VT_VARIANT;
      given.paramdesc.wParamFlags = PARAMFLAG_FIN | (param.optional ? PARAMFLAG_FOPT : 0);
      params.push_back(given);
      names.push_back(const_cast<LPOLESTR>(param.name.c_str()));
    }
  }
  if (invoke == INVOKE_PROPERTYGET || (invoke == INVOKE_FUNC && member.type != VT_EMPTY)) {
    ELEMDESC result{};
    result.tdesc.vt = VT_PTR;
    result.tdesc.lptdesc = &pointee;
    result.paramdesc.wParamFlags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    params.push_back(result);
  }
  FUNCDESC desc{};
  desc.memid = member.id;
  desc.funckind = FUNC_PUREVIRTUAL;
  desc.invkind = invoke;
  desc.callconv = CC_STDCALL;
  desc.cParams = static_cast<SHORT>(params.size());
  desc.lprgelemdescParam = params.empty() ? nullptr : params.data();
  desc.elemdescFunc.tdesc.vt = VT_HRESULT;
  HRESULT hr = type->AddFuncDesc(index, &desc);
  if (FAILED(hr))
    return hr;
  return type->SetFuncAndParamNames(index, names.data(), static_cast<UINT>(names.size()));
}

// Each interface is made first and described after, so that members can
// name the interfaces they hand back, their own among them
// (Application.Application).
HRESULT create_interface(ICreateTypeLib2 *lib, ITypeInfo *dispatch_info, Interface &face, int n,
                         ComPtr<ICreateTypeInfo> &type) {
  HRESULT hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(face.name.c_str()), TKIND_INTERFACE, &type);
  if (FAILED(hr))
    return hr;
  GUID iid = libid_standin;
  iid.Data4[7] = static_cast<unsigned char>(0x30 + n);
  type->SetGuid(iid);
  HREFTYPE base;
  if (FAILED(hr = type->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) ||
      FAILED(hr = type->AddRefTypeInfo(dispatch_info, &base)) || FAILED(hr = type->AddImplType(0, base)))
    return hr;
  return type.As(&face.dual);
}

HRESULT describe_interface(ComPtr<ICreateTypeInfo> type, Interface &face) {
  HRESULT hr;
  UINT index = 0;
  for (const Member &member : face.members) {
    INVOKEKIND first = member.kind == Kind::method ? INVOKE_FUNC : INVOKE_PROPERTYGET;
    if (FAILED(hr = add_function(type.Get(), index++, member, first)))
      return hr;
    if (member.kind == Kind::get_put &&
        FAILED(hr = add_function(type.Get(), index++, member, INVOKE_PROPERTYPUT)))
      return hr;
  }
  HREFTYPE dispatch_side;
  if (FAILED(hr = type->LayOut()) ||
      FAILED(hr = face.dual->GetRefTypeOfImplType(static_cast<UINT>(-1), &dispatch_side)))
    return hr;
  return face.dual->GetRefTypeInfo(dispatch_side, &face.info);
}

// A coclass for the class, whose default interface is Application's, as
// Excel's type library describes Excel.Application.
HRESULT build_coclass(ICreateTypeLib2 *lib) {
  ComPtr<ICreateTypeInfo> type;
  HRESULT hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(L"Application"), TKIND_COCLASS, &type);
  HREFTYPE application;
  if (FAILED(hr) || FAILED(hr = type->SetGuid(clsid_standin)) ||
      FAILED(hr = type->AddRefTypeInfo(interface_for(world::ExcelObject::application).dual.Get(),
                                       &application)) ||
      FAILED(hr = type->AddImplType(0, application)) ||
      FAILED(hr = type->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT)))
    return hr;
  return type->LayOut();
}

} // namespace

HRESULT build_type_information(bool excel_sized, const wchar_t *file, bool register_it) {
  if (excel_sized)
    make_excel_sized(interface_for(world::ExcelObject::application));
  ComPtr<ITypeLib> stdole;
  ComPtr<ITypeInfo> dispatch_info;
  ComPtr<ICreateTypeLib2> lib;
  HRESULT hr = LoadRegTypeLib(IID_StdOle, STDOLE2_MAJORVERNUM, STDOLE2_MINORVERNUM, STDOLE2_LCID, &stdole);
  SYSKIND kind = sizeof(void *) == 8 ? SYS_WIN64 : SYS_WIN32;
  if (FAILED(hr) || FAILED(hr = stdole->GetTypeInfoOfGuid(IID_IDispatch, &dispatch_info)) ||
      FAILED(hr = CreateTypeLib2(kind, file ? file : L"excel_standin.tlb", &lib)))
    return hr;
  lib->SetGuid(libid_standin);
  lib->SetName(const_cast<LPOLESTR>(L"ExcelStandIn"));
  lib->SetVersion(1, 0);
  lib->SetLcid(LOCALE_NEUTRAL);
  const auto &objects = world::excel_objects;
  ComPtr<ICreateTypeInfo> types[std::size(objects)];
  for (size_t n = 0; n < std::size(objects); ++n)
    if (FAILED(hr = create_interface(lib.Get(), dispatch_info.Get(), interface_for(objects[n]),
                                     static_cast<int>(n), types[n])))
      return hr;
  for (size_t n = 0; n < std::size(objects); ++n)
    if (FAILED(hr = describe_interface(types[n], interface_for(objects[n]))))
      return hr;
  if (file == nullptr)
    return S_OK;
  ComPtr<ITypeLib> saved;
  if (FAILED(hr = build_coclass(lib.Get())) || FAILED(hr = lib->SaveAllChanges()) || !register_it)
    return hr;
  if (FAILED(hr = LoadTypeLibEx(file, REGKIND_NONE, &saved)))
    return hr;
  return RegisterTypeLib(saved.Get(), const_cast<LPOLESTR>(file), nullptr);
}

} // namespace standin
