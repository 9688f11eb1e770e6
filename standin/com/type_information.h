// What the stand-in's objects are made of, as Excel's type library describes
// them: each interface's members under Excel's documented DISPIDs, and the
// type information (a library built at run time) that it offers clients.
#ifndef STANDIN_COM_TYPE_INFORMATION_H
#define STANDIN_COM_TYPE_INFORMATION_H

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <string>
#include <vector>

namespace standin {

// {5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}
inline const CLSID clsid_standin = {
    0x5e1b7a3c, 0x8f2d, 0x4c6b, {0x9a, 0x41, 0x2d, 0x7e, 0x0f, 0x3b, 0x6c, 0x19}};
inline const GUID libid_standin = {
    0x5e1b7a3c, 0x8f2d, 0x4c6b, {0x9a, 0x41, 0x2d, 0x7e, 0x0f, 0x3b, 0x6c, 0x20}};

enum class Kind { get, get_put, method };

// Excel's documented DISPIDs of the members the stand-in serves: clients
// compiled against Excel's library call by these.
namespace dispid {
constexpr DISPID item = DISPID_VALUE;
constexpr DISPID count = 0x76;
constexpr DISPID name = 0x6e;
constexpr DISPID application = 0x94;
constexpr DISPID add = 0xb5;
constexpr DISPID title = 0xc7;
constexpr DISPID close = 0x115;
constexpr DISPID full_name = 0x121;
constexpr DISPID path = 0x123;
constexpr DISPID quit = 0x12e;
constexpr DISPID addins = 0x225;
constexpr DISPID installed = 0x226;
constexpr DISPID workbooks = 0x23c;
constexpr DISPID hwnd = 0x785;
// The first of the members that only make the Application's library as
// large as Excel's; no client calls them.
constexpr DISPID first_padding = 0x1000;
} // namespace dispid

struct Interface;

struct Param {
  const wchar_t *name;
  bool optional = false;
};

struct Member {
  const wchar_t *name;
  DISPID id;
  Kind kind;
  VARTYPE type; // of the value read, or of a method's result (VT_EMPTY: none)
  std::vector<Param> params = {};
  bool served = true; // false: described in the type library, never called by a test
  // The interface of the object it hands back, as Excel's library names it
  // (AddIns.Item: AddIn); null where it declares a plain IDispatch.
  const Interface *returns = nullptr;

  UINT required() const;
  std::string utf8_name() const; // as the journal and the world name it
};

struct Interface {
  const wchar_t *name;
  std::vector<Member> members;
  Microsoft::WRL::ComPtr<ITypeInfo> dual; // the interface, as the coclass names it
  Microsoft::WRL::ComPtr<ITypeInfo> info; // its dispatch side, as GetTypeInfo hands it out

  const Member *find(const wchar_t *name) const; // ignoring letter case, as COM names go
  const Member *find(DISPID id) const;           // a served one only
};

extern Interface application_interface;
extern Interface addins_interface;
extern Interface addin_interface;
extern Interface workbooks_interface;
extern Interface workbook_interface;

// Type information as Excel offers it, built at run time (Excel-sized: the
// Application's library as large as Excel's). With a file, the library is
// also saved there and, where asked, registered, as installing Excel does
// (the registry view is this process's: 64-bit Office registers its library
// for win64 only).
HRESULT build_type_information(bool excel_sized, const wchar_t *file = nullptr, bool register_it = false);

} // namespace standin

#endif
