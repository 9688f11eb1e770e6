// The workbooks: Workbooks (Add, Count) and a Workbook (Close, Application),
// as a client opens one for Excels that refuse AddIns.Add without one, and
// as a running instance enters its open ones in the running object table.
#ifndef STANDIN_COM_WORKBOOKS_H
#define STANDIN_COM_WORKBOOKS_H

#include "object.h"

namespace standin {

class Workbook : public Object {
public:
  Workbook();

protected:
  HRESULT call(const Member &member, const DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) override;
};

class Workbooks : public Object {
public:
  Workbooks();

protected:
  HRESULT call(const Member &member, const DISPPARAMS &, VARIANT &out, EXCEPINFO *) override;
};

} // namespace standin

#endif
