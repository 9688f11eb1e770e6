// The stand-in Excel COM server, for the tests only: a local server under the
// ProgID "Excel.Application" that serves the world model as Excel's object
// model documents it (Application with Hwnd and Quit, AddIns with Add,
// AddIn, Workbooks, Workbook), with run-time type information, the journal
// and the injected faults.
//
//   excel_standin.exe --register-typelib FILE   saves and registers its type library
//   excel_standin.exe --save-typelib FILE       saves it, for a test to register as Office does
//                                               (either with --dir: the library for that world)
//   excel_standin.exe --dir FOLDER -Embedding   started by COM for a client
//   excel_standin.exe --dir FOLDER --running    a running instance, in the ROT
//   ... --running --answer-creates              one that CreateObject reaches too
//                                               (for clients without GetObject)
//
// FOLDER holds world.json (absent: the built-in world), read as the instance
// starts, with the add-in files of its add-ins folder; the server appends to
// FOLDER\journal, keeps FOLDER\state.json up to date with the add-ins, and in
// --running mode creates FOLDER\ready once it can be attached to. As Excel
// does, an instance reads its add-ins' states from the user's registry when
// it starts and writes them there when it closes after Quit, or after its
// user closed it (FOLDER\close stands in for that) (excel_registry.h): one
// that is stopped (FOLDER\stop) or killed loses its changes.
#include "excel_registry.h"
#include "excel_settings.h"
#include "handles.h"
#include "world.h"
#include "wtf8.h"

#include <windows.h>

#include <oleauto.h>
#include <shlobj.h>
#include <wrl/client.h>

#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// windows.h's name for GDI's GetObjectW would hide world::Op::GetObject.
#undef GetObject

