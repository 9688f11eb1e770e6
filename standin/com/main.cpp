// The stand-in Excel COM server, for the tests only: a local server under the
// ProgID "Excel.Application" that serves the world model as Excel's object
// model documents it (application.cpp, addins.cpp, workbooks.cpp), with
// run-time type information (type_information.cpp), the journal and the
// injected faults. This file is its start: the command line, the world as
// an instance reads it, its main window, its class factory and message
// filter, its registrations, and what it leaves as it stops (server.cpp
// holds its state and its message loop).
//
//   excel_standin.exe --register-typelib FILE   saves and registers its type library
//   excel_standin.exe --save-typelib FILE       saves it, for a test to register as Office does
//                                               (either with --dir: the library for that world)
//   ... --save-typelib FILE --image EXE          and copies this program to EXE with the library
//                                               inside, as EXCEL.EXE carries Excel's
//   excel_standin.exe --dir FOLDER -Embedding   started by COM for a client
//   excel_standin.exe --dir FOLDER --running    a running instance, in the ROT
//   ... --running --answer-creates              one that CreateObject reaches too
//                                               (for clients without GetObject)
//   ... --running --instance N                  a further Excel of the user, the world's
//                                               "others"[N-2]: it enters only its open
//                                               workbooks in the ROT (none if hidden)
//
// FOLDER holds world.json (absent: the built-in world), read as the instance
// starts, with the add-in files of its add-ins folder; the server appends to
// FOLDER\journal, keeps FOLDER\state.json up to date with the add-ins, and in
// --running mode creates FOLDER\ready once it can be attached to. As Excel
// does, an instance reads its add-ins' states from the user's registry when
// it starts and writes them there when it closes after Quit, or after its
// user closed it (FOLDER\close stands in for that) (excel_registry.h): one
// that is stopped (FOLDER\stop) or killed loses its changes.
#include "application.h"
#include "handles.h"
#include "library_image.h"
#include "server.h"
#include "static_object.h"
#include "type_information.h"
#include "world.h"
#include "wtf8.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// windows.h's name for GDI's GetObjectW would hide world::Op::GetObject.
#undef GetObject

namespace {

using standin::server;

// What a client's CreateObject meets when the start fails: COM carries no
// text of the server's back from it, only the code. The process then ends,
// as an Excel that failed to start does.
HRESULT failed_start(const world::Fault &fault) {
  // A code of the fault's own: the server started, and COM could not hand
  // its object over; the process runs on, as COM leaves it.
  if (fault.kind == world::Fault::Kind::error && fault.code != world::excel_error_code)
    return static_cast<HRESULT>(fault.code);
  server.fail_start();
  switch (fault.kind) {
  case world::Fault::Kind::error:
    return E_FAIL;
  case world::Fault::Kind::die:
    standin::end_process(standin::Ending::died);
  default:
    return S_OK; // and no object
  }
}

class Factory : public standin::StaticObject<IClassFactory> {
public:
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID iid, void **out) override {
    *out = nullptr;
    if (outer)
      return CLASS_E_NOAGGREGATION;
    if (server.running_app && server.answer_creates)
      return server.running_app->QueryInterface(iid, out);
    const world::Fault &fault = server.excel->start();
    if (fault.kind == world::Fault::Kind::freeze)
      standin::freeze();
    if (fault.kind != world::Fault::Kind::none)
      return failed_start(fault);
    server.save_state();
    return standin::make<standin::Application>()->QueryInterface(iid, out);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory factory;

// A busy Excel's message filter: COM turns incoming calls away before they
// reach an object, and the client's COM retries them as its filter says.
class BusyFilter : public standin::StaticObject<IMessageFilter> {
public:
  STDMETHODIMP_(DWORD) HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return server.excel->busy() ? SERVERCALL_RETRYLATER : SERVERCALL_ISHANDLED;
  }
  STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
  STDMETHODIMP_(DWORD) MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

BusyFilter busy_filter;

// --- start-up ---------------------------------------------------------------

// FOLDER\world.json, or the built-in world where there is none.
bool read_world(world::World &out, std::string &error) {
  std::filesystem::path file(server.file(L"world.json"));
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) {
    out = world::default_world();
    return true;
  }
  return world::world_from_file(file, out, error);
}

struct FindTraits {
  using Value = HANDLE;
  static Value empty() { return INVALID_HANDLE_VALUE; }
  static void close(Value value) { FindClose(value); }
};

// The names of the files in a folder; none when it does not exist.
std::vector<std::string> file_names(const std::wstring &folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  handles::Owned<FindTraits> find(FindFirstFileW((folder + L"\\*").c_str(), &entry));
  if (!find)
    return names;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(text::to_wtf8(entry.cFileName, wcslen(entry.cFileName)));
  } while (FindNextFileW(find.get(), &entry));
  return names;
}

