// The objects' common IDispatch: members found by name or DISPID in their
// interface, Invoke's checks as a strict server makes them, and the
// translation of the world's answers and faults to COM's.
#include "object.h"

#include "server.h"
#include "wtf8.h"

namespace standin {
namespace {

std::string utf8_of(const wchar_t *name) { return text::to_wtf8(std::wstring(name)); }

} // namespace

// The count kept here and in the destructor tells a server that has quit when its clients have let
// go of everything, so each object must go through both.
Object::Object(Interface &face) : face_(face) { server.object_created(); }

Object::~Object() { server.object_gone(); }

STDMETHODIMP Object::QueryInterface(REFIID iid, void **out) {
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    // A client that attached through the running object table asks for
    // IDispatch first.
    if (iid == IID_IDispatch)
      asked_for_dispatch();
    *out = static_cast<IDispatch *>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) Object::AddRef() { return InterlockedIncrement(&refs_); }

STDMETHODIMP_(ULONG) Object::Release() {
  ULONG left = InterlockedDecrement(&refs_);
  if (left == 0) {
    // Logged before the delete, since face_ belongs to the object; the count to return is already
    // in a local for the same reason.
    server.log_call(face_.name.c_str(), "Release");
    delete this;
  }
  return left;
}

STDMETHODIMP Object::GetTypeInfoCount(UINT *count) {
  server.log_call(face_.name.c_str(), "GetTypeInfoCount");
  noticed();
  describing();
  *count = offers_type_info() ? 1 : 0;
  return S_OK;
}

STDMETHODIMP Object::GetTypeInfo(UINT index, LCID, ITypeInfo **info) {
  server.log_call(face_.name.c_str(), "GetTypeInfo");
  noticed();
  *info = nullptr;
  // An interface has one type description, at index 0.
  if (index != 0 || !offers_type_info())
    return DISP_E_BADINDEX;
  face_.info.CopyTo(info);
  return S_OK;
}

// Only the first name is looked up. Any further ones, which name parameters, get DISPID_UNKNOWN
// and fail the whole call, though ids[0] is still filled in: "Item", "Index" gives Item's DISPID,
// then -1. The lookup by name also finds members that are not served, whose DISPID Invoke then
// refuses.
STDMETHODIMP Object::GetIDsOfNames(REFIID, LPOLESTR *names, UINT count, LCID, DISPID *ids) {
  server.log_call(face_.name.c_str(), "GetIDsOfNames", count > 0 ? utf8_of(names[0]) : std::string());
  noticed();
  describing();
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) {
    const Member *member = i == 0 ? face_.find(names[0]) : nullptr;
    ids[i] = member ? member->id : DISPID_UNKNOWN;
    if (!member)
      hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

STDMETHODIMP Object::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS *params, VARIANT *result,
                            EXCEPINFO *exception, UINT *) {
  const Member *called = face_.find(id);
  // Logged ahead of every check, so refused calls appear too; a DISPID that finds no served member
  // is written as its number.
  server.log_call(face_.name.c_str(), "Invoke", called ? called->utf8_name() : std::to_string(id));
  if (!server.excel->busy_by_filter() && server.excel->busy())
    return RPC_E_SERVERCALL_RETRYLATER;
  noticed();
  // Such a fault answers before the member is looked up, so even an unknown DISPID gets it.
  if (server.attach_fault.kind == world::Fault::Kind::error)
    return raise(exception, static_cast<HRESULT>(server.attach_fault.code), server.attach_fault.message);
  const Member *member = face_.find(id);
  if (member == nullptr)
    return DISP_E_MEMBERNOTFOUND;
  handles::Variant ignored;
  VARIANT *out = result ? result : ignored.get();
  // Initialised, not cleared: the caller's VARIANT may hold garbage, which clearing would try to
  // free.
  VariantInit(out);
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    // A strict server: a put takes one value, passed as the
    // DISPID_PROPERTYPUT named argument.
    if (member->kind != Kind::get_put)
      return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 1 || params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
    return put(*member, params->rgvarg[0], exception);
  }
  bool as_method = (flags & DISPATCH_METHOD) != 0;
  bool as_get = (flags & DISPATCH_PROPERTYGET) != 0;
  // A property may be read with either flag, as late-bound clients often send both; a method needs
  // DISPATCH_METHOD among its flags.
  if (member->kind != Kind::method && !as_get && !as_method)
    return DISP_E_MEMBERNOTFOUND;
  if (member->kind == Kind::method && !as_method) {
    server.excel->refused_get(member->utf8_name());
    return DISP_E_MEMBERNOTFOUND;
  }
  if (params->cNamedArgs != 0)
    return DISP_E_NONAMEDARGS;
  // Must precede the count checks: one argument to a property without parameters would otherwise
  // end as DISP_E_BADPARAMCOUNT.
  if (member->kind != Kind::method && member->params.empty() && params->cArgs > 0)
    return call_through(*member, *params, *out, exception);
  // With one required and one optional parameter, one or two arguments pass. A missing VARIANT
  // counts as passed here, so a required argument can still come out null from argument().
  if (params->cArgs < member->required())
    return DISP_E_PARAMNOTOPTIONAL;
  if (params->cArgs > member->params.size())
    return DISP_E_BADPARAMCOUNT;
  return call(*member, *params, *out, exception);
}

