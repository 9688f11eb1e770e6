// The Application: Application, AddIns, Workbooks, Hwnd and Quit; how a
// running instance notices its client, and the connections its clients hold.
#ifndef STANDIN_COM_APPLICATION_H
#define STANDIN_COM_APPLICATION_H

#include "object.h"

namespace standin {

class Application : public Object, public IExternalConnection {
public:
  Application();

  STDMETHODIMP QueryInterface(REFIID iid, void **out) override;
  STDMETHODIMP_(ULONG) AddRef() override { return Object::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return Object::Release(); }

  // COM counts here the strong connections that clients hold to the object,
  // each client's references as one; the last to go is the last release
  // that a client makes, a call into Excel.
  STDMETHODIMP_(DWORD) AddConnection(DWORD type, DWORD) override;
  STDMETHODIMP_(DWORD) ReleaseConnection(DWORD type, DWORD, BOOL) override;

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override;
  void noticed() override;
  void asked_for_dispatch() override { attaching(); }
  void describing() override;

private:
  void attaching();

  DWORD connections_ = 0;
};

} // namespace standin

#endif
