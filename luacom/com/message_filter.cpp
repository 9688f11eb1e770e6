#include "message_filter.h"

#include "busy.h"

#include <windows.h>

#include <objbase.h>

namespace message_filter {
namespace {

// Read by COM in the thread that made the call, the binding's one thread.
bool retrying = true;

// A static object that COM's counts do not free.
class BusyFilter : public IMessageFilter {
public:
  STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
    if (iid == IID_IUnknown || iid == IID_IMessageFilter) {
      *out = static_cast<IMessageFilter *>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(DWORD) HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return SERVERCALL_ISHANDLED;
  }
  STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK, DWORD elapsed, DWORD) override {
    if (!retrying || elapsed >= busy::bound_milliseconds)
      return static_cast<DWORD>(-1); // give up: the call fails as rejected
    return busy::pause_after(elapsed);
  }
  STDMETHODIMP_(DWORD) MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

BusyFilter busy_filter;

} // namespace

void install() { CoRegisterMessageFilter(&busy_filter, nullptr); }

void remove() { CoRegisterMessageFilter(nullptr, nullptr); }

void retry(bool on) { retrying = on; }

} // namespace message_filter
