// What the stand-in's objects are made of, as Excel's type library describes
// them: each interface's members as Excel's table (excel_members.h) gives
// them, in COM's terms, and the type information (a library built at run
// time) that it offers clients.
#ifndef STANDIN_COM_TYPE_INFORMATION_H
#define STANDIN_COM_TYPE_INFORMATION_H

#include "excel_members.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <vector>

namespace standin {

// {5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}
inline const CLSID clsid_standin = {
    0x5e1b7a3c, 0x8f2d, 0x4c6b, {0x9a, 0x41, 0x2d, 0x7e, 0x0f, 0x3b, 0x6c, 0x19}};
inline const GUID libid_standin = {
    0x5e1b7a3c, 0x8f2d, 0x4c6b, {0x9a, 0x41, 0x2d, 0x7e, 0x0f, 0x3b, 0x6c, 0x20}};

using Kind = world::MemberKind;

namespace dispid {
using namespace world::dispid;
// The first of the members that only make the Application's library as
// large as Excel's; no client calls them.
constexpr DISPID first_padding = 0x1000;
} // namespace dispid

struct Param {
  std::wstring name;
  bool optional = false;
};

struct Member {
  std::wstring name;
  DISPID id;
  Kind kind;
  VARTYPE type; // of the value read, or of a method's result (VT_EMPTY: none)
  std::vector<Param> params = {};
  bool served = true; // false: described in the type library, never called by a test
  // The object it hands back, whose interface its type names (AddIns.Item:
  // AddIn); none where it declares a plain IDispatch.
  std::optional<world::ExcelObject> returns = std::nullopt;

  UINT required() const;
  std::string utf8_name() const; // as the journal and the world name it
};

struct Interface {
  std::wstring name;
  std::vector<Member> members;
  Microsoft::WRL::ComPtr<ITypeInfo> dual; // the interface, as the coclass names it
  Microsoft::WRL::ComPtr<ITypeInfo> info; // its dispatch side, as GetTypeInfo hands it out

  const Member *find(const wchar_t *name) const; // ignoring letter case, as COM names go
  const Member *find(DISPID id) const;           // a served one only
};

// An object's interface as this server serves it, made from Excel's table
// at its first use.
Interface &interface_for(world::ExcelObject object);

// Type information as Excel offers it, built at run time (Excel-sized: the
// Application's library as large as Excel's). With a file, the library is
// also saved there and, where asked, registered, as installing Excel does
// (the registry view is this process's: 64-bit Office registers its library
// for win64 only).
HRESULT build_type_information(bool excel_sized, const wchar_t *file = nullptr, bool register_it = false);

} // namespace standin

#endif
