// What every object of the stand-in shares: IDispatch over an interface's
// members (names to DISPIDs, Invoke with its arguments checked), its
// reference count, and how a result, an argument or an injected fault
// reaches the client.
#ifndef STANDIN_COM_OBJECT_H
#define STANDIN_COM_OBJECT_H

// Before windows.h, whose GetObject macro would rename world::Op::GetObject.
#include "world.h"

#include "handles.h"
#include "type_information.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <string>
#include <utility>

namespace standin {

class Object : public IDispatch {
public:
  explicit Object(Interface &face);
  virtual ~Object();
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void **out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP GetTypeInfoCount(UINT *count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo **info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *names, UINT count, LCID, DISPID *ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS *params, VARIANT *result,
                      EXCEPINFO *exception, UINT *) override;

protected:
  // A property read or a method call, its arguments checked against the member.
  virtual HRESULT call(const Member &member, const DISPPARAMS &params, VARIANT &out,
                       EXCEPINFO *exception) = 0;
  virtual HRESULT put(const Member &, const VARIANT &, EXCEPINFO *) { return DISP_E_MEMBERNOTFOUND; }
  // A call from a client reached the object.
  virtual void noticed() {}
  virtual void asked_for_dispatch() {}
  // A client learns a member's kind: it asks for the type information, or
  // for a member's DISPID.
  virtual void describing() {}

private:
  HRESULT call_through(const Member &member, DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception);
  bool offers_type_info() const;

  Interface &face_;
  LONG refs_ = 1;
};

// A new object, owned: its first reference is the one created with it.
template <class T, class... Args> Microsoft::WRL::ComPtr<T> make(Args &&...args) {
  return handles::adopt(new T(std::forward<Args>(args)...));
}

// Excel's automation error, as the client's EXCEPINFO carries it.
HRESULT raise(EXCEPINFO *exception, HRESULT scode, const std::string &description);

// What an injected fault looks like to the client; S_FALSE when there is
// none, and the call is carried out. A death or a freeze never returns.
HRESULT faulted(const world::Fault &fault, EXCEPINFO *exception);

// Results, handed to the caller's VARIANT, which owns them from then on.
void set_object(VARIANT &out, Microsoft::WRL::ComPtr<IDispatch> object);
HRESULT set_text(VARIANT &out, const std::string &text);
void set_long(VARIANT &out, LONG value);
void set_bool(VARIANT &out, bool value);

// An argument as given, or null for an optional one left out (not passed,
// or passed as a missing VARIANT, as Visual Basic passes it).
const VARIANT *argument(const DISPPARAMS &params, UINT position);

// An argument converted to one type; false where it has no such form.
bool argument_as(const DISPPARAMS &params, UINT position, VARTYPE type, handles::Variant &out);

// A BSTR's text, as the world takes it (WTF-8).
std::string utf8(BSTR text);

} // namespace standin

#endif
