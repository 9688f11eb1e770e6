#include "excel_process.h"

namespace decisions {
namespace {

std::wstring file_name_of(const std::wstring &path) {
  std::wstring plain = plain_path(path);
  size_t folder = plain.find_last_of(L'\\');
  return folder == std::wstring::npos ? plain : plain.substr(folder + 1);
}

bool runs_one_of(const Process &process, const std::vector<FileFacts> &images, SameText same_text) {
  if (process.image.path.empty())
    return false;
  for (const FileFacts &image : images)
    if (!image.path.empty() && same_file(process.image, image, same_text))
      return true;
  return false;
}

} // namespace

bool could_run_one_of(const std::wstring &file_name, const std::vector<FileFacts> &images,
                      SameText same_text) {
  for (const FileFacts &image : images)
    if (!image.path.empty() && same_text(file_name_of(image.path), file_name))
      return true;
  return false;
}

std::vector<std::uint32_t> users_servers(const std::vector<Process> &running,
                                         const std::vector<FileFacts> &images, std::uint32_t session,
                                         std::uint32_t self, SameText same_text) {
  std::vector<std::uint32_t> ids;
  for (const Process &process : running)
    if (process.id != self && process.session == session && runs_one_of(process, images, same_text))
      ids.push_back(process.id);
  return ids;
}

bool started_by_com(std::uint32_t parent, const std::wstring &parent_file_name, std::uint32_t self,
                    SameText same_text) {
  return (self != 0 && parent == self) || same_text(parent_file_name, L"svchost.exe");
}

} // namespace decisions
