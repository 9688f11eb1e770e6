#include "full_path.h"

#include "wtf8.h"

namespace decisions {

std::string full_path(const std::string &name, ResolveName resolve) {
  std::wstring full = resolve(text::from_wtf8(name));
  return full.empty() ? name : text::to_wtf8(full);
}

} // namespace decisions
