// AddIns and AddIn as Excel's object model documents them: an add-in found
// by title (ignoring ASCII letter case) or by position, a file listed by
// Add, Installed read and switched.
#include "addins.h"

#include "server.h"
#include "wtf8.h"

namespace standin {

namespace {

// A file's 8.3 name, as Excel may list a file that it got so; the path as
// it is where the file system has none.
std::string short_name(const std::string &file) {
  std::wstring path = text::from_wtf8(file);
  DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0)
    return file;
  std::wstring out(size, L'\0');
  DWORD len = GetShortPathNameW(path.c_str(), &out[0], size);
  return len == 0 || len >= size ? file : text::to_wtf8(out.data(), len);
}

} // namespace

AddIn::AddIn(int index) : Object(interface_for(world::ExcelObject::addin)), index_(index) {}

HRESULT AddIn::call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) {
  const world::AddIn &addin = server.excel->addin(index_);
  HRESULT hr = faulted(server.excel->get(member.utf8_name()), exception);
  if (hr != S_FALSE)
    return hr;
  switch (member.id) {
  case dispid::installed:
    set_bool(out, addin.installed);
    return S_OK;
  case dispid::title:
    return set_text(out, addin.title);
  case dispid::name:
    return set_text(out, addin.name());
  case dispid::full_name:
    return set_text(out, addin.short_name ? short_name(addin.file) : addin.listed_name());
  case dispid::path:
    return set_text(out, addin.path());
  case dispid::is_open:
    // An Excel older than 2010 has no such member.
    if (!server.excel->answers_is_open())
      return DISP_E_MEMBERNOTFOUND;
    set_bool(out, server.excel->is_open(index_));
    return S_OK;
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT AddIn::put(const Member &, const VARIANT &value, EXCEPINFO *exception) {
  if (value.vt != VT_BOOL)
    return DISP_E_TYPEMISMATCH;
  HRESULT hr = faulted(server.excel->put_installed(index_, value.boolVal != VARIANT_FALSE), exception);
  server.held_files.follow(*server.excel);
  server.save_state();
  return hr == S_FALSE ? S_OK : hr;
}

AddIns::AddIns() : Object(interface_for(world::ExcelObject::addins)) {}

HRESULT AddIns::call(const Member &member, const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
  switch (member.id) {
  case dispid::count:
    server.excel->get("Count");
    set_long(out, static_cast<LONG>(server.excel->addins().size()));
    return S_OK;
  case dispid::add:
    return add(params, out, exception);
  case dispid::item:
    return item(params.rgvarg[0], out, exception);
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
}

// By title or by 1-based position; a missing one is an invalid index, as
// Excel answers it.
HRESULT AddIns::item(const VARIANT &given, VARIANT &out, EXCEPINFO *exception) {
  handles::Variant key;
  HRESULT hr = VariantCopyInd(key.get(), const_cast<VARIANT *>(&given));
  if (FAILED(hr))
    return hr;
  int index;
  if (key.get()->vt == VT_BSTR) {
    std::string title = utf8(key.get()->bstrVal);
    if ((hr = faulted(server.excel->lookup(title), exception)) != S_FALSE)
      return hr;
    index = server.excel->find(title);
  } else if (SUCCEEDED(VariantChangeType(key.get(), key.get(), 0, VT_I4))) {
    LONG position = key.get()->lVal;
    if ((hr = faulted(server.excel->lookup(std::to_string(position)), exception)) != S_FALSE)
      return hr;
    index = server.excel->find(static_cast<int>(position));
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  if (index < 0)
    return raise(exception, DISP_E_BADINDEX, "");
  set_object(out, make<AddIn>(index));
  return S_OK;
}

// Add(Filename, [CopyFile]): lists the file, or answers the add-in that is
// listed under that full name. CopyFile matters only for a file on
// removable media, which the stand-in never meets.
HRESULT AddIns::add(const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
  handles::Variant name;
  if (!argument_as(params, 0, VT_BSTR, name))
    return DISP_E_TYPEMISMATCH;
  std::string file = utf8(name.get()->bstrVal);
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
  set_object(out, make<AddIn>(index));
  return S_OK;
}

} // namespace standin
