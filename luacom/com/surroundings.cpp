// The run's surroundings on Windows: file names, the account the run is in,
// the processes of a class's local server in this session, and the process
// of an instance that this run started, which it awaits and, hung, ends.
#include "automation.h"
#include "handles.h"
#include "server_image.h"
#include "wtf8.h"

#include <windows.h>

#include <objbase.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <vector>

namespace automation {
namespace {

std::wstring widen(const std::string &text) { return text::from_wtf8(text); }

std::string narrow(const std::wstring &text) { return text::to_wtf8(text); }

// How often a closing server is looked at again.
constexpr DWORD poll_milliseconds = 100;
// How long an ended process is given to be gone before the run says so.
constexpr DWORD end_milliseconds = 5000;
// The exit status of a process this run ended.
constexpr UINT ended_status = 1;

// The command line that the class's LocalServer32 names in one registry
// view, or empty.
std::wstring local_server(const std::wstring &clsid, REGSAM view) {
  handles::RegKey key;
  std::wstring path = L"CLSID\\" + clsid + L"\\LocalServer32";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE | view, key.out()) != ERROR_SUCCESS)
    return {};
  // A REG_EXPAND_SZ value is expanded and taken as well.
  DWORD flags = RRF_RT_REG_SZ;
  DWORD size = 0;
  if (RegGetValueW(key.get(), nullptr, nullptr, flags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return {};
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(key.get(), nullptr, nullptr, flags, nullptr, text.data(), &size) != ERROR_SUCCESS)
    return {};
  return text.data();
}

// The file names of the class's server in both registry views: 64-bit
// Office registers its class in the 64-bit view only, a 32-bit one in the
// 32-bit view.
std::vector<std::wstring> server_names(const std::string &progid) {
  CLSID clsid;
  std::vector<std::wstring> names;
  if (FAILED(CLSIDFromProgID(widen(progid).c_str(), &clsid)))
    return names;
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    std::wstring name = widen(server_image::file_name(narrow(local_server(text, view))));
    if (!name.empty())
      names.push_back(name);
  }
  return names;
}

bool same_name(const std::wstring &a, const wchar_t *b) {
  return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Whether a process of one of these names runs in this process's session:
// a terminal server runs every signed-in user's Excel, and only this
// session's user can be the one whose settings the run changes. Processes
// are known by name, which needs no access to them: an elevated one may
// refuse to be opened.
bool any_running(const std::vector<std::wstring> &names) {
  DWORD mine = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &mine))
    return false;
  handles::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    DWORD session = 0;
    if (entry.th32ProcessID == GetCurrentProcessId() ||
        !ProcessIdToSessionId(entry.th32ProcessID, &session) || session != mine)
      continue;
    for (const std::wstring &name : names)
      if (same_name(name, entry.szExeFile))
        return true;
  }
  return false;
}

// The process of the instance this run started. The watchdog's thread may
// end it while the main thread waits inside a call, so it is held under a
// lock.
struct Watched {
  SRWLOCK lock = SRWLOCK_INIT;
  handles::Handle process;
};

Watched &watched() {
  static Watched one;
  return one;
}

class Exclusive {
public:
  explicit Exclusive(SRWLOCK &lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~Exclusive() { ReleaseSRWLockExclusive(&lock_); }
  Exclusive(const Exclusive &) = delete;
  Exclusive &operator=(const Exclusive &) = delete;

private:
  SRWLOCK &lock_;
};

// Ends a process and waits a little for it to be gone, so that the run can
// say that it was ended.
bool end_process(const handles::Handle &process) {
  bool ended = TerminateProcess(process.get(), ended_status) != 0 ||
               WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; // it had already ended
  WaitForSingleObject(process.get(), end_milliseconds);
  return ended;
}

// Waits for a process to end, answering the COM calls that reach this
// apartment meanwhile; false past the bound.
bool wait_for(const handles::Handle &process, DWORD milliseconds) {
  HANDLE handle = process.get();
  DWORD index = 0;
  HRESULT hr = CoWaitForMultipleHandles(0, milliseconds, 1, &handle, &index);
  if (hr == S_OK)
    return true;
  if (hr == RPC_S_CALLPENDING)
    return false;
  // COM is not open in this thread: a plain wait does.
  return WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0;
}

} // namespace

std::string full_path(const std::string &name) {
  std::wstring wide = widen(name);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return name;
  std::vector<wchar_t> full(size);
  DWORD len = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (len == 0 || len >= size)
    return name;
  return text::to_wtf8(full.data(), len);
}

bool file_exists(const std::string &path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string account_sid() {
  handles::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()))
    return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0)
    return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return {};
  handles::Local<wchar_t> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, text.out()))
    return {};
  return narrow(text.get());
}

bool server_running(const std::string &progid, unsigned wait_milliseconds) {
  std::vector<std::wstring> names = server_names(progid);
  if (names.empty())
    return false;
  const ULONGLONG start = GetTickCount64();
  while (any_running(names)) {
    if (GetTickCount64() - start >= wait_milliseconds)
      return true;
    Sleep(poll_milliseconds);
  }
  return false;
}

bool watch_window_process(std::int64_t window) {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  DWORD pid = 0;
  if (window == 0 || GetWindowThreadProcessId(hwnd, &pid) == 0 || pid == 0)
    return false;
  handles::Handle process(
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process)
    return false;
  Exclusive held(watched().lock);
  watched().process = std::move(process);
  return true;
}

bool await_watched_process(unsigned milliseconds) {
  handles::Handle process;
  {
    Exclusive held(watched().lock);
    process = std::move(watched().process);
  }
  if (!process || wait_for(process, milliseconds))
    return true;
  end_process(process);
  return false;
}

bool end_watched_process() {
  Exclusive held(watched().lock);
  if (!watched().process)
    return false;
  bool ended = end_process(watched().process);
  watched().process.reset();
  return ended;
}

} // namespace automation
