// Excel's Application as the stand-in serves it. A running instance learns
// of its client as the client attaches; the faults injected at the
// attachment, at the look-up of a member's kind and at the last release are
// answered here.
#include "application.h"

#include "addins.h"
#include "server.h"
#include "workbooks.h"

namespace standin {

Application::Application() : Object(interface_for(world::ExcelObject::application)) {}

STDMETHODIMP Application::QueryInterface(REFIID iid, void **out) {
  if (iid != IID_IExternalConnection)
    return Object::QueryInterface(iid, out);
  *out = static_cast<IExternalConnection *>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(DWORD) Application::AddConnection(DWORD type, DWORD) {
  if (type & EXTCONN_STRONG)
    ++connections_;
  return connections_;
}

STDMETHODIMP_(DWORD) Application::ReleaseConnection(DWORD type, DWORD, BOOL) {
  if ((type & EXTCONN_STRONG) && connections_ > 0 && --connections_ == 0 &&
      server.excel->release().kind == world::Fault::Kind::freeze)
    freeze();
  return connections_;
}

HRESULT Application::call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) {
  if (member.id == dispid::quit) {
    HRESULT hr = faulted(server.excel->quit(), exception);
    if (hr != S_FALSE)
      return hr;
    server.quit();
    return S_OK;
  }
  HRESULT hr = faulted(server.excel->get(member.utf8_name()), exception);
  if (hr != S_FALSE)
    return hr;
  switch (member.id) {
  case dispid::application:
    set_object(out, this);
    return S_OK;
  case dispid::hwnd:
    set_long(out, HandleToLong(server.window));
    return S_OK;
  case dispid::version:
    return set_text(out, server.excel->version());
  case dispid::workbooks:
    set_object(out, make<Workbooks>());
    return S_OK;
  case dispid::addins:
    set_object(out, make<AddIns>());
    return S_OK;
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
}

// A running instance learns of a client when it asks for IDispatch or at
// its first call: a fault injected at the attachment freezes it there, ends
// it at that first call, or fails its calls.
void Application::noticed() {
  attaching();
  if (server.attach_fault.kind == world::Fault::Kind::die)
    end_process(Ending::died);
}

void Application::attaching() {
  if (server.running_mode && !server.attached) {
    server.attached = true;
    server.attach_fault = server.excel->attach();
    if (server.attach_fault.kind == world::Fault::Kind::freeze)
      freeze();
  }
}

// The calls by which a client learns a member's kind (GetTypeInfoCount, then
// GetIDsOfNames) reach a frozen Excel as any call does.
void Application::describing() {
  if (server.excel->describe().kind == world::Fault::Kind::freeze)
    freeze();
}

} // namespace standin
