// Workbooks and Workbook: the world counts the open workbooks, and each is
// new and unsaved.
#include "workbooks.h"

#include "application.h"
#include "server.h"

namespace standin {

Workbook::Workbook() : Object(interface_for(world::ExcelObject::workbook)) {}

// Close([SaveChanges]): a new workbook saved would ask for a file name.
// Application: its own instance's, by which a client that found the
// workbook in the running object table reaches an Excel that GetObject
// does not.
HRESULT Workbook::call(const Member &member, const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
  if (member.id == dispid::application) {
    HRESULT hr = faulted(server.excel->get(member.utf8_name()), exception);
    if (hr != S_FALSE)
      return hr;
    if (server.running_app)
      set_object(out, server.running_app);
    else
      set_object(out, make<Application>());
    return S_OK;
  }
  if (member.id != dispid::close)
    return DISP_E_MEMBERNOTFOUND;
  handles::Variant save;
  if (argument(params, 0) && !argument_as(params, 0, VT_BOOL, save))
    return DISP_E_TYPEMISMATCH;
  server.excel->close_workbook(save.get()->vt == VT_BOOL && save.get()->boolVal != VARIANT_FALSE);
  return S_OK;
}

Workbooks::Workbooks() : Object(interface_for(world::ExcelObject::workbooks)) {}

HRESULT Workbooks::call(const Member &member, const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
  switch (member.id) {
  case dispid::count:
    server.excel->get("Count");
    set_long(out, server.excel->open_workbooks());
    return S_OK;
  case dispid::item:
  case dispid::workbooks_item: {
    // An open workbook by its 1-based position.
    handles::Variant position;
    if (!argument_as(params, 0, VT_I4, position))
      return DISP_E_TYPEMISMATCH;
    if (position.get()->lVal < 1 || position.get()->lVal > server.excel->open_workbooks())
      return raise(exception, DISP_E_BADINDEX, "");
    set_object(out, make<Workbook>());
    return S_OK;
  }
  case dispid::add: {
    HRESULT hr = faulted(server.excel->add_workbook(), exception);
    if (hr != S_FALSE)
      return hr;
    set_object(out, make<Workbook>());
    return S_OK;
  }
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
}

} // namespace standin
