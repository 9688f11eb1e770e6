// Whether an add-in's file carries a signature at all, from its bytes: an
// .xlam's signed VBA project, which its zip directory lists as a part of its
// own, and an .xll's Authenticode signature, which its PE headers point at.
// Whether the signer is one that Excel trusts is Excel's to decide.
#ifndef LUACOM_DECISIONS_PACKAGE_SIGNATURE_H
#define LUACOM_DECISIONS_PACKAGE_SIGNATURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace decisions {

// A zip's end record lies within this many bytes of its end (a record of 22
// and a comment of up to 65535).
inline constexpr std::size_t zip_end_span = 22 + 65535;

// Where a zip's central directory lies in its file.
struct ZipDirectory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The central directory that the end record in `tail`, the last bytes of a
// file of `file_size` bytes, points at; none for a file that is no zip, or
// a ZIP64 one (no add-in is that large), or one whose record points outside
// it.
std::optional<ZipDirectory> zip_directory(const std::string &tail, std::uint64_t file_size);

// The names of the entries that a central directory lists, in its order;
// none where it is cut short or malformed.
std::optional<std::vector<std::string>> zip_names(const std::string &directory);

// Whether a package's entries hold a signature of its VBA project
// (xl/vbaProjectSignature.bin, ...Agile.bin, ...V3.bin), part names matched
// without ASCII letter case, as a package's are.
bool holds_vba_signature(const std::vector<std::string> &names);

// Whether a PE image's headers (its first bytes) give it a certificate
// table, where an Authenticode signature lives; false for no PE image.
bool pe_has_certificate(const std::string &head);

} // namespace decisions

#endif
