// The registry and file search for a server's type library.
//
// A type library read in this process costs no call into the server, where
// the server's own ITypeInfo costs a call for every question asked of it.
// Office registers its library under TypeLib\{libid}\<version>\0\win32 or,
// 64-bit Office, \win64 only, and each interface under Interface\{iid} in its
// own registry view; it need not name the library under its class, and the
// library's file is Excel's own program.
#include "type_library.h"

#include "handles.h"
#include "registered_server.h"
#include "registry.h"
#include "type_info.h"

#include <cwchar>
#include <vector>

namespace type_library {
namespace {

using Microsoft::WRL::ComPtr;
using registry::read_text;
using type_info::FuncDesc;
using type_info::LibAttr;
using type_info::TypeAttr;

// A key under HKEY_CLASSES_ROOT, opened in this process's registry view,
// else in the 64-bit or 32-bit one: a 32-bit process sees 64-bit Office's
// classes and interfaces only there.
bool open_class_key(const std::wstring &path, handles::RegKey &key) {
  for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)})
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, key.out()) == ERROR_SUCCESS)
      return true;
  key.reset();
  return false;
}

bool subkey(const handles::RegKey &key, DWORD index, std::wstring &name) {
  wchar_t buffer[256];
  DWORD len = 256;
  if (RegEnumKeyExW(key.get(), index, buffer, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  name.assign(buffer, len);
  return true;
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

// The newest version registered for the library.
bool newest_version(const std::wstring &root, LibraryName &name) {
  handles::RegKey versions;
  if (!open_class_key(root, versions))
    return false;
  std::wstring text;
  for (DWORD i = 0; subkey(versions, i, text); ++i) {
    WORD ma, mi;
    if (parse_version(text, ma, mi) &&
        (!name.versioned || ma > name.major || (ma == name.major && mi > name.minor))) {
      name.major = ma;
      name.minor = mi;
      name.versioned = true;
    }
  }
  return name.versioned;
}

// The library's registered file, loaded for reading only. The file of a
// win64 registration serves a 32-bit process too: it asks member kinds, not
// layouts.
ComPtr<ITypeLib> load_library(LibraryName name) {
  std::wstring root = L"TypeLib\\" + guid_text(name.libid);
  if (!name.versioned && !newest_version(root, name))
    return nullptr;
  wchar_t version[16];
  swprintf(version, 16, L"%x.%x", name.major, name.minor);
  for (LCID lcid : {name.lcid, LCID(0)}) {
    for (const wchar_t *platform : {sizeof(void *) == 8 ? L"win64" : L"win32", L"win64", L"win32"}) {
      wchar_t tail[32];
      swprintf(tail, 32, L"\\%lx\\%ls", static_cast<unsigned long>(lcid), platform);
      handles::RegKey file;
      std::wstring path;
      ComPtr<ITypeLib> lib;
      if (open_class_key(root + L"\\" + version + tail, file) && read_text(file, nullptr, path) &&
          SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib)))
        return lib;
    }
  }
  return nullptr;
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

// The library that the server's own type information names.
ComPtr<ITypeLib> containing_library(ITypeInfo *remote) {
  ComPtr<ITypeLib> named;
  UINT index;
  if (FAILED(remote->GetContainingTypeLib(&named, &index)))
    return nullptr;
  LibAttr attr(named.Get());
  if (!attr)
    return nullptr;
  return load_library({attr->guid, true, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid});
}

// The type that a function hands back: the dispatch side declares it as
// the function's own, a dual interface's vtable side as its [out, retval]
// parameter, one pointer deeper.
const TYPEDESC *returned_type(const FUNCDESC &func) {
  for (SHORT i = 0; i < func.cParams; ++i) {
    const ELEMDESC &param = func.lprgelemdescParam[i];
    if (param.paramdesc.wParamFlags & PARAMFLAG_FRETVAL)
      return param.tdesc.vt == VT_PTR ? param.tdesc.lptdesc : nullptr;
  }
  return &func.elemdescFunc.tdesc;
}

// The dispatch interface that a pointer to a named type is called through:
// a coclass's default interface, a dual interface's dispatch side, a
// dispinterface as it is. A vtable-only interface or an alias is not
// followed: an IDispatch reference of it would be a guess.
ComPtr<ITypeInfo> dispatch_interface(ITypeInfo *info, const TYPEDESC *type) {
  if (type && type->vt == VT_PTR)
    type = type->lptdesc;
  ComPtr<ITypeInfo> named;
  if (!type || type->vt != VT_USERDEFINED || FAILED(info->GetRefTypeInfo(type->hreftype, &named)))
    return nullptr;
  TYPEKIND kind;
  WORD flags;
  {
    TypeAttr attr(named.Get());
    if (!attr)
      return nullptr;
    kind = attr->typekind;
    flags = attr->wTypeFlags;
  }
  if (kind == TKIND_COCLASS)
    return default_interface(named.Get());
  if (kind == TKIND_INTERFACE && (flags & TYPEFLAG_FDUAL))
    return dispatch_side(std::move(named));
  return kind == TKIND_DISPATCH ? named : nullptr;
}

} // namespace

std::wstring guid_text(const GUID &guid) {
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

namespace {

// The library that the class's registration names, CLSID\{clsid}\TypeLib,
// in the version that it gives, where it gives one.
ComPtr<ITypeLib> named_by_class(const CLSID &clsid) {
  std::wstring key = L"CLSID\\" + guid_text(clsid);
  handles::RegKey library, version;
  std::wstring text;
  LibraryName name;
  if (!open_class_key(key + L"\\TypeLib", library) || !read_text(library, nullptr, text) ||
      FAILED(CLSIDFromString(text.c_str(), &name.libid)))
    return nullptr;
  name.versioned = open_class_key(key + L"\\Version", version) && read_text(version, nullptr, text) &&
                   parse_version(text, name.major, name.minor);
  return load_library(name);
}

ComPtr<ITypeInfo> default_interface_in(ITypeLib *lib, const CLSID &clsid) {
  ComPtr<ITypeInfo> coclass;
  if (!lib || FAILED(lib->GetTypeInfoOfGuid(clsid, &coclass)))
    return nullptr;
  return default_interface(coclass.Get());
}

} // namespace

// Office names no library under its classes: Excel's is inside EXCEL.EXE,
// the program that the class's LocalServer32 starts, and read from there it
// costs no call into a running Excel.
ComPtr<ITypeInfo> of_class(const CLSID &clsid) {
  if (ComPtr<ITypeInfo> named = default_interface_in(named_by_class(clsid).Get(), clsid))
    return named;
  for (const std::wstring &image : registered_server::images(clsid)) {
    ComPtr<ITypeLib> lib;
    if (SUCCEEDED(LoadTypeLibEx(image.c_str(), REGKIND_NONE, &lib)))
      if (ComPtr<ITypeInfo> found = default_interface_in(lib.Get(), clsid))
        return found;
  }
  return nullptr;
}

bool interface_id(ITypeInfo *info, GUID &iid) {
  TypeAttr attr(info);
  if (attr)
    iid = attr->guid;
  return static_cast<bool>(attr);
}

ComPtr<ITypeInfo> in_process_copy(ITypeInfo *remote, const GUID &iid) {
  if (iid == GUID_NULL)
    return nullptr;
  ComPtr<ITypeLib> lib;
  handles::RegKey registration;
  std::wstring text;
  LibraryName name;
  if (open_class_key(L"Interface\\" + guid_text(iid) + L"\\TypeLib", registration) &&
      read_text(registration, nullptr, text) && SUCCEEDED(CLSIDFromString(text.c_str(), &name.libid))) {
    name.versioned = read_text(registration, L"Version", text) && parse_version(text, name.major, name.minor);
    lib = load_library(name);
  }
  if (!lib)
    lib = containing_library(remote);
  ComPtr<ITypeInfo> local;
  if (!lib || FAILED(lib->GetTypeInfoOfGuid(iid, &local)))
    return nullptr;
  return dispatch_side(std::move(local));
}

// Every function is read: in process that costs no call, and Wine's
// GetFuncIndexOfMemId counts without the inherited functions that
// GetFuncDesc counts. Only the functions that read or call the member hand
// back its value; a put takes one.
ComPtr<ITypeInfo> result_interface(ITypeInfo *info, DISPID id) {
  UINT count;
  {
    TypeAttr attr(info);
    if (!attr)
      return nullptr;
    count = attr->cFuncs;
  }
  for (UINT i = 0; i < count; ++i) {
    FuncDesc func(info, i);
    if (!func || func->memid != id || (func->invkind != INVOKE_FUNC && func->invkind != INVOKE_PROPERTYGET))
      continue;
    if (ComPtr<ITypeInfo> result = dispatch_interface(info, returned_type(*func)))
      return result;
  }
  return nullptr;
}

bool in_process_only(const CLSID &clsid) {
  std::wstring key = L"CLSID\\" + guid_text(clsid);
  handles::RegKey in_process, local;
  return open_class_key(key + L"\\InprocServer32", in_process) &&
         !open_class_key(key + L"\\LocalServer32", local);
}

} // namespace type_library
