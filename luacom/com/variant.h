// Values between the binding and VARIANTs.
#ifndef LUACOM_COM_VARIANT_H
#define LUACOM_COM_VARIANT_H

#include "automation.h"
#include "handles.h"

namespace variant {

// A VARIANT as a value: numbers as integers where they fit a 32-bit one,
// objects as automation objects; what has no value form is empty.
automation::Value to_value(const VARIANT &variant);

// A value as a VARIANT, which owns what it holds (a BSTR, a reference).
handles::Variant to_variant(const automation::Value &value);

} // namespace variant

#endif
