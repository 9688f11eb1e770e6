// The stand-in Excel COM server, for the tests only: a local server under the
// ProgID "Excel.Application" that serves the world model as Excel's object
// model documents it (Application, AddIns, AddIn, Quit), with run-time type
// information, the journal and the injected faults.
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
// keeps its add-ins' states between runs, an instance reads them from
// FOLDER\addins.json when it starts and writes them there when it quits.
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

struct Server {
  std::wstring dir;
  std::unique_ptr<world::Excel> excel;
  bool running_mode = false;
  bool answer_creates = false;
  ComPtr<IDispatch> running_app; // the running instance that CreateObject reaches too
  bool attached = false;
  world::Fault attach_fault; // what the running instance answers its client with
  unsigned long filter_rejections = 0;
  bool quitting = false;
  DWORD quit_deadline = 0;
  LONG objects = 0;
  DWORD rot_cookie = 0;

  std::wstring file(const wchar_t *name) const { return dir + L"\\" + name; }

  void save_state() const {
    nlohmann::json addins = nlohmann::json::array();
    for (const world::AddIn &addin : excel->addins())
      addins.push_back({{"title", addin.title}, {"installed", addin.installed}});
    // Titles may hold unpaired surrogates (WTF-8), which JSON cannot carry.
    nlohmann::json state{{"running", excel->running()}, {"addins", addins}};
    if (excel->busy_by_filter())
      state["rejected_by_filter"] = filter_rejections;
    std::string text = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::wstring temp = file(L"state.json.tmp");
    if (FILE *f = _wfopen(temp.c_str(), L"wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      MoveFileExW(temp.c_str(), file(L"state.json").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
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

  void restore_addins() const {
    if (FILE *f = _wfopen(file(L"addins.json").c_str(), L"rb")) {
      std::string text;
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
      std::fclose(f);
      excel->restore_addins(text);
    }
  }

  bool stop_requested() const { return GetFileAttributesW(file(L"stop").c_str()) != INVALID_FILE_ATTRIBUTES; }

  // After Quit the process ends once its clients have let go of every
  // object, or after a grace period if one never does.
  void quit() {
    write_file(L"addins.json", excel->saved_addins());
    quitting = true;
    if (rot_cookie != 0) {
      RevokeActiveObject(rot_cookie, nullptr);
      rot_cookie = 0;
    }
    quit_deadline = GetTickCount() + 5000;
    if (objects == 0)
      PostQuitMessage(0);
  }

  bool quitting_for_good() const {
    return quitting && static_cast<LONG>(GetTickCount() - quit_deadline) >= 0;
  }

  void object_created() { ++objects; }
  void object_gone() {
    if (--objects == 0 && quitting)
      PostQuitMessage(0);
  }
};

Server server;

// --- members and type information -----------------------------------------

enum class Kind { get, get_put, method };

struct Member {
  const wchar_t *name;
  DISPID id;
  Kind kind;
  UINT params;
  VARTYPE type;
  bool served = true; // false: described in the type library, never called by a test
};

const Member application_members[] = {
    {L"Application", 0x94, Kind::get, 0, VT_DISPATCH},
    {L"AddIns", 0x225, Kind::get, 0, VT_DISPATCH},
    {L"Quit", 0x12e, Kind::method, 0, VT_EMPTY},
};
const Member addins_members[] = {
    {L"Item", DISPID_VALUE, Kind::get, 1, VT_DISPATCH},
    {L"Count", 0x76, Kind::get, 0, VT_I4},
};
const Member addin_members[] = {
    {L"Installed", 0x226, Kind::get_put, 0, VT_BOOL},
    {L"Title", 0xc7, Kind::get, 0, VT_BSTR},
    {L"Name", 0x6e, Kind::get, 0, VT_BSTR},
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
    UINT params = kind == Kind::method ? static_cast<UINT>(i % 2) : 0;
    VARTYPE type = kind == Kind::method ? VARTYPE(VT_EMPTY) : i % 2 ? VARTYPE(VT_BSTR) : VARTYPE(VT_I4);
    (i < excel_padding ? before : after)
        .push_back({names.back().c_str(), 0x1000 + i, kind, params, type, false});
  }
  face.members.insert(face.members.begin(), before.begin(), before.end());
  face.members.insert(face.members.end(), after.begin(), after.end());
}

// A function of a dual interface, declared as Office declares its own: an
// HRESULT, the value of a property read as an [out, retval] parameter.
HRESULT add_function(ICreateTypeInfo *type, UINT index, const Member &member, INVOKEKIND invoke) {
  TYPEDESC pointee{};
  pointee.vt = member.type;
  ELEMDESC params[2]{};
  SHORT count = 0;
  if (invoke == INVOKE_PROPERTYPUT) {
    params[count].tdesc.vt = member.type;
    params[count++].paramdesc.wParamFlags = PARAMFLAG_FIN;
  } else if (member.params > 0) {
    params[count].tdesc.vt = VT_VARIANT;
    params[count++].paramdesc.wParamFlags = PARAMFLAG_FIN;
  }
  if (invoke == INVOKE_PROPERTYGET) {
    params[count].tdesc.vt = VT_PTR;
    params[count].tdesc.lptdesc = &pointee;
    params[count++].paramdesc.wParamFlags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  }
  FUNCDESC desc{};
  desc.memid = member.id;
  desc.funckind = FUNC_PUREVIRTUAL;
  desc.invkind = invoke;
  desc.callconv = CC_STDCALL;
  desc.cParams = count;
  desc.lprgelemdescParam = count ? params : nullptr;
  desc.elemdescFunc.tdesc.vt = VT_HRESULT;
  HRESULT hr = type->AddFuncDesc(index, &desc);
  if (FAILED(hr))
    return hr;
  LPOLESTR names[] = {const_cast<LPOLESTR>(member.name), const_cast<LPOLESTR>(L"Index")};
  UINT named = invoke == INVOKE_PROPERTYPUT ? 1 : 1 + member.params;
  return type->SetFuncAndParamNames(index, names, named);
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
  for (Interface *face : {&application_interface, &addins_interface, &addin_interface})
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
      if (member->kind != Kind::method && member->params == 0 && params->cArgs > 0)
        hr = call_through(*member, *params, *out, exception);
      else if (params->cArgs != member->params)
        return params->cArgs < member->params ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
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

class AddIn : public Object {
public:
  explicit AddIn(int index) : Object(addin_interface), index_(index) {}

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override {
    if (member.id == 0x226) {
      HRESULT hr = faulted(server.excel->get("Installed"), exception);
      if (hr != S_FALSE)
        return hr;
      out.vt = VT_BOOL;
      out.boolVal = server.excel->addin(index_).installed ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    server.excel->get(utf8(member.name, wcslen(member.name)));
    out.vt = VT_BSTR;
    out.bstrVal = bstr(server.excel->addin(index_).title);
    return S_OK;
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
    if (member.id == 0x76) {
      out.vt = VT_I4;
      out.lVal = static_cast<LONG>(server.excel->addins().size());
      return S_OK;
    }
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
};

class Application : public Object {
public:
  Application() : Object(application_interface) {}

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override {
    if (member.id == 0x12e) {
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
    if (member.id == 0x94) {
      AddRef();
      set_object(out, this);
    } else {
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
  server.quit();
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
    ComPtr<Application> app;
    app.Attach(new Application());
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
  if (!folder.empty())
    world::add_folder_addins(world, utf8(folder), file_names(folder), '\\');
  return true;
}

void touch(const std::wstring &path) {
  if (FILE *f = _wfopen(path.c_str(), L"wb"))
    std::fclose(f);
}

// Serves until Quit (and its grace period) or until a test asks it to stop
// by creating FOLDER\stop: a killed server would leave its registrations
// behind in the running object table and the class table.
int serve() {
  SetTimer(nullptr, 0, 100, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && (server.quitting_for_good() || server.stop_requested()))
      break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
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
  server.restore_addins();
  // Excel has no console: the events of its client's console (Ctrl+C) are
  // not for it, though under Wine it inherits the client's.
  FreeConsole();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = build_type_information(excel_sized);
  if (FAILED(hr))
    std::fprintf(stderr, "excel_standin: no type information (0x%08lX)\n", static_cast<unsigned long>(hr));
  server.save_state();
  if (server.excel->busy_by_filter())
    CoRegisterMessageFilter(&busy_filter, nullptr);
  DWORD class_cookie = 0;
  if (server.running_mode) {
    ComPtr<Application> app;
    app.Attach(new Application());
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
  serve();
  if (class_cookie)
    CoRevokeClassObject(class_cookie);
  if (server.rot_cookie)
    RevokeActiveObject(server.rot_cookie, nullptr);
  server.running_app.Reset();
  server.save_state();
  CoUninitialize();
  return 0;
}
