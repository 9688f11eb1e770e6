#include "pe_image.h"

#include <cstdint>

namespace decisions {
namespace {

constexpr std::uint32_t machine_x86 = 0x014c;
constexpr std::uint32_t machine_x64 = 0x8664;
// Where the DOS header keeps the offset of the PE signature.
constexpr std::size_t pe_offset_field = 0x3c;

std::uint32_t little_endian(const std::string &bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

} // namespace

int pe_bits(const std::string &head) {
  if (head.size() < pe_offset_field + 4 || head.compare(0, 2, "MZ") != 0)
    return 0;
  std::size_t signature = little_endian(head, pe_offset_field, 4);
  if (signature > head.size() || head.size() - signature < 6 ||
      head.compare(signature, 4, std::string("PE\0\0", 4)) != 0)
    return 0;
  switch (little_endian(head, signature + 4, 2)) {
  case machine_x86:
    return 32;
  case machine_x64:
    return 64;
  default:
    return 0;
  }
}

} // namespace decisions