// Arguments given to a property that takes none go to the default member
// of its value, as Excel does for late-bound clients: AddIns("Solver Add-in").
HRESULT Object::call_through(const Member &member, DISPPARAMS &params, VARIANT &out, EXCEPINFO *exception) {
  DISPPARAMS none{};
  handles::Variant value;
  HRESULT hr = call(member, none, *value.get(), exception);
  if (FAILED(hr))
    return hr;
  // A value that is no object, or a null one, has no default member to take the arguments.
  IDispatch *object = value.get()->vt == VT_DISPATCH ? value.get()->pdispVal : nullptr;
  if (object == nullptr)
    return DISP_E_BADPARAMCOUNT;
  // Both flags are passed because the default member may be a property or a method.
  return object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                        &params, &out, exception, nullptr);
}

bool Object::offers_type_info() const { return server.excel->type_info() && face_.info; }

// Returns DISP_E_EXCEPTION even without an EXCEPINFO, in which case the scode and description are
// lost. The structure is zeroed first so that the client finds no stray deferred fill-in pointer,
// and the client frees the strings.
HRESULT raise(EXCEPINFO *exception, HRESULT scode, const std::string &description) {
  if (exception) {
    *exception = EXCEPINFO{};
    exception->bstrSource = handles::Bstr("Microsoft Excel").release();
    exception->bstrDescription = description.empty() ? nullptr : handles::Bstr(description).release();
    exception->scode = scode;
  }
  return DISP_E_EXCEPTION;
}

// S_FALSE tells the caller to carry on with the call; any other answer is final and goes back to
// the client.
HRESULT faulted(const world::Fault &fault, EXCEPINFO *exception) {
  switch (fault.kind) {
  case world::Fault::Kind::error:
    Sleep(static_cast<DWORD>(fault.seconds * 1000));
    return raise(exception, static_cast<HRESULT>(fault.code), fault.message);
  case world::Fault::Kind::nothing:
    return S_OK; // the result stays empty
  case world::Fault::Kind::die:
    end_process(Ending::died); // abruptly, inside the call
  case world::Fault::Kind::freeze:
    freeze();
  case world::Fault::Kind::delay:
    // The wait is in seconds, 1.5 becoming 1500 ms, and blocks the calling thread; the call is
    // then carried out as usual.
    Sleep(static_cast<DWORD>(fault.seconds * 1000));
    return S_FALSE;
  default:
    return S_FALSE;
  }
}

// Detach hands over the reference without adding one. Like the setters below, this overwrites out
// without freeing it, so out must be empty.
void set_object(VARIANT &out, Microsoft::WRL::ComPtr<IDispatch> object) {
  out.vt = VT_DISPATCH;
  out.pdispVal = object.Detach();
}

HRESULT set_text(VARIANT &out, const std::string &text) {
  out.vt = VT_BSTR;
  out.bstrVal = handles::Bstr(text).release();
  return S_OK;
}

void set_long(VARIANT &out, LONG value) {
  out.vt = VT_I4;
  out.lVal = value;
}

void set_bool(VARIANT &out, bool value) {
  out.vt = VT_BOOL;
  out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Positions count from 0 in the order written: of three arguments, position 0 is rgvarg[2]. The
// pointer leads into the client's own array, so it must not outlive the call.
const VARIANT *argument(const DISPPARAMS &params, UINT position) {
  if (position >= params.cArgs)
    return nullptr;
  const VARIANT &arg = params.rgvarg[params.cArgs - 1 - position]; // last to first
  return arg.vt == VT_ERROR && arg.scode == DISP_E_PARAMNOTFOUND ? nullptr : &arg;
}

// Converts into out, leaving the client's argument as it was: the text "12" asked for as VT_I4
// gives 12, while "abc" gives false. An argument left out gives false as well; only argument()
// tells the two apart.
bool argument_as(const DISPPARAMS &params, UINT position, VARTYPE type, handles::Variant &out) {
  const VARIANT *arg = argument(params, position);
  return arg && SUCCEEDED(VariantChangeType(out.get(), const_cast<VARIANT *>(arg), 0, type));
}

// Taking the length from the BSTR keeps embedded nulls, and a null BSTR counts as empty.
std::string utf8(BSTR text) { return text::to_wtf8(text, SysStringLen(text)); }

} // namespace standin
