// The bitness of a PE image on disk, read from its first bytes.
#ifndef LUACOM_COM_IMAGE_BITS_H
#define LUACOM_COM_IMAGE_BITS_H

#include <string>

namespace image_bits {

// 32 or 64; 0 for no path, a file that is no PE image, or one that cannot
// be read.
int of(const std::wstring &path);

} // namespace image_bits

#endif
