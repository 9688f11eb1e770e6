// Win32 and OLE Automation ownership as types: each handle, BSTR and VARIANT
// has one owner, which frees it, so no CloseHandle, RegCloseKey, LocalFree,
// SysFreeString or VariantClear is written by hand. Header-only, for the
// binding and the COM stand-in alike (COM references are WRL's ComPtr).
#ifndef LUACOM_COM_HANDLES_H
#define LUACOM_COM_HANDLES_H

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <string>
#include <utility>

#include "wtf8.h"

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

// A DLL that this process loaded itself.
struct ModuleTraits {
  using Value = HMODULE;
  static Value empty() { return nullptr; }
  static void close(Value value) { FreeLibrary(value); }
};
using Module = Owned<ModuleTraits>;

// Memory the system allocated with LocalAlloc for the caller.
template <class T> struct LocalTraits {
  using Value = T *;
  static Value empty() { return nullptr; }
  static void close(Value value) { LocalFree(value); }
};
template <class T> using Local = Owned<LocalTraits<T>>;

// Memory that COM allocated with CoTaskMemAlloc for the caller (a moniker's
// display name).
template <class T> struct CoTaskTraits {
  using Value = T *;
  static Value empty() { return nullptr; }
  static void close(Value value) { CoTaskMemFree(value); }
};
template <class T> using CoTask = Owned<CoTaskTraits<T>>;

// A BSTR, made from UTF-8 (WTF-8) text.
class Bstr {
public:
  Bstr() = default;
  explicit Bstr(const std::string &text) {
    std::wstring wide = text::from_wtf8(text);
    value_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
  ~Bstr() { SysFreeString(value_); }
  BSTR get() const { return value_; }
  BSTR *out() {
    SysFreeString(std::exchange(value_, nullptr));
    return &value_;
  }
  // Hands the string to an owner that frees it (a VARIANT, an EXCEPINFO).
  BSTR release() { return std::exchange(value_, nullptr); }
  std::string utf8() const { return value_ ? text::to_wtf8(value_, SysStringLen(value_)) : std::string(); }

private:
  BSTR value_ = nullptr;
};

class Variant {
public:
  Variant() { VariantInit(&value_); }
  Variant(const Variant &) = delete;
  Variant &operator=(const Variant &) = delete;
  Variant(Variant &&other) noexcept : Variant() { std::swap(value_, other.value_); }
  ~Variant() { VariantClear(&value_); }
  VARIANT *get() { return &value_; }
  const VARIANT *get() const { return &value_; }
  // Hands the value to a caller's VARIANT, which owns it from then on.
  void release_to(VARIANT &out) {
    out = value_;
    VariantInit(&value_);
  }

private:
  VARIANT value_;
};

// An EXCEPINFO owns three BSTRs.
struct ExceptionInfo {
  EXCEPINFO info{};
  ExceptionInfo() = default;
  ExceptionInfo(const ExceptionInfo &) = delete;
  ExceptionInfo &operator=(const ExceptionInfo &) = delete;
  ~ExceptionInfo() {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
};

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