// Excel lists the add-in files of its add-ins folder as it starts.
bool add_folder_addins(world::World &world, std::string &error) {
  std::wstring folder = text::from_wtf8(world.addins_folder);
  if (world.user_addins_folder) {
    wchar_t appdata[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
      error = "the user has no application data folder";
      return false;
    }
    folder = std::wstring(appdata) + L"\\Microsoft\\AddIns";
  }
  server.addins_folder = text::to_wtf8(folder);
  if (!folder.empty())
    world::add_folder_addins(world, server.addins_folder, file_names(folder), '\\');
  return true;
}

// Excel's main window, of class XLMAIN. The stand-in's has no parent but the
// message-only one, which needs no display under Wine; its process is what
// GetWindowThreadProcessId finds, as for Excel's.
class MainWindow {
public:
  MainWindow() {
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"XLMAIN";
    RegisterClassW(&type);
    window_ = CreateWindowExW(0, L"XLMAIN", L"Microsoft Excel", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              type.hInstance, nullptr);
  }
  ~MainWindow() {
    if (window_)
      DestroyWindow(window_);
  }
  MainWindow(const MainWindow &) = delete;
  MainWindow &operator=(const MainWindow &) = delete;
  HWND get() const { return window_; }

private:
  HWND window_ = nullptr;
};

void touch(const std::wstring &path) {
  if (FILE *f = _wfopen(path.c_str(), L"wb"))
    std::fclose(f);
}

} // namespace

// Every option, as the kit's README describes them.
const char usage[] =
    "usage: excel_standin --dir FOLDER -Embedding      started by COM for a client\n"
    "       excel_standin --dir FOLDER --running       the user's Excel, found by GetObject\n"
    "                     [--answer-creates]           that CreateObject reaches too\n"
    "                     [--instance N]               a further Excel of the user: the world's "
    "\"others\"[N-2]\n"
    "       excel_standin [--dir FOLDER] --register-typelib FILE | --save-typelib FILE [--image EXE]\n"
    "FOLDER holds world.json; FOLDER\\close (or close-N) closes the running ones as their user does.\n";

