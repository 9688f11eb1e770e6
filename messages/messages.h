// Every text that the tool's C++ side writes (the host, the binding, its
// platforms), in one table: the administrator's guide is checked against
// it, and the script keeps its own texts in a table of the same kind. A `%s`
// is where a run fills something in (fill); nothing else in a text is
// special, and what is filled in is never read as a format.
#ifndef MESSAGES_MESSAGES_H
#define MESSAGES_MESSAGES_H

#include <cstdint>
#include <initializer_list>
#include <string>

namespace messages {

// The host.
inline constexpr char usage[] = "You must supply 2 args (addin, install|uninstall)";
inline constexpr char no_state[] = "cannot create the Lua state: not enough memory";
inline constexpr char error_object[] = "(error object is a %s value)";
inline constexpr char no_turn[] = "cannot wait for other runs of addin_load (error %s)";
inline constexpr char turn_timeout[] = "another run of addin_load did not end within %s minutes";

// The binding: a call that failed (what, why, the HRESULT), and why.
inline constexpr char call_failed[] = "%s failed: %s (%s)";
inline constexpr char stayed_busy[] = "%s stayed busy for %s seconds";
inline constexpr char interrupted[] = "the run was interrupted %s";
inline constexpr char by_ctrl_c[] = "by Ctrl+C";
inline constexpr char by_ctrl_break[] = "by Ctrl+Break";
inline constexpr char console_closed[] = "as its console was closed";
inline constexpr char logged_off[] = "as the user logged off";
inline constexpr char shut_down[] = "as the system shut down";
// How a console event (Windows' numbers: CTRL_C_EVENT 0, CTRL_BREAK_EVENT 1,
// CTRL_CLOSE_EVENT 2, CTRL_LOGOFF_EVENT 5, CTRL_SHUTDOWN_EVENT 6)
// interrupted the run.
inline const char *interruption(int event) {
  switch (event) {
  case 0:
    return by_ctrl_c;
  case 1:
    return by_ctrl_break;
  case 2:
    return console_closed;
  case 5:
    return logged_off;
  default:
    return shut_down;
  }
}
inline constexpr char in_process_only[] =
    "the class has only an in-process server, which cannot run as a separate process";
inline constexpr char no_wording[] = "Error %s";
// A call that got no answer, and what became of an instance the run started.
inline constexpr char no_answer[] = "%s failed: %s did not answer for %s seconds";
inline constexpr char started_ended[] =
    "; the %s that this run started was ended: the change may not be saved";
inline constexpr char started_left[] = "; the %s that this run started may still be running";
// ... ended before the run had asked it for any change.
inline constexpr char started_ended_unchanged[] =
    "; the %s that this run started was ended: nothing was changed";
// A change across several servers, one of which did not answer its put:
// each named by its process, and what became of it.
inline constexpr char server_process[] = "%s (process %s)";
inline constexpr char unanswered_change[] =
    "%s did not answer within %s seconds and may still take the change";
inline constexpr char was_set_back[] = "; %s was set back";
inline constexpr char keeps_change[] = "; %s keeps the change";
// What the script did that the binding cannot carry out.
inline constexpr char cannot_pass[] = "cannot pass %s to %s";
inline constexpr char cannot_assign[] = "cannot assign %s to %s";
inline constexpr char a_value[] = "a %s value";
inline constexpr char released_object[] = "released automation object";
inline constexpr char released[] = "attempt to use a released automation object";
inline constexpr char no_memory[] = "not enough memory";
inline constexpr char binding_failure[] = "automation binding: %s";

// Windows' wording of the codes that automation clients meet most, for
// where the system has none (Wine, the simulation).
struct Wording {
  std::uint32_t code;
  const char *text;
};
inline constexpr Wording windows_wording[] = {
    {0x80004002, "No such interface supported"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x80080005, "Server execution failed"},
    {0x80020003, "Member not found."},
    {0x80020005, "Type mismatch."},
    {0x80020006, "Unknown name."},
    {0x80020009, "Exception occurred."},
    {0x8002000B, "Invalid index."},
    {0x8002000E, "Invalid number of parameters."},
    {0x8002000F, "Parameter not optional."},
    {0x80040152, "Could not find the key in the registry"},
    {0x80040154, "Class not registered"},
    {0x800401F3, "Invalid class string"},
    {0x80010001, "Call was rejected by callee."},
    {0x8001010A, "The message filter indicated that the application is busy."},
    {0x80010108, "The object invoked has disconnected from its clients."},
    {0x800706BA, "The RPC server is unavailable."},
    {0x800706BE, "The remote procedure call failed."},
};

// The message with each `%s` replaced by the next part, in order.
inline std::string fill(const char *message, std::initializer_list<std::string> parts) {
  std::string out;
  auto part = parts.begin();
  for (const char *c = message; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 's' && part != parts.end()) {
      out += *part++;
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

} // namespace messages

#endif
