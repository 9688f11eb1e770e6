// The add-ins: the AddIns collection (Item, Count, Add) and an AddIn
// (Installed, Title, Name, FullName, Path), over the world's list.
#ifndef STANDIN_COM_ADDINS_H
#define STANDIN_COM_ADDINS_H

#include "object.h"

namespace standin {

class AddIn : public Object {
public:
  explicit AddIn(int index);

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *exception) override;
  HRESULT put(const Member &, const VARIANT &value, EXCEPINFO *exception) override;

private:
  int index_;
};

class AddIns : public Object {
public:
  AddIns();

protected:
  HRESULT call(const Member &member, const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) override;

private:
  static HRESULT item(const VARIANT &given, VARIANT &out, EXCEPINFO *exception);
  static HRESULT add(const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception);
};

} // namespace standin

#endif
