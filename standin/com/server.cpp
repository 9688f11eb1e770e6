// The stand-in's process state, how it closes after Quit or is stopped, and
// how it ends abruptly.
#include "server.h"

#include "excel_registry.h"
#include "excel_settings.h"
#include "handles.h"
#include "type_information.h"
#include "workbooks.h"
#include "wtf8.h"

#include <cstdio>

namespace standin {
namespace {

// How long an instance whose start failed lives on after CreateInstance has
// answered, which is ample for the answer to reach the client.
constexpr DWORD failed_start_milliseconds = 2000;

// Ends the process once its failed start has been answered, whatever its
// main thread is doing then: under Wine, the apartment's teardown after a
// failed activation now and then waits for ever.
DWORD WINAPI end_after_failed_start(void *) {
  Sleep(failed_start_milliseconds);
  end_process(Ending::failed_start);
}

constexpr DWORD teardown_milliseconds = 5000;

// Under Wine, an apartment's teardown (the class object's revocation, the
// running object table's, CoUninitialize) now and then waits for ever, with
// the process's RPC threads already gone, after a failed activation and now
// and then after a plain Quit too.
DWORD WINAPI end_after_teardown_bound(void *) {
  Sleep(teardown_milliseconds);
  end_process(Ending::teardown_hung);
}

// Written whole and then renamed, so that a reader never sees half a file.
void write_file(const std::wstring &path, const std::string &text) {
  std::wstring temp = path + L".tmp";
  if (FILE *f = _wfopen(temp.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

// Waits, without answering, until a test stops the stand-in.
void wait_for_the_stop() {
  while (!server.stop_requested())
    Sleep(100);
}

// A document of another program, as it answers a client that takes it for
// a workbook.
class OtherProgramsDocument : public IDispatch {
public:
  // How its calls answer: as a document with no members, busy with each
  // one, or hung: a call waits for the test's stop, as a hung program
  // leaves its clients waiting.
  enum class Answers { nothing, busy, hung };

  explicit OtherProgramsDocument(Answers answers) : answers_(answers) {}

  STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch *>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG left = InterlockedDecrement(&count_);
    if (left == 0)
      delete this;
    return static_cast<ULONG>(left);
  }
  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    *count = 0;
    return answer(S_OK);
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **info) override {
    *info = nullptr;
    return answer(E_NOTIMPL);
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT count, LCID, DISPID *ids) override {
    for (UINT i = 0; i < count; ++i)
      ids[i] = DISPID_UNKNOWN;
    return answer(DISP_E_UNKNOWNNAME);
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
    return answer(DISP_E_MEMBERNOTFOUND);
  }

private:
  virtual ~OtherProgramsDocument() = default;

  HRESULT answer(HRESULT as_a_document) const {
    switch (answers_) {
    case Answers::busy:
      return RPC_E_SERVERCALL_RETRYLATER;
    case Answers::hung:
      wait_for_the_stop();
      return RPC_E_DISCONNECTED;
    case Answers::nothing:
      break;
    }
    return as_a_document;
  }

  LONG count_ = 1;
  Answers answers_;
};

struct HungEntry {
  std::wstring name;
  HANDLE entered = nullptr; // set once the entry is in the table, or cannot be
  DWORD cookie = 0;
};

// The hung document's apartment, the process's multithreaded one, held by
// this thread until the stop: its calls come on threads of their own, so
// the Excel beside it goes on answering, as a hung program leaves Excel's
// documents alone.
DWORD WINAPI hold_hung_entry(void *given) {
  auto *entry = static_cast<HungEntry *>(given);
  const bool apartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  if (apartment) {
    Microsoft::WRL::ComPtr<IRunningObjectTable> table;
    Microsoft::WRL::ComPtr<IMoniker> moniker;
    Microsoft::WRL::ComPtr<IDispatch> document;
    document.Attach(new OtherProgramsDocument(OtherProgramsDocument::Answers::hung));
    if (SUCCEEDED(GetRunningObjectTable(0, &table)) &&
        SUCCEEDED(CreateFileMoniker(entry->name.c_str(), &moniker)))
      table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, document.Get(), moniker.Get(), &entry->cookie);
  }
  SetEvent(entry->entered); // `entry` is the caller's again from here
  if (!apartment)
    return 1;
  wait_for_the_stop();
  CoUninitialize();
  return 0;
}

// A client in an apartment of its own: it asks the table for the object
// of the entry named by the moniker and lets go of it.
DWORD WINAPI reach_and_let_go(void *moniker) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 1;
  {
    Microsoft::WRL::ComPtr<IRunningObjectTable> table;
    Microsoft::WRL::ComPtr<IUnknown> object;
    if (SUCCEEDED(GetRunningObjectTable(0, &table)))
      table->GetObject(static_cast<IMoniker *>(moniker), &object);
  }
  CoUninitialize();
  return 0;
}

} // namespace

