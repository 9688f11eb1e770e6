// Registry reads that the binding's COM side shares: the type-library search
// and the look-up of a class's local server read text values the same way.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>

namespace registry {

// A text value of any length (null `name`: the key's default value).
// `types` are RegGetValueW's RRF_RT_* flags, with RRF_NOEXPAND where a
// REG_EXPAND_SZ is to be taken as written. False when there is none.
bool read_text(const handles::RegKey &key, const wchar_t *name, std::wstring &out,
               DWORD types = RRF_RT_REG_SZ);

} // namespace registry
