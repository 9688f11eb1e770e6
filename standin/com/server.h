// The stand-in's process: its folder and world, the objects it has handed
// out, its life from start to close after Quit, the message loop, and the
// one way it ends abruptly (a death or a stop while frozen).
#ifndef STANDIN_COM_SERVER_H
#define STANDIN_COM_SERVER_H

#include "held_files.h"
#include "world.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <vector>

namespace standin {

struct Server {
  std::wstring dir;
  std::unique_ptr<world::Excel> excel;
  std::string addins_folder; // Excel's own add-ins folder, where it has one
  HeldFiles held_files;      // the switched-on add-ins' files, where the world holds them
  HWND window = nullptr;     // its main window, as Application.Hwnd names it
  bool running_mode = false;
  bool answer_creates = false;
  // The running instance's own Application: the running object table holds
  // it weakly, as Office registers, and CreateObject may reach it too.
  Microsoft::WRL::ComPtr<IDispatch> running_app;
  bool attached = false;
  world::Fault attach_fault; // what the running instance answers its client with
  bool quitting = false;
  bool keeps_settings = true; // false for a start that failed
  DWORD quit_at = 0;
  bool let_go = false;   // its clients have let go of every object since Quit
  DWORD released_at = 0; // when they did
  LONG objects = 0;
  DWORD rot_cookie = 0;
  // A running instance that registers late enters the running object table
  // at this tick count; 0 once it has, or where it never will.
  DWORD registration_due = 0;
  // Which of the user's Excels this is: 1 for the world's own, 2... for its
  // "others", which share its folder, journal and registry.
  int instance = 1;
  // The workbooks that it entered in the running object table under their
  // names, as Excel enters the workbooks it has open.
  struct Entered {
    Microsoft::WRL::ComPtr<IDispatch> workbook;
    DWORD cookie;
  };
  std::vector<Entered> workbooks;
  // Other programs' entries that the world asks for, beside the workbooks.
  std::vector<DWORD> other_entries;

  std::wstring file(const wchar_t *name) const { return dir + L"\\" + name; }
  // A file of this instance's own: FOLDER\NAME for the first, FOLDER\NAME-N
  // for the others (ready, close, state.json as state-N.json).
  std::wstring own_file(const std::wstring &name) const;

  // The tests' view of the add-ins (FOLDER\state.json), kept up to date at
  // each change.
  void save_state() const;
  // Why it would not start, beside its world: started by COM, its
  // standard error may reach nobody.
  void complain(const std::string &why) const;
  // As Excel starts: its add-ins as it left them when it last closed.
  void read_settings() const;
  // As Excel closes: what it writes to the registry.
  void write_settings() const;
  // FOLDER\stop: a test ends it, which stands in for killing it;
  // FOLDER\close: its user closes it, as after Quit.
  bool stop_requested() const;
  bool close_requested() const;

  // After Quit, Excel goes on serving until its clients have let go of
  // every object, then closes (after the world's close delay).
  void quit();
  // Enters the running object table, as GetObject finds Excel; weakly, as
  // Office registers: the table does not keep it alive.
  HRESULT enter_running_object_table();
  void enter_when_due();
  // Enters each of its open workbooks under its name (FOLDER\NAME), with a
  // file moniker, as Excel enters a saved workbook, with
  // ROTFLAGS_REGISTRATIONKEEPSALIVE as Excel does, so that the table keeps
  // it alive; and takes them out.
  void enter_workbooks(const std::vector<std::string> &names);
  // Enters the world's entries of other programs (FOLDER\NAME) as those
  // programs would: a stale one weakly, with its object released at once.
  // A hung one, entered under its name as given, has its object in an
  // apartment of its own, whose calls wait for a test's stop.
  void enter_other_programs(const std::vector<world::TableEntry> &entries);
  void enter_hung(const std::wstring &name);
  void leave_running_object_table();
  // A start that failed: the process ends, saving nothing, once
  // CreateInstance has answered.
  void fail_start();
  bool closed() const;

  // Where the world asks for it, FOLDER\calls.log gets a line for each call
  // that reaches an object: "AddIn Invoke FullName", "AddIn Release" (its
  // last reference let go). What a client asks of the type information that
  // it got is answered by the system's type library, and not logged.
  void log_call(const wchar_t *face, const char *call, const std::string &member = {}) const;

  void object_created() { ++objects; }
  void object_gone();

private:
  void released();
};

extern Server server;

// How the process ends other than by closing: at once, leaving its
// registrations behind and saving nothing, as a crashed Excel does.
enum class Ending : UINT {
  died = 99,           // a fault injected as a death
  stopped_frozen = 98, // a test's stop reached a frozen instance
  failed_start = 97,   // a fault injected at the start, answered
  teardown_hung = 96,  // everything written, and COM's teardown still waited
};
[[noreturn]] void end_process(Ending how);

// Ends the process where COM's teardown after its close has not returned
// within a few seconds: what it leaves is written by then.
void bound_teardown();

// A frozen Excel: no answer and no message loop from here on; only a test's
// stop (FOLDER\stop) ends the process.
[[noreturn]] void freeze();

// Serves until it has closed after Quit, or until a test asks it to stop by
// creating FOLDER\stop: a killed server would leave its registrations
// behind in the running object table and the class table. Answers whether
// it closed, which a stop stands in for killing.
bool serve();

} // namespace standin

#endif
