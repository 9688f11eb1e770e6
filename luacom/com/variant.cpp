// Conversions between the binding's values and VARIANTs.
#include "variant.h"

#include "dispatch.h"

#include <wrl/client.h>

namespace variant {

using automation::ObjectPtr;
using automation::Value;
using Microsoft::WRL::ComPtr;

Value to_value(const VARIANT &source) {
  handles::Variant copy;
  if (FAILED(VariantCopyInd(copy.get(), const_cast<VARIANT *>(&source))))
    return {};
  VARIANT &v = *copy.get();
  switch (v.vt) {
  case VT_EMPTY:
  case VT_NULL:
    return {};
  case VT_BOOL:
    return v.boolVal != VARIANT_FALSE;
  case VT_BSTR:
    return v.bstrVal ? text::to_wtf8(v.bstrVal, SysStringLen(v.bstrVal)) : std::string();
  case VT_DISPATCH:
    if (v.pdispVal == nullptr)
      return {};
    return dispatch::wrap(ComPtr<IDispatch>(v.pdispVal));
  case VT_UNKNOWN: {
    ComPtr<IDispatch> object;
    if (v.punkVal == nullptr || FAILED(v.punkVal->QueryInterface(IID_PPV_ARGS(&object))))
      return {};
    return dispatch::wrap(std::move(object));
  }
  case VT_I1:
  case VT_I2:
  case VT_I4:
  case VT_INT:
  case VT_UI1:
  case VT_UI2:
  case VT_ERROR:
    if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)))
      return static_cast<std::int32_t>(v.lVal);
    return {};
  default:
    if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_R8)))
      return v.dblVal;
    if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_BSTR)))
      return text::to_wtf8(v.bstrVal, SysStringLen(v.bstrVal));
    return {};
  }
}

handles::Variant to_variant(const Value &value) {
  handles::Variant out;
  VARIANT &v = *out.get();
  if (const bool *b = std::get_if<bool>(&value)) {
    v.vt = VT_BOOL;
    v.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (const std::int32_t *i = std::get_if<std::int32_t>(&value)) {
    v.vt = VT_I4;
    v.lVal = *i;
  } else if (const double *d = std::get_if<double>(&value)) {
    v.vt = VT_R8;
    v.dblVal = *d;
  } else if (const std::string *s = std::get_if<std::string>(&value)) {
    handles::Bstr text(*s);
    v.vt = VT_BSTR;
    v.bstrVal = text.release();
  } else if (const ObjectPtr *o = std::get_if<ObjectPtr>(&value)) {
    if (IDispatch *object = dispatch::interface_of(*o)) {
      // The VARIANT's own reference, which VariantClear gives back.
      ComPtr<IDispatch> held(object);
      v.vt = VT_DISPATCH;
      v.pdispVal = held.Detach();
    }
  }
  return out;
}

} // namespace variant
