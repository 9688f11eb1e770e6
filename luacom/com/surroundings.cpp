// The run's surroundings on Windows: file names and their identity, the
// bitness of images, the account the run is in, the processes of a class's
// local server in this session, and the process of an instance that this
// run started, which it awaits and, hung, ends. The decisions are in
// decisions/; this file gathers what they need from the system.
#include "automation.h"
#include "excel_process.h"
#include "full_path.h"
#include "handles.h"
#include "paths.h"
#include "pe_image.h"
#include "registry.h"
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
  // A REG_EXPAND_SZ value is taken as written: its program is expanded
  // with any other's (server_images).
  std::wstring text;
  if (!registry::read_text(key, nullptr, text, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND))
    return {};
  return text;
}

// A command line's program with its environment variables expanded, as
// COM expands a REG_EXPAND_SZ registration.
std::wstring expanded(const std::wstring &path) {
  DWORD size = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
  if (size == 0)
    return path;
  std::vector<wchar_t> out(size);
  if (ExpandEnvironmentStringsW(path.c_str(), out.data(), size) == 0)
    return path;
  return out.data();
}

// The full paths of the class's server in both registry views: 64-bit
// Office registers its class in the 64-bit view only, a 32-bit one in the
// 32-bit view.
std::vector<std::wstring> server_images(const std::string &progid) {
  CLSID clsid;
  std::vector<std::wstring> images;
  if (FAILED(CLSIDFromProgID(widen(progid).c_str(), &clsid)))
    return images;
  wchar_t text[40];
  StringFromGUID2(clsid, text, 40);
  for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    std::wstring image = expanded(widen(server_image::program(narrow(local_server(text, view)))));
    if (!image.empty())
      images.push_back(image);
  }
  return images;
}

bool same_text(const std::wstring &a, const std::wstring &b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The full path of a process's program; empty where the process cannot be
// opened even to ask for that.
std::wstring image_of(DWORD id) {
  handles::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process)
    return {};
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size))
    return {};
  return std::wstring(path.data(), size);
}

// The processes whose program's file name is the name of one of the
// images, with their sessions and full image paths: the name, which needs no
// access to a process, narrows the processes to open.
std::vector<decisions::Process> processes_named_as(const std::vector<std::wstring> &images) {
  std::vector<decisions::Process> found;
  handles::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    bool named = false;
    for (const std::wstring &image : images)
      named = named || same_text(widen(server_image::file_name(narrow(image))), entry.szExeFile);
    DWORD session = 0;
    if (named && ProcessIdToSessionId(entry.th32ProcessID, &session))
      found.push_back({entry.th32ProcessID, session, image_of(entry.th32ProcessID)});
  }
  return found;
}

// A file's first bytes, as many as a PE image's bitness needs.
std::string head_of(const std::wstring &path) {
  handles::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return {};
  std::string head(decisions::pe_head_size, '\0');
  DWORD read = 0;
  if (!ReadFile(file.get(), &head[0], static_cast<DWORD>(head.size()), &read, nullptr))
    return {};
  head.resize(read);
  return head;
}

int image_bits(const std::wstring &path) { return path.empty() ? 0 : decisions::pe_bits(head_of(path)); }

// The long form of a path, where the file exists.
std::wstring long_form(const std::wstring &path) {
  DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (size == 0)
    return path;
  std::vector<wchar_t> out(size);
  DWORD len = GetLongPathNameW(path.c_str(), out.data(), size);
  return len == 0 || len >= size ? path : std::wstring(out.data(), len);
}

// What the system knows of a path's file: its volume and file id, where it
// can be opened (even without access to its contents). The path stays as
// given, made plain: only a comparison by text needs its long form.
decisions::FileFacts identity_of(const std::string &given) {
  decisions::FileFacts facts;
  facts.path = decisions::plain_path(widen(given));
  handles::FileHandle file(CreateFileW(facts.path.c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (file && GetFileInformationByHandle(file.get(), &info)) {
    facts.identified = true;
    facts.volume = info.dwVolumeSerialNumber;
    facts.id_high = info.nFileIndexHigh;
    facts.id_low = info.nFileIndexLow;
  }
  return facts;
}

// A scan compares one file with each listed add-in's: that file's facts are
// gathered once, for as long as it is the one compared with.
class ComparedFile {
public:
  const decisions::FileFacts &identity(const std::string &given) {
    if (!known_ || given != given_) {
      given_ = given;
      facts_ = identity_of(given);
      lengthened_ = false;
      known_ = true;
    }
    return facts_;
  }

  const std::wstring &long_path() {
    if (!lengthened_) {
      long_path_ = long_form(facts_.path);
      lengthened_ = true;
    }
    return long_path_;
  }

private:
  std::string given_;
  decisions::FileFacts facts_;
  std::wstring long_path_;
  bool known_ = false;
  bool lengthened_ = false;
};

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

// The process of an instance that this run started. Only its handle is
// shared with the watchdog's thread, and Windows lets either thread wait on
// it or end it.
class StartedProcess : public Process {
public:
  explicit StartedProcess(handles::Handle process) : process_(std::move(process)) {}

  bool wait(unsigned milliseconds) override { return wait_for(process_, milliseconds); }

  bool end() override {
    bool running = WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
    TerminateProcess(process_.get(), ended_status);
    // Waited for a little, so that the run can say that it was ended.
    WaitForSingleObject(process_.get(), end_milliseconds);
    return running;
  }

private:
  handles::Handle process_;
};

DWORD window_process_id(std::int64_t window) {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  DWORD pid = 0;
  if (window == 0 || GetWindowThreadProcessId(hwnd, &pid) == 0)
    return 0;
  return pid;
}

// GetFullPathNameW's full form of a name; empty where it makes none.
std::wstring resolved(const std::wstring &name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return {};
  std::vector<wchar_t> full(size);
  DWORD len = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (len == 0 || len >= size)
    return {};
  return std::wstring(full.data(), len);
}

} // namespace

std::string full_path(const std::string &name) { return decisions::full_path(name, resolved); }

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

bool same_file(const std::string &a, const std::string &b) {
  static ComparedFile compared;
  decisions::FileFacts other = identity_of(a);
  decisions::FileFacts file = compared.identity(b);
  if (!other.identified || !file.identified) {
    other.path = long_form(other.path);
    file.path = compared.long_path();
  }
  return decisions::same_file(other, file, same_text);
}

int file_bits(const std::string &path) { return image_bits(widen(path)); }

std::vector<std::uint32_t> server_processes(const std::string &progid) {
  std::vector<std::wstring> images = server_images(progid);
  DWORD session = 0;
  if (images.empty() || !ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return {};
  return decisions::users_servers(processes_named_as(images), images, session, GetCurrentProcessId(),
                                  same_text);
}

// Both views name one image where Office registers its class once; where
// they name two, the first that can be read decides.
int server_bits(const std::string &progid) {
  for (const std::wstring &image : server_images(progid))
    if (int bits = image_bits(image))
      return bits;
  return 0;
}

int window_bits(std::int64_t window) {
  DWORD pid = window_process_id(window);
  return pid == 0 ? 0 : image_bits(image_of(pid));
}

std::unique_ptr<Process> window_process(std::int64_t window) {
  DWORD pid = window_process_id(window);
  if (pid == 0)
    return nullptr;
  handles::Handle process(
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process)
    return nullptr;
  return std::make_unique<StartedProcess>(std::move(process));
}

} // namespace automation
