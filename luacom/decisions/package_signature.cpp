#include "package_signature.h"

namespace decisions {
namespace {

std::uint64_t little_endian(const std::string &bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

constexpr std::size_t end_record_size = 22;
const std::string end_signature("PK\x05\x06", 4);
const std::string entry_signature("PK\x01\x02", 4);
constexpr std::size_t entry_size = 46;

bool lower_equal(const std::string &text, std::size_t at, const std::string &lower) {
  if (text.size() < at + lower.size())
    return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[at + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
      return false;
  }
  return true;
}

// Where the PE headers keep the offset of the signature, and the index of
// the certificate table among the optional header's data directories.
constexpr std::size_t pe_offset_field = 0x3c;
constexpr std::size_t security_directory = 4;

} // namespace

std::optional<ZipDirectory> zip_directory(const std::string &tail, std::uint64_t file_size) {
  if (tail.size() < end_record_size || tail.size() > file_size)
    return std::nullopt;
  // The last record signature whose comment reaches the file's end exactly.
  for (std::size_t at = tail.size() - end_record_size + 1; at-- > 0;) {
    if (tail.compare(at, 4, end_signature) != 0)
      continue;
    if (at + end_record_size + little_endian(tail, at + 20, 2) != tail.size())
      continue;
    std::uint64_t size = little_endian(tail, at + 12, 4);
    std::uint64_t offset = little_endian(tail, at + 16, 4);
    std::uint64_t record = file_size - (tail.size() - at);
    if (size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu || offset + size > record)
      return std::nullopt;
    return ZipDirectory{offset, size};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> zip_names(const std::string &directory) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < directory.size()) {
    if (directory.size() - at < entry_size || directory.compare(at, 4, entry_signature) != 0)
      return std::nullopt;
    std::size_t name = little_endian(directory, at + 28, 2);
    std::size_t extra = little_endian(directory, at + 30, 2);
    std::size_t comment = little_endian(directory, at + 32, 2);
    std::size_t next = at + entry_size + name + extra + comment;
    if (next > directory.size())
      return std::nullopt;
    names.push_back(directory.substr(at + entry_size, name));
    at = next;
  }
  return names;
}

bool holds_vba_signature(const std::vector<std::string> &names) {
  const std::string stem = "xl/vbaprojectsignature";
  for (const std::string &name : names)
    for (const char *kind : {"", "agile", "v3"})
      if (name.size() == stem.size() + std::char_traits<char>::length(kind) + 4 &&
          lower_equal(name, 0, stem) && lower_equal(name, stem.size(), kind) &&
          lower_equal(name, name.size() - 4, ".bin"))
        return true;
  return false;
}

bool pe_has_certificate(const std::string &head) {
  if (head.size() < pe_offset_field + 4 || head.compare(0, 2, "MZ") != 0)
    return false;
  std::size_t signature = little_endian(head, pe_offset_field, 4);
  std::size_t optional_header = signature + 24;
  if (signature > head.size() || head.size() - signature < 24 + 2 ||
      head.compare(signature, 4, std::string("PE\0\0", 4)) != 0)
    return false;
  std::uint64_t magic = little_endian(head, optional_header, 2);
  std::size_t count_field = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (count_field == 0 || head.size() < optional_header + count_field + 4)
    return false;
  if (little_endian(head, optional_header + count_field, 4) <= security_directory)
    return false;
  std::size_t entry = optional_header + count_field + 4 + 8 * security_directory;
  if (head.size() < entry + 8)
    return false;
  return little_endian(head, entry, 4) != 0 && little_endian(head, entry + 4, 4) != 0;
}

} // namespace decisions
