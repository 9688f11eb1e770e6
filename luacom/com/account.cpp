// The account that the run is in, as the security identifier of its token.
#include "automation.h"
#include "handles.h"
#include "system_text.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

namespace automation {

std::string account_sid() {
  handles::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()))
    return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0)
    return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return {};
  handles::Local<wchar_t> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, text.out()))
    return {};
  return system_text::narrow(text.get());
}

} // namespace automation
