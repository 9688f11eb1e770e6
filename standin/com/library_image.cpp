#include "library_image.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace standin {
namespace {

bool read_file(const wchar_t *path, std::vector<char> &bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.good() || in.eof();
}

HRESULT last_error() { return HRESULT_FROM_WIN32(GetLastError()); }

} // namespace

HRESULT save_library_image(const wchar_t *library, const wchar_t *image) {
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH)
    return E_FAIL;
  std::vector<char> bytes;
  if (!read_file(library, bytes) || bytes.empty())
    return E_FAIL;
  if (!CopyFileW(self, image, FALSE))
    return last_error();
  HANDLE update = BeginUpdateResourceW(image, FALSE);
  if (!update)
    return last_error();
  if (!UpdateResourceW(update, L"TYPELIB", MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                       bytes.data(), static_cast<DWORD>(bytes.size()))) {
    HRESULT hr = last_error();
    EndUpdateResourceW(update, TRUE);
    return hr;
  }
  return EndUpdateResourceW(update, FALSE) ? S_OK : last_error();
}

} // namespace standin