int wmain(int argc, wchar_t **argv) {
  bool embedding = false;
  bool help = false;
  const wchar_t *library_file = nullptr;
  const wchar_t *library_image = nullptr;
  bool register_library = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if ((arg == L"--register-typelib" || arg == L"--save-typelib") && i + 1 < argc) {
      register_library = arg == L"--register-typelib";
      library_file = argv[++i];
    } else if (arg == L"--image" && i + 1 < argc)
      library_image = argv[++i];
    else if (arg == L"--dir" && i + 1 < argc)
      server.dir = argv[++i];
    else if (arg == L"--running")
      server.running_mode = true;
    else if (arg == L"--answer-creates")
      server.answer_creates = true;
    else if (arg == L"--instance" && i + 1 < argc)
      server.instance = _wtoi(argv[++i]);
    else if (lstrcmpiW(arg.c_str(), L"-Embedding") == 0 || lstrcmpiW(arg.c_str(), L"/Embedding") == 0)
      embedding = true;
    else if (arg == L"--help" || arg == L"/?")
      help = true;
  }
  world::World world;
  std::string error;
  if (library_file) {
    if (!server.dir.empty() && !read_world(world, error)) {
      std::fprintf(stderr, "excel_standin: %s\n", error.c_str());
      return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HRESULT hr = standin::build_type_information(world.excel_sized_library, library_file, register_library);
    if (SUCCEEDED(hr) && library_image)
      hr = standin::save_library_image(library_file, library_image);
    if (FAILED(hr))
      std::fprintf(stderr, "excel_standin: cannot save the type library (0x%08lX)\n",
                   static_cast<unsigned long>(hr));
    CoUninitialize();
    return FAILED(hr) ? 3 : 0;
  }
  if (help || server.dir.empty() || embedding == server.running_mode) {
    std::fputs(usage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // A close file left from an earlier run (the README has its user create
  // one) asks an Excel that has gone: a new start does not take it as its.
  DeleteFileW(server.file(L"close").c_str());
  DeleteFileW((server.file(L"close") + L"-" + std::to_wstring(server.instance)).c_str());
  if (!read_world(world, error)) {
    std::fprintf(stderr, "excel_standin: %s\n", error.c_str());
    server.complain(error);
    return 2;
  }
  bool hidden = false;
  if (server.instance != 1) {
    size_t other = static_cast<size_t>(server.instance - 2);
    if (server.instance < 2 || !server.running_mode || other >= world.others.size()) {
      std::fputs("excel_standin: --instance N runs the world's \"others\"[N-2], with --running\n", stderr);
      return 2;
    }
    hidden = world.others[other].hidden;
    world = world::other_world(world, world.others[other]);
    // Reached through its workbooks, never by GetObject: no attachment of its own.
    server.attached = true;
  }
  if (!add_folder_addins(world, error)) {
    std::fprintf(stderr, "excel_standin: %s\n", error.c_str());
    return 2;
  }
  if (server.running_mode)
    world.running = true;
  auto attach = world.faults.find(world::Op::GetObject);
  bool attach_yields_nothing =
      attach != world.faults.end() && attach->second.kind == world::Fault::Kind::nothing;
  bool excel_sized = world.excel_sized_library;
  double late_registration = world.late_registration;
  hidden = hidden || attach_yields_nothing;
  std::vector<std::string> workbooks = world.workbooks;
  std::vector<world::TableEntry> first_entries, last_entries;
  for (const world::TableEntry &entry : world.table_entries)
    (entry.last ? last_entries : first_entries).push_back(entry);
  server.excel = std::make_unique<world::Excel>(
      std::move(world), world::Journal(text::to_wtf8(server.file(L"journal"))).of_instance(server.instance));
  server.excel->runs_as(GetCurrentProcessId());
  server.read_settings();
  server.held_files.follow(*server.excel);
  // Excel has no console: the events of its client's console (Ctrl+C) are
  // not for it, though under Wine it inherits the client's.
  FreeConsole();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  MainWindow window;
  server.window = window.get();
  HRESULT hr = standin::build_type_information(excel_sized);
  if (FAILED(hr))
    std::fprintf(stderr, "excel_standin: no type information (0x%08lX)\n", static_cast<unsigned long>(hr));
  server.save_state();
  if (server.excel->busy_by_filter())
    CoRegisterMessageFilter(&busy_filter, nullptr);
  DWORD class_cookie = 0;
  if (server.running_mode) {
    // Its clients' connections are its own to count.
    server.running_app = standin::make<standin::Application>();
    // An instance that GetObject cannot see, as when it runs for another
    // user; one that registers late is a process without a registration
    // until then, as Excel is while it starts up.
    hr = S_OK;
    // Office enters one Application per class: the first instance's.
    bool first = server.instance == 1;
    if (first && late_registration > 0 && !attach_yields_nothing)
      server.registration_due = (GetTickCount() + static_cast<DWORD>(late_registration * 1000)) | 1;
    else if (first && !attach_yields_nothing)
      hr = server.enter_running_object_table();
    server.enter_other_programs(first_entries);
    if (SUCCEEDED(hr) && !hidden)
      server.enter_workbooks(workbooks);
    server.enter_other_programs(last_entries);
    if (SUCCEEDED(hr) && server.answer_creates)
      hr = CoRegisterClassObject(standin::clsid_standin, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 &class_cookie);
    if (SUCCEEDED(hr))
      touch(server.own_file(L"ready"));
  } else {
    hr = CoRegisterClassObject(standin::clsid_standin, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE,
                               &class_cookie);
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "excel_standin: cannot register (0x%08lX)\n", static_cast<unsigned long>(hr));
    return 3;
  }
  bool closed = standin::serve();
  // What a closing Excel leaves is written first; COM's teardown, which
  // Wine may hang, comes after it and is bounded.
  if (closed && server.keeps_settings)
    server.write_settings();
  server.excel->ended();
  server.save_state();
  standin::bound_teardown();
  if (class_cookie)
    CoRevokeClassObject(class_cookie);
  server.leave_running_object_table();
  server.running_app.Reset();
  CoUninitialize();
  return 0;
}
