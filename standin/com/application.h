// The Application: Application, AddIns, Workbooks, Hwnd and Quit, and how a
// running instance notices its client.
#ifndef STANDIN_COM_APPLICATION_H
#define STANDIN_COM_APPLICATION_H

#include "object.h"

namespace standin {

class Application : public Object {
public:
  Application();

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override;
  void noticed() override;
  void asked_for_dispatch() override { attaching(); }

private:
  void attaching();
};

} // namespace standin

#endif