Server server;

void Server::log_call(const wchar_t *face, const char *call, const std::string &member) const {
  if (!excel || !excel->count_calls())
    return;
  std::string line =
      text::to_wtf8(std::wstring(face)) + " " + call + (member.empty() ? "" : " " + member) + "\n";
  if (FILE *f = _wfopen(file(L"calls.log").c_str(), L"ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::wstring Server::own_file(const std::wstring &name) const {
  if (instance == 1)
    return file(name.c_str());
  size_t dot = name.rfind(L'.');
  std::wstring number = L"-" + std::to_wstring(instance);
  return file(
      (dot == std::wstring::npos ? name + number : name.substr(0, dot) + number + name.substr(dot)).c_str());
}

void Server::save_state() const { write_file(own_file(L"state.json"), excel->state()); }

void Server::complain(const std::string &why) const { write_file(file(L"complaint"), why + "\n"); }

void Server::read_settings() const {
  world::ExcelSettings settings;
  if (excel_registry::read(settings))
    world::apply_settings(*excel, settings, addins_folder);
  excel_registry::write_disabled_items(excel->version(), excel->disabled_items());
  excel_registry::write_values(excel->registry());
}

void Server::write_settings() const {
  excel_registry::write(world::settings_of(excel->addins(), addins_folder));
}

bool Server::stop_requested() const {
  return GetFileAttributesW(file(L"stop").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// FOLDER\close closes every instance, FOLDER\close-N the one numbered N.
bool Server::close_requested() const {
  std::wstring one = file(L"close") + L"-" + std::to_wstring(instance);
  return GetFileAttributesW(file(L"close").c_str()) != INVALID_FILE_ATTRIBUTES ||
         GetFileAttributesW(one.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Server::quit() {
  quitting = true;
  quit_at = GetTickCount();
  // Neither the running object table nor later creates hold it any more.
  leave_running_object_table();
  running_app.Reset();
  if (objects == 0)
    released();
}

HRESULT Server::enter_running_object_table() {
  registration_due = 0;
  return RegisterActiveObject(running_app.Get(), clsid_standin, ACTIVEOBJECT_WEAK, &rot_cookie);
}

void Server::enter_workbooks(const std::vector<std::string> &names) {
  Microsoft::WRL::ComPtr<IRunningObjectTable> table;
  if (FAILED(GetRunningObjectTable(0, &table)))
    return;
  for (const std::string &name : names) {
    Microsoft::WRL::ComPtr<IMoniker> moniker;
    std::wstring path = file(text::from_wtf8(name).c_str());
    if (FAILED(CreateFileMoniker(path.c_str(), &moniker)))
      continue;
    Microsoft::WRL::ComPtr<IDispatch> workbook = make<Workbook>();
    DWORD cookie = 0;
    if (SUCCEEDED(table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, workbook.Get(), moniker.Get(), &cookie)))
      workbooks.push_back({workbook, cookie});
  }
}

void Server::enter_other_programs(const std::vector<world::TableEntry> &entries) {
  Microsoft::WRL::ComPtr<IRunningObjectTable> table;
  if (FAILED(GetRunningObjectTable(0, &table)))
    return;
  for (const world::TableEntry &entry : entries) {
    if (entry.kind == world::TableEntry::Kind::frozen) {
      enter_hung(text::from_wtf8(entry.name));
      continue;
    }
    Microsoft::WRL::ComPtr<IMoniker> moniker;
    if (FAILED(CreateFileMoniker(file(text::from_wtf8(entry.name).c_str()).c_str(), &moniker)))
      continue;
    const bool stale = entry.kind == world::TableEntry::Kind::stale;
    Microsoft::WRL::ComPtr<IDispatch> document;
    document.Attach(new OtherProgramsDocument(entry.kind == world::TableEntry::Kind::busy
                                                  ? OtherProgramsDocument::Answers::busy
                                                  : OtherProgramsDocument::Answers::nothing));
    DWORD cookie = 0;
    if (SUCCEEDED(table->Register(stale ? 0 : ROTFLAGS_REGISTRATIONKEEPSALIVE, document.Get(), moniker.Get(),
                                  &cookie)))
      other_entries.push_back(cookie);
    // A weak entry goes stale once a client has reached its object and let
    // go of it, as one did that the program's last run left: a client of
    // another apartment does that here.
    if (stale) {
      handles::Handle client(CreateThread(nullptr, 0, reach_and_let_go, moniker.Get(), 0, nullptr));
      HANDLE waited = client.get();
      DWORD index = 0;
      // Its call into this apartment is answered meanwhile.
      if (client)
        CoWaitForMultipleHandles(0, 10000, 1, &waited, &index);
    }
  }
}

// Under its name as the world gives it, which a message that names the
// entry shows as it stands.
void Server::enter_hung(const std::wstring &name) {
  HungEntry entry{name};
  handles::Handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  entry.entered = entered.get();
  handles::Handle holder(entered ? CreateThread(nullptr, 0, hold_hung_entry, &entry, 0, nullptr) : nullptr);
  HANDLE waited = entered.get();
  DWORD index = 0;
  if (holder && SUCCEEDED(CoWaitForMultipleHandles(0, INFINITE, 1, &waited, &index)) && entry.cookie != 0)
    other_entries.push_back(entry.cookie);
}

void Server::leave_running_object_table() {
  if (rot_cookie != 0) {
    RevokeActiveObject(rot_cookie, nullptr);
    rot_cookie = 0;
  }
  Microsoft::WRL::ComPtr<IRunningObjectTable> table;
  if ((!workbooks.empty() || !other_entries.empty()) && SUCCEEDED(GetRunningObjectTable(0, &table))) {
    for (const Entered &entered : workbooks)
      table->Revoke(entered.cookie);
    for (DWORD cookie : other_entries)
      table->Revoke(cookie);
  }
  workbooks.clear();
  other_entries.clear();
}

void Server::enter_when_due() {
  if (registration_due != 0 && !quitting && static_cast<LONG>(GetTickCount() - registration_due) >= 0)
    enter_running_object_table();
}

void bound_teardown() {
  handles::Handle ending(CreateThread(nullptr, 0, end_after_teardown_bound, nullptr, 0, nullptr));
}

void Server::fail_start() {
  keeps_settings = false;
  quit();
  handles::Handle ending(CreateThread(nullptr, 0, end_after_failed_start, nullptr, 0, nullptr));
}

bool Server::closed() const {
  if (!quitting)
    return false;
  DWORD now = GetTickCount();
  if (!let_go)
    return now - quit_at >= static_cast<DWORD>(excel->abandoned_after() * 1000);
  double delay = keeps_settings ? excel->close_delay() * 1000 : 0;
  return now - released_at >= delay;
}

void Server::object_gone() {
  if (--objects == 0 && quitting)
    released();
}

void Server::released() {
  let_go = true;
  released_at = GetTickCount();
  PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0); // looked at without waiting for the timer
}

void end_process(Ending how) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(how));
  ExitProcess(static_cast<UINT>(how)); // not reached: TerminateProcess of itself does not return
}

void freeze() {
  while (!server.stop_requested())
    Sleep(100);
  end_process(Ending::stopped_frozen);
}

bool serve() {
  SetTimer(nullptr, 0, 100, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (server.closed())
      return true;
    if (message.message == WM_TIMER && server.stop_requested())
      return false;
    if (message.message == WM_TIMER)
      server.enter_when_due();
    // Its user closes Excel: no client called anything, so nothing is
    // journalled; it closes as after Quit, once its clients have let go.
    if (message.message == WM_TIMER && !server.quitting && server.close_requested()) {
      // Its own close file is read: gone, so that the next start of this
      // instance does not close at once.
      DeleteFileW((server.file(L"close") + L"-" + std::to_wstring(server.instance)).c_str());
      server.quit();
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return false;
}

} // namespace standin
