// Win32 ownership as types: each handle has one owner, which closes it, so
// no CloseHandle, RegCloseKey or LocalFree is written by hand. Header-only,
// for the binding and the COM stand-in alike (COM references are WRL's
// ComPtr).
#ifndef LUACOM_COM_HANDLES_H
#define LUACOM_COM_HANDLES_H

#include <windows.h>

#include <wrl/client.h>

#include <utility>

namespace handles {

// Owns one value of a kind that `Traits` describes: its empty value and how
// it is closed.
template <class Traits> class Owned {
public:
  using Value = typename Traits::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  Owned(Owned &&other) noexcept : value_(other.release()) {}
  Owned &operator=(Owned &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Owned() { reset(); }

  Value get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::empty(); }
  // Where a function that makes one writes it; whatever was held is closed.
  Value *out() {
    reset();
    return &value_;
  }
  Value release() { return std::exchange(value_, Traits::empty()); }
  void reset(Value value = Traits::empty()) {
    Value old = std::exchange(value_, value);
    if (old != Traits::empty())
      Traits::close(old);
  }

private:
  Value value_ = Traits::empty();
};

// A kernel object (a process, a snapshot); null is its empty value.
struct KernelTraits {
  using Value = HANDLE;
  static Value empty() { return nullptr; }
  static void close(Value value) { CloseHandle(value); }
};
using Handle = Owned<KernelTraits>;

// The few functions that answer INVALID_HANDLE_VALUE for none (snapshots,
// files).
struct FileTraits {
  using Value = HANDLE;
  static Value empty() { return INVALID_HANDLE_VALUE; }
  static void close(Value value) { CloseHandle(value); }
};
using FileHandle = Owned<FileTraits>;

struct RegKeyTraits {
  using Value = HKEY;
  static Value empty() { return nullptr; }
  static void close(Value value) { RegCloseKey(value); }
};
using RegKey = Owned<RegKeyTraits>;

// Memory the system allocated with LocalAlloc for the caller.
template <class T> struct LocalTraits {
  using Value = T *;
  static Value empty() { return nullptr; }
  static void close(Value value) { LocalFree(value); }
};
template <class T> using Local = Owned<LocalTraits<T>>;

// A ComPtr that takes over a reference already counted (a new object's
// own, or one handed out). mingw-w64's ComPtr::Attach, unlike Microsoft's,
// counts one more, which would leak the object.
template <class T> Microsoft::WRL::ComPtr<T> adopt(T *counted) {
  Microsoft::WRL::ComPtr<T> owner;
  *owner.GetAddressOf() = counted;
  return owner;
}

} // namespace handles

#endif
