// The bitness of a PE image (a DLL such as an .xll, or a program), from its
// headers: Windows loads a DLL only into a process of its own bitness.
#ifndef LUACOM_DECISIONS_PE_IMAGE_H
#define LUACOM_DECISIONS_PE_IMAGE_H

#include <string>

namespace decisions {

// How many bytes of a file's start pe_bits needs at most.
inline constexpr std::size_t pe_head_size = 4096;

// 32 for an x86 image, 64 for an x64 one, from the machine field of its
// file header; 0 for anything else (no PE image at all, cut short, or for
// another machine). `head` is the file's first bytes.
int pe_bits(const std::string &head);

} // namespace decisions

#endif
