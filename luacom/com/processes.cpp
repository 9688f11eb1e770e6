// Processes on Windows: the user's instances of a class's local server in
// this session, the process behind a window, and the process of an instance
// that this run started, which it ties to its own life, awaits and, hung,
// ends.
#include "automation.h"
#include "bounds.h"
#include "excel_process.h"
#include "files.h"
#include "handles.h"
#include "image_bits.h"
#include "job.h"
#include "registered_server.h"
#include "system_text.h"

#include <windows.h>

#include <objbase.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

namespace automation {
namespace {

using system_text::same_text;

// The exit status of a process this run ended.
constexpr UINT ended_status = 1;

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

// What the system knows of a program's file: its volume and file id where
// it can be opened, and its long path, by which it is compared where it
// cannot. An empty path stays empty.
decisions::FileFacts file_of(const std::wstring &path) {
  if (path.empty())
    return {};
  return files::identity(files::long_form(decisions::plain_path(path)));
}

// The session's processes as one snapshot has them: each one's id, its
// parent's and its program's file name, which need no access to a process.
struct Listed {
  DWORD id;
  DWORD parent;
  std::wstring file_name;
};

std::vector<Listed> snapshot_of_processes() {
  std::vector<Listed> listed;
  handles::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return listed;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry))
    listed.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  return listed;
}

// The processes whose program's file name is the name of one of the
// images, with their sessions and what is known of their programs' files:
// the name narrows the processes to open.
std::vector<decisions::Process> processes_named_as(const std::vector<Listed> &listed,
                                                   const std::vector<decisions::FileFacts> &images) {
  std::vector<decisions::Process> found;
  for (const Listed &entry : listed) {
    DWORD session = 0;
    if (decisions::could_run_one_of(entry.file_name, images, same_text) &&
        ProcessIdToSessionId(entry.id, &session))
      found.push_back({entry.id, session, file_of(image_of(entry.id))});
  }
  return found;
}

std::vector<decisions::FileFacts> registered_images(const std::string &progid) {
  std::vector<decisions::FileFacts> images;
  for (const std::wstring &image : registered_server::images(progid))
    images.push_back(file_of(image));
  return images;
}

std::vector<std::uint32_t> servers_among(const std::vector<Listed> &listed,
                                         const std::vector<decisions::FileFacts> &images) {
  DWORD session = 0;
  if (images.empty() || !ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return {};
  return decisions::users_servers(processes_named_as(listed, images), images, session, GetCurrentProcessId(),
                                  same_text);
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

// The process of an instance that this run started. Only its handle is
// shared with the watchdog's thread, and Windows lets either thread wait on
// it or end it.
class StartedProcess : public Process {
public:
  StartedProcess(handles::Handle process, DWORD id) : process_(std::move(process)), id_(id) {}

  std::uint32_t id() const override { return id_; }

  bool wait(unsigned milliseconds) override { return wait_for(process_, milliseconds); }

  bool end() override {
    bool running = WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
    TerminateProcess(process_.get(), ended_status);
    // Waited for a little, so that the run can say that it was ended.
    WaitForSingleObject(process_.get(), bounds::end_seconds * 1000);
    return running;
  }

  bool tie() override { return job_.hold(process_.get()); }
  void untie() override { job_.lift(); }

private:
  handles::Handle process_;
  DWORD id_;
  job::KillOnClose job_;
};

} // namespace

std::uint32_t window_process_id(std::int64_t window) {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  DWORD pid = 0;
  if (window == 0 || GetWindowThreadProcessId(hwnd, &pid) == 0)
    return 0;
  return pid;
}

std::unique_ptr<Process> open_process(std::uint32_t id) {
  handles::Handle process(OpenProcess(
      SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process)
    return nullptr;
  return std::make_unique<StartedProcess>(std::move(process), id);
}

std::vector<std::uint32_t> server_processes(const std::string &progid) {
  return servers_among(snapshot_of_processes(), registered_images(progid));
}

// The registration's names in their long forms, which need no file opened,
// narrow the snapshot; only where another process than the reached one is
// left are the files compared.
std::vector<std::uint32_t> reached_server_processes(const std::string &progid) {
  std::vector<Listed> listed = snapshot_of_processes();
  std::vector<decisions::FileFacts> names;
  for (const std::wstring &image : registered_server::images(progid))
    names.push_back({files::long_form(decisions::plain_path(image)), false, 0, 0, 0});
  DWORD own_session = 0;
  if (names.empty() || !ProcessIdToSessionId(GetCurrentProcessId(), &own_session))
    return {};
  std::vector<std::uint32_t> named;
  for (const Listed &entry : listed) {
    DWORD session = 0;
    if (entry.id != GetCurrentProcessId() && decisions::could_run_one_of(entry.file_name, names, same_text) &&
        ProcessIdToSessionId(entry.id, &session) && session == own_session)
      named.push_back(entry.id);
  }
  if (named.size() == 1)
    return named;
  return servers_among(listed, registered_images(progid));
}

std::vector<std::uint32_t> com_started_processes(const std::string &progid) {
  std::vector<Listed> listed = snapshot_of_processes();
  std::vector<std::uint32_t> started;
  for (std::uint32_t id : servers_among(listed, registered_images(progid))) {
    auto process = std::find_if(listed.begin(), listed.end(), [id](const Listed &l) { return l.id == id; });
    auto parent =
        std::find_if(listed.begin(), listed.end(), [&](const Listed &l) { return l.id == process->parent; });
    const std::wstring parent_name = parent == listed.end() ? std::wstring() : parent->file_name;
    if (decisions::started_by_com(process->parent, parent_name, GetCurrentProcessId(), same_text))
      started.push_back(id);
  }
  return started;
}

int window_bits(std::int64_t window) {
  DWORD pid = window_process_id(window);
  return pid == 0 ? 0 : image_bits::of(image_of(pid));
}

} // namespace automation
