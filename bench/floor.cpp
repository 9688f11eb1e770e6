// The floor for the benchmarks: the automation calls that addin_load makes,
// written directly against IDispatch, with no Lua and no binding; an Excel
// that it starts it waits for, as addin_load does.
//   floor.exe NAME install|uninstall [single]
// It sits beside the tool and loads its two DLLs, as the tool does, and
// calls nothing in them. Before Excel it reads what the tool reads of the
// machine for an attached run, each the least way: the account's SID, the
// class's registered program in either registry view, one process snapshot
// with the session of each process of that program's name, and Office's
// versions in the user's registry (where Excel keeps its Disabled Items). A NAME with a backslash is a file.
// By title, an install makes the reads that addin_load's must make, each
// the least way: the look-up, the scan for further entries of the title
// (Count, then Item(i) and Title of each), the entry's FullName, Excel's
// Version and its policies in the user's registry for that version, the
// prior Installed, and IsOpen after the switch. `floor.exe NAME install
// single` makes the look-up alone, the least a switch by title can cost.
// An install lists it (or finds it listed) by AddIns.Add(NAME, False), which answers the add-in listed under
// that full name: the least a switch by file can cost, whatever else Excel
// lists. An uninstall must not list it, so it scans as addin_load does: for
// each listed add-in Item(i), FullName and the release, the least a scan
// can cost.
#include <windows.h>

#include <oleauto.h>
#include <sddl.h>
#include <tlhelp32.h>

#include "handles.h"
#include <wrl/client.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>

using Microsoft::WRL::ComPtr;

namespace {

HRESULT invoke(IDispatch *object, const wchar_t *name, WORD flags, VARIANT *args, UINT count,
               VARIANT *result) {
  DISPID id = DISPID_VALUE;
  if (name != nullptr) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
      return hr;
  }
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{args, nullptr, count, 0};
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
  }
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
}

HRESULT get(IDispatch *object, const wchar_t *name, VARIANT *args, UINT count, ComPtr<IDispatch> &out) {
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = invoke(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, count, &result);
  if (SUCCEEDED(hr) && result.vt == VT_DISPATCH)
    out = result.pdispVal;
  VariantClear(&result);
  return SUCCEEDED(hr) && out ? S_OK : E_FAIL;
}

HRESULT read_count(IDispatch *addins, LONG &count) {
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = invoke(addins, L"Count", DISPATCH_PROPERTYGET, nullptr, 0, &result);
  if (SUCCEEDED(hr))
    hr = VariantChangeType(&result, &result, 0, VT_I4);
  count = SUCCEEDED(hr) ? result.lVal : 0;
  VariantClear(&result);
  return hr;
}

// Whether the add-in's FullName is `file`, ignoring letter case; `full_name`
// is its DISPID, asked of the first add-in and kept for the others.
bool named(IDispatch *item, const wchar_t *file, DISPID &full_name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"FullName")};
  if (full_name == DISPID_UNKNOWN &&
      FAILED(item->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &full_name)))
    return false;
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{};
  bool same = SUCCEEDED(item->Invoke(full_name, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                     &result, nullptr, nullptr)) &&
              result.vt == VT_BSTR && _wcsicmp(result.bstrVal, file) == 0;
  VariantClear(&result);
  return same;
}

HRESULT find_listed(IDispatch *addins, const wchar_t *file, ComPtr<IDispatch> &found) {
  LONG count = 0;
  HRESULT hr = read_count(addins, count);
  DISPID full_name = DISPID_UNKNOWN;
  for (LONG i = 1; SUCCEEDED(hr) && i <= count; ++i) {
    VARIANT index;
    index.vt = VT_I4;
    index.lVal = i;
    ComPtr<IDispatch> item;
    if (SUCCEEDED(get(addins, nullptr, &index, 1, item)) && named(item.Get(), file, full_name)) {
      found = item;
      return S_OK;
    }
  }
  return E_FAIL;
}

// A member read, its DISPID asked once for all objects of its interface
// (`id`, DISPID_UNKNOWN until then), as addin_load learns it once.
HRESULT read(IDispatch *object, const wchar_t *name, DISPID &id, VARIANT &result) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  if (id == DISPID_UNKNOWN) {
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
      return hr;
  }
  VariantClear(&result);
  DISPPARAMS none{};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                        nullptr);
}

