// An image's bitness: the file is opened with every sharing mode, so that a
// DLL that Excel has loaded can still be read.
#include "image_bits.h"

#include "automation.h"
#include "handles.h"
#include "pe_image.h"
#include "system_text.h"

#include <windows.h>

namespace image_bits {
namespace {

// A file's first bytes, as many as a PE image's bitness needs.
std::string head_of(const std::wstring &path) {
  handles::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return {};
  std::string head(decisions::pe_head_size, '\0');
  DWORD read = 0;
  if (!ReadFile(file.get(), &head[0], static_cast<DWORD>(head.size()), &read, nullptr))
    return {};
  head.resize(read);
  return head;
}

} // namespace

int of(const std::wstring &path) { return path.empty() ? 0 : decisions::pe_bits(head_of(path)); }

} // namespace image_bits

namespace automation {

int file_bits(const std::string &path) { return image_bits::of(system_text::widen(path)); }

} // namespace automation
