// The floor for the benchmarks: the automation calls that addin_load makes,
// written directly against IDispatch, with no Lua and no binding; an Excel
// that it starts it waits for, as addin_load does.
//   floor.exe NAME install|uninstall
// It sits beside the tool and loads its two DLLs, as the tool does, and
// calls nothing in them. A NAME with a backslash is a file. An install lists it (or finds it
// listed) by AddIns.Add(NAME, False), which answers the add-in listed under
// that full name: the least a switch by file can cost, whatever else Excel
// lists. An uninstall must not list it, so it scans as addin_load does: for
// each listed add-in Item(i), FullName and the release, the least a scan
// can cost.
#include <windows.h>

#include <oleauto.h>

#include "handles.h"
#include <wrl/client.h>

#include <cstdio>
#include <cwchar>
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

int run(const wchar_t *addin, bool installed) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(L"Excel.Application", &clsid)))
    return 3;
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
  if (SUCCEEDED(hr)) {
    VARIANT value;
    value.vt = VT_BOOL;
    value.boolVal = installed ? VARIANT_TRUE : VARIANT_FALSE;
    hr = invoke(xaddin.Get(), L"Installed", DISPATCH_PROPERTYPUT, &value, 1, nullptr);
  }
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

// The tool's two DLLs, from this program's folder as the tool takes them,
// and what they import from the system folder: the floor pays for loading
// them as the tool does, so that the rows compare what the tool does beyond
// that.
bool load_the_tools_libraries(handles::Module &lua, handles::Module &binding) {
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
  int status = run(argv[1], std::wstring(argv[2]) == L"install");
  CoUninitialize();
  return status;
}