// Office's policies for Excel `version`, as addin_load reads them before a
// switch-on: each key opened once, policy and user.
void read_policies(const VARIANT &version) {
  if (version.vt != VT_BSTR)
    return;
  const std::wstring office = std::wstring(L"\\Microsoft\\Office\\") + version.bstrVal;
  for (const wchar_t *root : {L"Software\\Policies", L"Software"}) {
    for (const wchar_t *key :
         {L"\\Excel\\Security", L"\\Common\\Security", L"\\Excel\\Resiliency\\AddinList"}) {
      HKEY opened = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, (root + office + key).c_str(), 0, KEY_QUERY_VALUE, &opened) ==
          ERROR_SUCCESS)
        RegCloseKey(opened);
    }
  }
}

// What an install by title reads beside its look-up, before and after it
// switches `xaddin` on with `put`, given the DISPID of Installed.
HRESULT install_by_title(IDispatch *xls, IDispatch *addins, IDispatch *xaddin,
                         const std::function<HRESULT(DISPID)> &put) {
  LONG count = 0;
  HRESULT hr = read_count(addins, count);
  DISPID title = DISPID_UNKNOWN, full_name = DISPID_UNKNOWN, version_id = DISPID_UNKNOWN,
         installed = DISPID_UNKNOWN, is_open = DISPID_UNKNOWN;
  VARIANT value, version;
  VariantInit(&value);
  VariantInit(&version);
  for (LONG i = 1; SUCCEEDED(hr) && i <= count; ++i) {
    VARIANT index;
    index.vt = VT_I4;
    index.lVal = i;
    ComPtr<IDispatch> item;
    hr = get(addins, nullptr, &index, 1, item);
    if (SUCCEEDED(hr))
      hr = read(item.Get(), L"Title", title, value);
  }
  if (SUCCEEDED(hr))
    hr = read(xaddin, L"FullName", full_name, value);
  if (SUCCEEDED(hr))
    hr = read(xls, L"Version", version_id, version);
  read_policies(version);
  if (SUCCEEDED(hr))
    hr = read(xaddin, L"Installed", installed, value);
  if (SUCCEEDED(hr))
    hr = put(installed);
  if (SUCCEEDED(hr))
    hr = read(xaddin, L"IsOpen", is_open, value);
  VariantClear(&value);
  VariantClear(&version);
  return hr;
}

// The process of an Excel that this client started, from its main window,
// as addin_load learns it, so that the client can wait for it to end.
handles::Handle excel_process(IDispatch *xls) {
  VARIANT window;
  VariantInit(&window);
  handles::Handle process;
  if (SUCCEEDED(invoke(xls, L"Hwnd", DISPATCH_PROPERTYGET, nullptr, 0, &window)) &&
      SUCCEEDED(VariantChangeType(&window, &window, 0, VT_I4))) {
    DWORD id = 0;
    GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<LONG_PTR>(window.lVal)), &id);
    if (id != 0)
      process.reset(OpenProcess(SYNCHRONIZE, FALSE, id));
  }
  VariantClear(&window);
  return process;
}

// The registered program's file name, from LocalServer32 in either view.
std::wstring registered_program(const CLSID &clsid) {
  wchar_t guid[40];
  StringFromGUID2(clsid, guid, 40);
  std::wstring key = std::wstring(L"CLSID\\") + guid + L"\\LocalServer32";
  for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
      continue;
    wchar_t command[1024] = {};
    DWORD size = sizeof command - sizeof(wchar_t);
    const bool read = RegQueryValueExW(opened, nullptr, nullptr, nullptr, reinterpret_cast<BYTE *>(command),
                                       &size) == ERROR_SUCCESS;
    RegCloseKey(opened);
    if (read) {
      std::wstring program = command;
      size_t exe = program.find(L".EXE");
      if (exe == std::wstring::npos)
        exe = program.find(L".exe");
      if (exe != std::wstring::npos)
        program.resize(exe + 4);
      size_t folder = program.find_last_of(L"\\\"");
      return folder == std::wstring::npos ? program : program.substr(folder + 1);
    }
  }
  return {};
}

