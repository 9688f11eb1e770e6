#include "registry.h"

#include <vector>

namespace registry {

bool read_text(const handles::RegKey &key, const wchar_t *name, std::wstring &out, DWORD types) {
  DWORD size = 0;
  if (RegGetValueW(key.get(), nullptr, name, types, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return false;
  // The value may grow between the two reads; the second then fails and
  // the value counts as unreadable, as any other failed read does.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(key.get(), nullptr, name, types, nullptr, text.data(), &size) != ERROR_SUCCESS)
    return false;
  out = text.data();
  return true;
}

} // namespace registry
