// The COM platform's own part: the apartment from the binding's opening to
// its closing, time, the classes to attach to or start, and the system's
// texts for codes.
#include "automation.h"
#include "dispatch.h"
#include "files.h"
#include "handles.h"
#include "message_filter.h"
#include "messages.h"
#include "type_library.h"
#include "wtf8.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#if defined(ADDIN_LOAD_TEST_BOUNDS)
#include <cstdlib>
#endif

namespace automation {
namespace {

using Microsoft::WRL::ComPtr;

// The run's single-threaded apartment, with the message filter that waits
// out a busy Excel: open from the binding's opening to its closing. A thread
// where COM was already open in another model keeps it as it was.
class Apartment {
public:
  Apartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    if (initialised_)
      message_filter::install();
  }
  ~Apartment() {
    if (initialised_) {
      message_filter::remove();
      CoUninitialize();
    }
  }
  Apartment(const Apartment &) = delete;
  Apartment &operator=(const Apartment &) = delete;

private:
  bool initialised_;
};

std::optional<Apartment> &apartment() {
  static std::optional<Apartment> open;
  return open;
}

Result failed_with(HRESULT hr) { return failure(static_cast<std::uint32_t>(hr)); }

} // namespace

void open_platform() {
  apartment().emplace();
  open_file_knowledge();
}

void close_platform() {
  close_file_knowledge();
  apartment().reset();
}

std::uint64_t now_milliseconds() { return GetTickCount64(); }

void pause(unsigned milliseconds) { Sleep(milliseconds); }

Result get_active(const std::string &progid) {
  CLSID clsid;
  ComPtr<IUnknown> unknown;
  ComPtr<IDispatch> object;
  std::wstring wide = text::from_wtf8(progid);
  if (FAILED(CLSIDFromProgID(wide.c_str(), &clsid)) || FAILED(GetActiveObject(clsid, nullptr, &unknown)) ||
      FAILED(unknown.As(&object)))
    return success(); // no such class, or no instance running
  return success(dispatch::wrap(std::move(object), &clsid));
}

Result create(const std::string &progid) {
  CLSID clsid;
  std::wstring wide = text::from_wtf8(progid);
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr))
    return failed_with(hr);
  // A separate process, as Excel is: a server loaded into this one could
  // not outlive the tool, and would run with the tool's rights in its place.
  ComPtr<IDispatch> object;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&object));
  if ((hr == REGDB_E_CLASSNOTREG || hr == REGDB_E_KEYMISSING) && type_library::in_process_only(clsid))
    return failure(static_cast<std::uint32_t>(hr), messages::in_process_only);
  if (FAILED(hr))
    return failed_with(hr);
  if (!object)
    return success(); // a server that answered with no object
  return success(dispatch::wrap(std::move(object), &clsid));
}

#if defined(ADDIN_LOAD_TEST_BOUNDS)
// A test build words the system's texts as a German Windows does, where a
// test asks for it (ADDIN_LOAD_TEST_WORDING=de): Wine has no translation of
// these, and whoever reads the tool's messages must go by their codes. A
// release build cannot carry this (cmake/release.cmake refuses the option).
std::optional<std::string> test_wording(std::uint32_t hr) {
  const char *language = std::getenv("ADDIN_LOAD_TEST_WORDING");
  if (!language || std::string(language) != "de")
    return std::nullopt;
  switch (hr) {
  case 0x80040154:
    return std::string("Klasse nicht registriert");
  case 0x800401F3:
    return std::string("Ung\xC3\xBCltige Klassenzeichenfolge");
  case 0x800401E3:
    return std::string("Vorgang nicht verf\xC3\xBCgbar");
  default:
    return std::string("Unbekannter Fehler");
  }
}
#endif

std::string system_message(std::uint32_t hr) {
#if defined(ADDIN_LOAD_TEST_BOUNDS)
  if (std::optional<std::string> worded = test_wording(hr))
    return *worded;
#endif
  handles::Local<wchar_t> text;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, hr, 0, reinterpret_cast<LPWSTR>(text.out()), 0, nullptr);
  std::string message = len ? text::to_wtf8(text.get(), len) : std::string();
  if (message.empty())
    message = known_message(hr);
  return message;
}

void retry_busy(bool retry) { message_filter::retry(retry); }

} // namespace automation
