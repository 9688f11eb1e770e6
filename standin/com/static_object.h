// IUnknown of an object that lives as long as the process (the class
// factory, the message filter): COM's counts never free it, so AddRef and
// Release only answer, and QueryInterface hands out its one interface.
#ifndef STANDIN_COM_STATIC_OBJECT_H
#define STANDIN_COM_STATIC_OBJECT_H

#include <windows.h>

#include <objbase.h>

namespace standin {

template <class Interface> class StaticObject : public Interface {
public:
  STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *out = static_cast<Interface *>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

} // namespace standin

#endif
