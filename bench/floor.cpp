// The floor for the benchmarks: the automation calls that addin_load makes,
// written directly against IDispatch, with no Lua and no binding.
//   floor.exe NAME install|uninstall
// A NAME with a backslash is a file, listed (or found listed) by
// AddIns.Add(NAME, False), which answers the add-in listed under that full
// name: the least a switch by file can cost, whatever else Excel lists.
#include <windows.h>

#include <oleauto.h>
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
    hr = by_file ? get(addins.Get(), L"Add", args, 2, xaddin)
                 : get(addins.Get(), nullptr, &args[1], 1, xaddin);
  VariantClear(&args[1]);
  if (SUCCEEDED(hr)) {
    VARIANT value;
    value.vt = VT_BOOL;
    value.boolVal = installed ? VARIANT_TRUE : VARIANT_FALSE;
    hr = invoke(xaddin.Get(), L"Installed", DISPATCH_PROPERTYPUT, &value, 1, nullptr);
  }
  if (SUCCEEDED(hr))
    std::printf("Add-In Load Successfully %sed %ls\n", installed ? "install" : "uninstall", addin);
  if (started)
    invoke(xls.Get(), L"Quit", DISPATCH_METHOD, nullptr, 0, nullptr);
  return SUCCEEDED(hr) ? 0 : 3;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 3)
    return 1;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = run(argv[1], std::wstring(argv[2]) == L"install");
  CoUninitialize();
  return status;
}