// What the tool reads of the machine before Excel: answers how many
// processes run the registered program's file name in this session.
int read_the_machine(const CLSID &clsid) {
  handles::Handle token;
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    token.reset(raw);
    BYTE buffer[256];
    DWORD size = 0;
    wchar_t *sid = nullptr;
    if (GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid))
      LocalFree(sid);
  }
  const std::wstring name = registered_program(clsid);
  int running = 0;
  DWORD own_session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &own_session);
  handles::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    DWORD session = 0;
    if (!name.empty() && _wcsicmp(entry.szExeFile, name.c_str()) == 0 &&
        ProcessIdToSessionId(entry.th32ProcessID, &session) && session == own_session)
      ++running;
  }
  HKEY office = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office", 0, KEY_READ, &office) ==
      ERROR_SUCCESS) {
    wchar_t version[64];
    for (DWORD i = 0;; ++i) {
      DWORD length = 64;
      if (RegEnumKeyExW(office, i, version, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
    }
    RegCloseKey(office);
  }
  return running;
}

int run(const wchar_t *addin, bool installed, bool single) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(L"Excel.Application", &clsid)))
    return 3;
  read_the_machine(clsid);
  ComPtr<IUnknown> unknown;
  ComPtr<IDispatch> xls, app, addins, xaddin;
  bool started = false;
  if (FAILED(GetActiveObject(clsid, nullptr, &unknown)) || FAILED(unknown.As(&xls))) {
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&xls))))
      return 3;
    started = true;
  }
  handles::Handle process = started ? excel_process(xls.Get()) : handles::Handle();
  VARIANT args[2]; // last to first: CopyFile, then the file or title
  args[0].vt = VT_BOOL;
  args[0].boolVal = VARIANT_FALSE;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(addin);
  bool by_file = std::wcschr(addin, L'\\') != nullptr;
  HRESULT hr = get(xls.Get(), L"Application", nullptr, 0, app);
  if (SUCCEEDED(hr))
    hr = get(app.Get(), L"AddIns", nullptr, 0, addins);
  if (SUCCEEDED(hr))
    hr = !by_file    ? get(addins.Get(), nullptr, &args[1], 1, xaddin)
         : installed ? get(addins.Get(), L"Add", args, 2, xaddin)
                     : find_listed(addins.Get(), addin, xaddin);
  VariantClear(&args[1]);
  auto put = [&](DISPID id) {
    VARIANT value;
    value.vt = VT_BOOL;
    value.boolVal = installed ? VARIANT_TRUE : VARIANT_FALSE;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    return xaddin->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                          nullptr);
  };
  auto put_by_name = [&] {
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Installed")};
    DISPID id;
    HRESULT found = xaddin->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    return FAILED(found) ? found : put(id);
  };
  if (SUCCEEDED(hr))
    hr = !by_file && installed && !single ? install_by_title(xls.Get(), addins.Get(), xaddin.Get(), put)
                                          : put_by_name();
  if (SUCCEEDED(hr))
    std::printf("Add-In Load Successfully %sed %ls\n", installed ? "install" : "uninstall", addin);
  if (started) {
    // Excel saves its add-ins as it closes, once its clients have let go:
    // the client waits for that, as addin_load does.
    invoke(xls.Get(), L"Quit", DISPATCH_METHOD, nullptr, 0, nullptr);
    xaddin.Reset();
    addins.Reset();
    app.Reset();
    xls.Reset();
    unknown.Reset();
    if (process)
      WaitForSingleObject(process.get(), 60000);
  }
  return SUCCEEDED(hr) ? 0 : 3;
}

} // namespace

// The tool's two DLLs, from this program's folder as the tool takes them:
// the floor pays for loading them as the tool does, so that the rows compare
// what the tool does beyond that.
bool load_the_tools_libraries(handles::Module &lua, handles::Module &binding) {
  // The system's DLLs that the binding imports (urlmon, shlwapi) come from
  // System32, as the tool's own search takes them.
  const DWORD search = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  lua.reset(LoadLibraryExW(L"lua51.dll", nullptr, search));
  binding.reset(LoadLibraryExW(L"luacom.dll", nullptr, search));
  return lua && binding;
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 3)
    return 1;
  handles::Module lua, binding;
  if (!load_the_tools_libraries(lua, binding)) {
    std::fputs("floor: lua51.dll and luacom.dll must be beside floor.exe\n", stderr);
    return 3;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status =
      run(argv[1], std::wstring(argv[2]) == L"install", argc > 3 && std::wstring(argv[3]) == L"single");
  CoUninitialize();
  return status;
}
