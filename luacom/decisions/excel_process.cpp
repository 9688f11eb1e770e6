#include "excel_process.h"

namespace decisions {
namespace {

bool runs_one_of(const Process &process, const std::vector<std::wstring> &images, SameText same_text) {
  if (process.image.empty())
    return false;
  for (const std::wstring &image : images)
    if (!image.empty() && same_text(plain_path(process.image), plain_path(image)))
      return true;
  return false;
}

} // namespace

std::vector<std::uint32_t> users_servers(const std::vector<Process> &running,
                                         const std::vector<std::wstring> &images, std::uint32_t session,
                                         std::uint32_t self, SameText same_text) {
  std::vector<std::uint32_t> ids;
  for (const Process &process : running)
    if (process.id != self && process.session == session && runs_one_of(process, images, same_text))
      ids.push_back(process.id);
  return ids;
}

} // namespace decisions