namespace {

using Microsoft::WRL::ComPtr;

// {5E1B7A3C-8F2D-4C6B-9A41-2D7E0F3B6C19}
const CLSID clsid_standin = {0x5e1b7a3c, 0x8f2d, 0x4c6b, {0x9a, 0x41, 0x2d, 0x7e, 0x0f, 0x3b, 0x6c, 0x19}};
const GUID libid_standin = {0x5e1b7a3c, 0x8f2d, 0x4c6b, {0x9a, 0x41, 0x2d, 0x7e, 0x0f, 0x3b, 0x6c, 0x20}};

std::string utf8(const wchar_t *text, size_t len) { return text::to_wtf8(text, len); }

std::string utf8(const std::wstring &text) { return text::to_wtf8(text); }

BSTR bstr(const std::string &text) {
  std::wstring wide = text::from_wtf8(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// --- the process ----------------------------------------------------------

// How long an instance that has quit waits for clients that never let go
// (a client that was killed: COM under Wine never runs down its references)
// before it closes all the same.
constexpr DWORD abandoned_milliseconds = 120000;

struct Server {
  std::wstring dir;
  std::unique_ptr<world::Excel> excel;
  std::string addins_folder; // Excel's own add-ins folder, where it has one
  HWND window = nullptr;     // its main window, as Application.Hwnd names it
  bool running_mode = false;
  bool answer_creates = false;
  ComPtr<IDispatch> running_app; // the running instance that CreateObject reaches too
  bool attached = false;
  world::Fault attach_fault; // what the running instance answers its client with
  unsigned long filter_rejections = 0;
  bool quitting = false;
  bool keeps_settings = true; // false for a start that failed
  DWORD quit_at = 0;
  bool let_go = false;   // its clients have let go of every object since Quit
  DWORD released_at = 0; // when they did
  LONG objects = 0;
  DWORD rot_cookie = 0;

  std::wstring file(const wchar_t *name) const { return dir + L"\\" + name; }

  // The tests' view of the add-ins, kept up to date at each change.
  void save_state() const {
    nlohmann::json addins = nlohmann::json::array();
    for (const world::AddIn &addin : excel->addins()) {
      nlohmann::json entry{{"title", addin.title}, {"installed", addin.installed}};
      if (!addin.file.empty())
        entry["file"] = addin.file;
      addins.push_back(entry);
    }
    // Titles may hold unpaired surrogates (WTF-8), which JSON cannot carry.
    nlohmann::json state{{"running", excel->running()}, {"addins", addins}};
    if (excel->busy_by_filter())
      state["rejected_by_filter"] = filter_rejections;
    write_file(L"state.json", state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // Written whole and then renamed, so that a reader never sees half a file.
  void write_file(const wchar_t *name, const std::string &text) const {
    std::wstring temp = file(name) + L".tmp";
    if (FILE *f = _wfopen(temp.c_str(), L"wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      MoveFileExW(temp.c_str(), file(name).c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }

  // As Excel starts: its add-ins as it left them when it last closed.
  void read_settings() const {
    world::ExcelSettings settings;
    if (excel_registry::read(settings))
      world::apply_settings(*excel, settings, addins_folder);
  }

  // As Excel closes: what it writes to the registry.
  void write_settings() const { excel_registry::write(world::settings_of(excel->addins(), addins_folder)); }

  bool stop_requested() const { return GetFileAttributesW(file(L"stop").c_str()) != INVALID_FILE_ATTRIBUTES; }
  bool close_requested() const { return GetFileAttributesW(file(L"close").c_str()) != INVALID_FILE_ATTRIBUTES; }

  // After Quit, Excel goes on serving until its clients have let go of
  // every object, then closes (after the world's close delay).
  void quit() {
    quitting = true;
    quit_at = GetTickCount();
    // Neither the running object table nor later creates hold it any more.
    if (rot_cookie != 0) {
      RevokeActiveObject(rot_cookie, nullptr);
      rot_cookie = 0;
    }
    running_app.Reset();
    if (objects == 0)
      released();
  }

  // A start that failed ends the process at once, saving nothing.
  void fail_start() {
    keeps_settings = false;
    quit();
  }

  bool closed() const {
    if (!quitting)
      return false;
    DWORD now = GetTickCount();
    if (!let_go)
      return now - quit_at >= abandoned_milliseconds;
    double delay = keeps_settings ? excel->close_delay() * 1000 : 0;
    return now - released_at >= delay;
  }

  void object_created() { ++objects; }
  void object_gone() {
    if (--objects == 0 && quitting)
      released();
  }

private:
  void released() {
    let_go = true;
    released_at = GetTickCount();
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0); // looked at without waiting for the timer
  }
};

Server server;

// --- members and type information -----------------------------------------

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
} // namespace dispid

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

  UINT required() const {
    UINT n = 0;
    for (const Param &param : params)
      n += param.optional ? 0 : 1;
    return n;
  }
};

const Member application_members[] = {
    {L"Application", dispid::application, Kind::get, VT_DISPATCH},
    {L"AddIns", dispid::addins, Kind::get, VT_DISPATCH},
    {L"Quit", dispid::quit, Kind::method, VT_EMPTY},
    {L"Hwnd", dispid::hwnd, Kind::get, VT_I4},
    {L"Workbooks", dispid::workbooks, Kind::get, VT_DISPATCH},
};
const Member addins_members[] = {
    {L"Item", dispid::item, Kind::get, VT_DISPATCH, {{L"Index"}}},
    {L"Count", dispid::count, Kind::get, VT_I4},
    {L"Add", dispid::add, Kind::method, VT_DISPATCH, {{L"Filename"}, {L"CopyFile", true}}},
};
const Member addin_members[] = {
    {L"Installed", dispid::installed, Kind::get_put, VT_BOOL},
    {L"Title", dispid::title, Kind::get, VT_BSTR},
    {L"Name", dispid::name, Kind::get, VT_BSTR},
    {L"FullName", dispid::full_name, Kind::get, VT_BSTR},
    {L"Path", dispid::path, Kind::get, VT_BSTR},
};
const Member workbooks_members[] = {
    {L"Add", dispid::add, Kind::method, VT_DISPATCH, {{L"Template", true}}},
    {L"Count", dispid::count, Kind::get, VT_I4},
};
const Member workbook_members[] = {
    {L"Close", dispid::close, Kind::method, VT_EMPTY, {{L"SaveChanges", true}}},
};

struct Interface {
  const wchar_t *name;
  std::vector<Member> members;
  ComPtr<ITypeInfo> dual; // the interface, as the coclass names it
  ComPtr<ITypeInfo> info; // its dispatch side, as GetTypeInfo hands it out
};

Interface application_interface{
    L"_Application", {std::begin(application_members), std::end(application_members)}, {}, {}};
Interface addins_interface{L"AddIns", {std::begin(addins_members), std::end(addins_members)}, {}, {}};
Interface addin_interface{L"AddIn", {std::begin(addin_members), std::end(addin_members)}, {}, {}};
Interface workbooks_interface{
    L"Workbooks", {std::begin(workbooks_members), std::end(workbooks_members)}, {}, {}};
Interface workbook_interface{L"Workbook", {std::begin(workbook_members), std::end(workbook_members)}, {}, {}};

// Excel's Application describes several hundred members, and the three that
// the tool uses sit among them: this many before them and as many after, of
// every kind a client meets (properties, read-only ones, methods with and
// without parameters).
constexpr int excel_padding = 320;

void make_excel_sized(Interface &face) {
  static std::deque<std::wstring> names;
  std::vector<Member> before, after;
  for (int i = 0; i < 2 * excel_padding; ++i) {
    names.push_back(L"Member" + std::to_wstring(i));
    Kind kind = i % 3 == 0 ? Kind::get : i % 3 == 1 ? Kind::get_put : Kind::method;
    std::vector<Param> params;
    if (kind == Kind::method && i % 2)
      params.push_back({L"Index"});
    VARTYPE type = kind == Kind::method ? VARTYPE(VT_EMPTY) : i % 2 ? VARTYPE(VT_BSTR) : VARTYPE(VT_I4);
    (i < excel_padding ? before : after)
        .push_back({names.back().c_str(), 0x1000 + i, kind, type, params, false});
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
  std::vector<ELEMDESC> params;
  std::vector<LPOLESTR> names{const_cast<LPOLESTR>(member.name)};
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
      names.push_back(const_cast<LPOLESTR>(param.name));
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

HRESULT build_interface(ICreateTypeLib2 *lib, ITypeInfo *dispatch_info, Interface &face, int n) {
  ComPtr<ICreateTypeInfo> type;
  HRESULT hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(face.name), TKIND_INTERFACE, &type);
  if (FAILED(hr))
    return hr;
  GUID iid = libid_standin;
  iid.Data4[7] = static_cast<unsigned char>(0x30 + n);
  type->SetGuid(iid);
  HREFTYPE base;
  if (FAILED(hr = type->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) ||
      FAILED(hr = type->AddRefTypeInfo(dispatch_info, &base)) || FAILED(hr = type->AddImplType(0, base)))
    return hr;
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
  if (FAILED(hr = type->LayOut()) || FAILED(hr = type.As(&face.dual)) ||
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
      FAILED(hr = type->AddRefTypeInfo(application_interface.dual.Get(), &application)) ||
      FAILED(hr = type->AddImplType(0, application)) ||
      FAILED(hr = type->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT)))
    return hr;
  return type->LayOut();
}

// Type information as Excel offers it, built at run time. With a file, the
// library is also saved there and, where asked, registered, as installing
// Excel does (the registry view is this process's: 64-bit Office registers
// its library for win64 only).
HRESULT build_type_information(bool excel_sized, const wchar_t *file = nullptr, bool register_it = false) {
  if (excel_sized)
    make_excel_sized(application_interface);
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
  int n = 0;
  for (Interface *face : {&application_interface, &addins_interface, &addin_interface, &workbooks_interface,
                          &workbook_interface})
    if (FAILED(hr = build_interface(lib.Get(), dispatch_info.Get(), *face, n++)))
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

// --- objects ----------------------------------------------------------------

HRESULT raise(EXCEPINFO *exception, HRESULT scode, const std::string &description) {
  if (exception) {
    *exception = EXCEPINFO{};
    exception->bstrSource = SysAllocString(L"Microsoft Excel");
    exception->bstrDescription = description.empty() ? nullptr : bstr(description);
    exception->scode = scode;
  }
  return DISP_E_EXCEPTION;
}

// What an injected fault looks like to the client; S_FALSE when there is none.
HRESULT faulted(const world::Fault &fault, EXCEPINFO *exception) {
  switch (fault.kind) {
  case world::Fault::Kind::error:
    return raise(exception, static_cast<HRESULT>(world::excel_error_code), fault.message);
  case world::Fault::Kind::nothing:
    return S_OK; // the result stays empty
  case world::Fault::Kind::die:
    TerminateProcess(GetCurrentProcess(), 99); // abruptly, inside the call
    return E_UNEXPECTED;
  case world::Fault::Kind::freeze:
    // No answer and no message loop from here on; only a test's stop ends
    // the process.
    while (!server.stop_requested())
      Sleep(100);
    TerminateProcess(GetCurrentProcess(), 98);
    return E_UNEXPECTED;
  default:
    return S_FALSE;
  }
}

class Object : public IDispatch {
public:
  explicit Object(Interface &face) : face_(face) { server.object_created(); }
  virtual ~Object() { server.object_gone(); }

  STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      // A client that attached through the running object table asks for
      // IDispatch first.
      if (iid == IID_IDispatch)
        asked_for_dispatch();
      *out = static_cast<IDispatch *>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = InterlockedDecrement(&refs_);
    if (left == 0)
      delete this;
    return left;
  }

  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    noticed();
    *count = offers_type_info() ? 1 : 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo **info) override {
    noticed();
    *info = nullptr;
    if (index != 0 || !offers_type_info())
      return DISP_E_BADINDEX;
    face_.info.CopyTo(info);
    return S_OK;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *names, UINT count, LCID, DISPID *ids) override {
    noticed();
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      const Member *member = i == 0 ? find(names[0]) : nullptr;
      ids[i] = member ? member->id : DISPID_UNKNOWN;
      if (!member)
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS *params, VARIANT *result,
                      EXCEPINFO *exception, UINT *) override {
    if (!server.excel->busy_by_filter() && server.excel->busy())
      return RPC_E_SERVERCALL_RETRYLATER;
    noticed();
    if (server.attach_fault.kind == world::Fault::Kind::error)
      return raise(exception, static_cast<HRESULT>(world::excel_error_code), server.attach_fault.message);
    const Member *member = find(id);
    if (member == nullptr)
      return DISP_E_MEMBERNOTFOUND;
    VARIANT ignored;
    VariantInit(&ignored);
    VARIANT *out = result ? result : &ignored;
    VariantInit(out);
    HRESULT hr;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      hr = check_put(*member, *params);
      if (SUCCEEDED(hr))
        hr = put(*member, params->rgvarg[0], exception);
    } else {
      bool as_method = (flags & DISPATCH_METHOD) != 0;
      bool as_get = (flags & DISPATCH_PROPERTYGET) != 0;
      if (member->kind != Kind::method && !as_get && !as_method)
        return DISP_E_MEMBERNOTFOUND;
      if (member->kind == Kind::method && !as_method) {
        server.excel->refused_get(utf8(member->name, wcslen(member->name)));
        return DISP_E_MEMBERNOTFOUND;
      }
      if (params->cNamedArgs != 0)
        return DISP_E_NONAMEDARGS;
      if (member->kind != Kind::method && member->params.empty() && params->cArgs > 0)
        hr = call_through(*member, *params, *out, exception);
      else if (params->cArgs < member->required())
        return DISP_E_PARAMNOTOPTIONAL;
      else if (params->cArgs > member->params.size())
        return DISP_E_BADPARAMCOUNT;
      else
        hr = call(*member, *params, *out, exception);
    }
    VariantClear(&ignored);
    return hr;
  }

protected:
  // A property read or a method call, its arguments checked against the member.
  virtual HRESULT call(const Member &member, const DISPPARAMS &params, VARIANT &out,
                       EXCEPINFO *exception) = 0;
  virtual HRESULT put(const Member &, const VARIANT &, EXCEPINFO *) { return DISP_E_MEMBERNOTFOUND; }
  virtual void noticed() {}
  virtual void asked_for_dispatch() {}

private:
  // Arguments given to a property that takes none go to the default member
  // of its value, as Excel does for late-bound clients: AddIns("Solver Add-in").
  HRESULT call_through(const Member &member, DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
    DISPPARAMS none{};
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = call(member, none, value, exception);
    if (SUCCEEDED(hr) && (value.vt != VT_DISPATCH || value.pdispVal == nullptr))
      hr = DISP_E_BADPARAMCOUNT;
    if (SUCCEEDED(hr))
      hr = value.pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT,
                                  DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &out, exception, nullptr);
    VariantClear(&value);
    return hr;
  }

  bool offers_type_info() const { return server.excel->type_info() && face_.info; }

  // A strict server: a put takes one value, passed as the DISPID_PROPERTYPUT
  // named argument.
  static HRESULT check_put(const Member &member, const DISPPARAMS &params) {
    if (member.kind != Kind::get_put)
      return DISP_E_MEMBERNOTFOUND;
    if (params.cArgs != 1 || params.cNamedArgs != 1 || params.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
    return S_OK;
  }

  const Member *find(const wchar_t *name) const {
    for (const Member &member : face_.members)
      if (lstrcmpiW(member.name, name) == 0)
        return &member;
    return nullptr;
  }
  const Member *find(DISPID id) const {
    for (const Member &member : face_.members)
      if (member.id == id)
        return member.served ? &member : nullptr;
    return nullptr;
  }

  Interface &face_;
  LONG refs_ = 1;
};

// Hands a new object to a VARIANT, which owns its one reference.
void set_object(VARIANT &out, IDispatch *object) {
  out.vt = VT_DISPATCH;
  out.pdispVal = object;
}

// An argument as given, or null for an optional one left out (not passed,
// or passed as a missing VARIANT, as Visual Basic passes it).
const VARIANT *argument(const DISPPARAMS &params, UINT position) {
  if (position >= params.cArgs)
    return nullptr;
  const VARIANT &arg = params.rgvarg[params.cArgs - 1 - position]; // last to first
  return arg.vt == VT_ERROR && arg.scode == DISP_E_PARAMNOTFOUND ? nullptr : &arg;
}

// An argument converted to one type; false where it has no such form.
bool argument_as(const DISPPARAMS &params, UINT position, VARTYPE type, VARIANT &out) {
  const VARIANT *arg = argument(params, position);
  return arg && SUCCEEDED(VariantChangeType(&out, const_cast<VARIANT *>(arg), 0, type));
}

HRESULT set_text(VARIANT &out, const std::string &text) {
  out.vt = VT_BSTR;
  out.bstrVal = bstr(text);
  return S_OK;
}

class AddIn : public Object {
public:
  explicit AddIn(int index) : Object(addin_interface), index_(index) {}

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override {
    const world::AddIn &addin = server.excel->addin(index_);
    HRESULT hr = faulted(server.excel->get(utf8(member.name, wcslen(member.name))), exception);
    if (hr != S_FALSE)
      return hr;
    switch (member.id) {
    case dispid::installed:
      out.vt = VT_BOOL;
      out.boolVal = addin.installed ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case dispid::name:
      return set_text(out, addin.name());
    case dispid::full_name:
      return set_text(out, addin.full_name());
    case dispid::path:
      return set_text(out, addin.path());
    default:
      return set_text(out, addin.title);
    }
  }

  HRESULT put(const Member &, const VARIANT &value, EXCEPINFO *exception) override {
    if (value.vt != VT_BOOL)
      return DISP_E_TYPEMISMATCH;
    HRESULT hr = faulted(server.excel->put_installed(index_, value.boolVal != VARIANT_FALSE), exception);
    server.save_state();
    return hr == S_FALSE ? S_OK : hr;
  }

private:
  int index_;
};

class AddIns : public Object {
public:
  AddIns() : Object(addins_interface) {}

protected:
  HRESULT call(const Member &member, const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) override {
    if (member.id == dispid::count) {
      server.excel->get("Count");
      out.vt = VT_I4;
      out.lVal = static_cast<LONG>(server.excel->addins().size());
      return S_OK;
    }
    if (member.id == dispid::add)
      return add(params, out, exception);
    VARIANT key;
    VariantInit(&key);
    HRESULT hr = VariantCopyInd(&key, &params.rgvarg[0]);
    if (SUCCEEDED(hr))
      hr = item(key, out, exception);
    VariantClear(&key);
    return hr;
  }

private:
  // By title or by 1-based position; a missing one is an invalid index, as
  // Excel answers it.
  static HRESULT item(VARIANT &key, VARIANT &out, EXCEPINFO *exception) {
    int index;
    HRESULT hr;
    if (key.vt == VT_BSTR) {
      std::string title = utf8(key.bstrVal, SysStringLen(key.bstrVal));
      if ((hr = faulted(server.excel->lookup(title), exception)) != S_FALSE)
        return hr;
      index = server.excel->find(title);
    } else if (SUCCEEDED(VariantChangeType(&key, &key, 0, VT_I4))) {
      if ((hr = faulted(server.excel->lookup(std::to_string(key.lVal)), exception)) != S_FALSE)
        return hr;
      index = server.excel->find(static_cast<int>(key.lVal));
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    if (index < 0)
      return raise(exception, DISP_E_BADINDEX, "");
    set_object(out, new AddIn(index));
    return S_OK;
  }

  // Add(Filename, [CopyFile]): lists the file, or answers the add-in that
  // is listed under that full name. CopyFile matters only for a file on
  // removable media, which the stand-in never meets.
  static HRESULT add(const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
    VARIANT name;
    VariantInit(&name);
    if (!argument_as(params, 0, VT_BSTR, name))
      return DISP_E_TYPEMISMATCH;
    std::string file = utf8(name.bstrVal, SysStringLen(name.bstrVal));
    VariantClear(&name);
    HRESULT hr = faulted(server.excel->add(file), exception);
    if (hr != S_FALSE)
      return hr;
    DWORD attributes = GetFileAttributesW(text::from_wtf8(file).c_str());
    bool exists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    std::string refusal;
    int index = server.excel->list_file(file, exists, refusal);
    if (index < 0)
      return raise(exception, static_cast<HRESULT>(world::excel_error_code), refusal);
    server.save_state();
    set_object(out, new AddIn(index));
    return S_OK;
  }
};

class Workbook : public Object {
public:
  Workbook() : Object(workbook_interface) {}

protected:
  // Close([SaveChanges]): a new workbook saved would ask for a file name.
  HRESULT call(const Member &, const DISPPARAMS &params, VARIANT &, EXCEPINFO *) override {
    VARIANT save;
    VariantInit(&save);
    if (argument(params, 0) && !argument_as(params, 0, VT_BOOL, save))
      return DISP_E_TYPEMISMATCH;
    server.excel->close_workbook(save.vt == VT_BOOL && save.boolVal != VARIANT_FALSE);
    return S_OK;
  }
};

class Workbooks : public Object {
public:
  Workbooks() : Object(workbooks_interface) {}

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *) override {
    if (member.id == dispid::count) {
      server.excel->get("Count");
      out.vt = VT_I4;
      out.lVal = server.excel->open_workbooks();
      return S_OK;
    }
    server.excel->add_workbook();
    set_object(out, new Workbook());
    return S_OK;
  }
};

class Application : public Object {
public:
  Application() : Object(application_interface) {}

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override {
    if (member.id == dispid::quit) {
      HRESULT hr = faulted(server.excel->quit(), exception);
      if (hr != S_FALSE)
        return hr;
      server.quit();
      return S_OK;
    }
    std::string name = utf8(member.name, wcslen(member.name));
    HRESULT hr = faulted(server.excel->get(name), exception);
    if (hr != S_FALSE)
      return hr;
    switch (member.id) {
    case dispid::application:
      AddRef();
      set_object(out, this);
      break;
    case dispid::hwnd:
      out.vt = VT_I4;
      out.lVal = HandleToLong(server.window);
      break;
    case dispid::workbooks:
      set_object(out, new Workbooks());
      break;
    default:
      set_object(out, new AddIns());
    }
    return S_OK;
  }

  // A running instance learns of a client when it asks for IDispatch or at
  // its first call: a fault injected at the attachment freezes it there,
  // ends it at that first call, or fails its calls.
  void noticed() override {
    attaching();
    if (server.attach_fault.kind == world::Fault::Kind::die)
      TerminateProcess(GetCurrentProcess(), 99);
  }
  void asked_for_dispatch() override { attaching(); }

private:
  void attaching() {
    if (server.running_mode && !server.attached) {
      server.attached = true;
      server.attach_fault = server.excel->attach();
      if (server.attach_fault.kind == world::Fault::Kind::freeze)
        faulted(server.attach_fault, nullptr);
    }
  }
};

// What a client's CreateObject meets when the start fails: COM carries no
// text of the server's back from it, only the code. The process then ends,
// as an Excel that failed to start does.
HRESULT failed_start(const world::Fault &fault) {
  server.fail_start();
  switch (fault.kind) {
  case world::Fault::Kind::error:
    return E_FAIL;
  case world::Fault::Kind::die:
    TerminateProcess(GetCurrentProcess(), 99);
    return E_UNEXPECTED;
  default:
    return S_OK; // and no object
  }
}

class Factory : public IClassFactory {
public:
  STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory *>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID iid, void **out) override {
    *out = nullptr;
    if (outer)
      return CLASS_E_NOAGGREGATION;
    if (server.running_app)
      return server.running_app->QueryInterface(iid, out);
    const world::Fault &fault = server.excel->start();
    if (fault.kind == world::Fault::Kind::freeze)
      faulted(fault, nullptr);
    if (fault.kind != world::Fault::Kind::none)
      return failed_start(fault);
    server.save_state();
    ComPtr<Application> app = handles::adopt(new Application());
    return app->QueryInterface(iid, out);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory factory;

// A busy Excel's message filter: COM turns incoming calls away before they
// reach an object, and the client's COM retries them as its filter says.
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
    if (!server.excel->busy())
      return SERVERCALL_ISHANDLED;
    ++server.filter_rejections;
    return SERVERCALL_RETRYLATER;
  }
  STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
  STDMETHODIMP_(DWORD) MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

BusyFilter busy_filter;

// --- start-up ---------------------------------------------------------------

bool read_world(world::World &out, std::string &error) {
  std::wstring path = server.file(L"world.json");
  FILE *f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) {
    out = world::default_world();
    return true;
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    text.append(buffer, n);
  std::fclose(f);
  return world::parse_world(text, out, error);
}

struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};

// The names of the files in a folder; none when it does not exist.
std::vector<std::string> file_names(const std::wstring &folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  std::unique_ptr<void, FindCloser> find(FindFirstFileW((folder + L"\\*").c_str(), &entry));
  if (find.get() == INVALID_HANDLE_VALUE) {
    find.release();
    return names;
  }
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(utf8(entry.cFileName, wcslen(entry.cFileName)));
  } while (FindNextFileW(find.get(), &entry));
  return names;
}

// Excel lists the add-in files of its add-ins folder as it starts.
bool add_folder_addins(world::World &world, std::string &error) {
  std::wstring folder = text::from_wtf8(world.addins_folder);
  if (world.user_addins_folder) {
    wchar_t appdata[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
      error = "the user has no application data folder";
      return false;
    }
    folder = std::wstring(appdata) + L"\\Microsoft\\AddIns";
  }
  server.addins_folder = utf8(folder);
  if (!folder.empty())
    world::add_folder_addins(world, server.addins_folder, file_names(folder), '\\');
  return true;
}

// Excel's main window, of class XLMAIN. The stand-in's has no parent but the
// message-only one, which needs no display under Wine; its process is what
// GetWindowThreadProcessId finds, as for Excel's.
class MainWindow {
public:
  MainWindow() {
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"XLMAIN";
    RegisterClassW(&type);
    window_ = CreateWindowExW(0, L"XLMAIN", L"Microsoft Excel", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              type.hInstance, nullptr);
  }
  ~MainWindow() {
    if (window_)
      DestroyWindow(window_);
  }
  MainWindow(const MainWindow &) = delete;
  MainWindow &operator=(const MainWindow &) = delete;
  HWND get() const { return window_; }

private:
  HWND window_ = nullptr;
};

void touch(const std::wstring &path) {
  if (FILE *f = _wfopen(path.c_str(), L"wb"))
    std::fclose(f);
}

// Serves until it has closed after Quit or after FOLDER\close, or until a
// test asks it to stop by creating FOLDER\stop: a killed server would leave
// its registrations behind in the running object table and the class table.
// Answers whether it closed, which a stop stands in for killing.
bool serve() {
  SetTimer(nullptr, 0, 100, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (server.closed())
      return true;
    if (message.message == WM_TIMER && server.stop_requested())
      return false;
    // Its user closes Excel: no client called anything, so nothing is
    // journalled; it closes as after Quit, once its clients have let go.
    if (message.message == WM_TIMER && !server.quitting && server.close_requested())
      server.quit();
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return false;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  bool embedding = false;
  const wchar_t *library_file = nullptr;
  bool register_library = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if ((arg == L"--register-typelib" || arg == L"--save-typelib") && i + 1 < argc) {
      register_library = arg == L"--register-typelib";
      library_file = argv[++i];
    } else if (arg == L"--dir" && i + 1 < argc)
      server.dir = argv[++i];
    else if (arg == L"--running")
      server.running_mode = true;
    else if (arg == L"--answer-creates")
      server.answer_creates = true;
    else if (lstrcmpiW(arg.c_str(), L"-Embedding") == 0 || lstrcmpiW(arg.c_str(), L"/Embedding") == 0)
      embedding = true;
  }
  world::World world;
  std::string error;
  if (library_file) {
    if (!server.dir.empty() && !read_world(world, error)) {
      std::fprintf(stderr, "excel_standin: malformed world file: %s\n", error.c_str());
      return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HRESULT hr = build_type_information(world.excel_sized_library, library_file, register_library);
    if (FAILED(hr))
      std::fprintf(stderr, "excel_standin: cannot save the type library (0x%08lX)\n",
                   static_cast<unsigned long>(hr));
    CoUninitialize();
    return FAILED(hr) ? 3 : 0;
  }
  if (server.dir.empty() || embedding == server.running_mode) {
    std::fputs("usage: excel_standin --dir FOLDER (-Embedding | --running)\n", stderr);
    return 2;
  }
  if (!read_world(world, error)) {
    std::fprintf(stderr, "excel_standin: malformed world file: %s\n", error.c_str());
    return 2;
  }
  if (!add_folder_addins(world, error)) {
    std::fprintf(stderr, "excel_standin: %s\n", error.c_str());
    return 2;
  }
  if (server.running_mode)
    world.running = true;
  auto attach = world.faults.find(world::Op::GetObject);
  bool attach_yields_nothing =
      attach != world.faults.end() && attach->second.kind == world::Fault::Kind::nothing;
  bool excel_sized = world.excel_sized_library;
  server.excel =
      std::make_unique<world::Excel>(std::move(world), world::Journal(utf8(server.file(L"journal"))));
  server.read_settings();
  // Excel has no console: the events of its client's console (Ctrl+C) are
  // not for it, though under Wine it inherits the client's.
  FreeConsole();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  MainWindow window;
  server.window = window.get();
  HRESULT hr = build_type_information(excel_sized);
  if (FAILED(hr))
    std::fprintf(stderr, "excel_standin: no type information (0x%08lX)\n", static_cast<unsigned long>(hr));
  server.save_state();
  if (server.excel->busy_by_filter())
    CoRegisterMessageFilter(&busy_filter, nullptr);
  DWORD class_cookie = 0;
  if (server.running_mode) {
    ComPtr<Application> app = handles::adopt(new Application());
    // An instance that GetObject cannot see, as when it runs for another user.
    hr = attach_yields_nothing
             ? S_OK
             : RegisterActiveObject(app.Get(), clsid_standin, ACTIVEOBJECT_STRONG, &server.rot_cookie);
    if (SUCCEEDED(hr) && server.answer_creates) {
      server.running_app = app;
      hr = CoRegisterClassObject(clsid_standin, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 &class_cookie);
    }
    if (SUCCEEDED(hr))
      touch(server.file(L"ready"));
  } else {
    hr = CoRegisterClassObject(clsid_standin, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &class_cookie);
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "excel_standin: cannot register (0x%08lX)\n", static_cast<unsigned long>(hr));
    return 3;
  }
  bool closed = serve();
  if (class_cookie)
    CoRevokeClassObject(class_cookie);
  if (server.rot_cookie)
    RevokeActiveObject(server.rot_cookie, nullptr);
  server.running_app.Reset();
  if (closed && server.keeps_settings)
    server.write_settings();
  server.save_state();
  CoUninitialize();
  return 0;
}
