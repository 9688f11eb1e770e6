// The Lua side of the automation binding: the global table `luacom` and the
// userdata that stand for automation objects. Platform work is left to the
// platform behind automation.h.
//
// A failure reaches the script as an error value, a table {what, code,
// text}: what failed (a member, "CreateObject(...)"), the HRESULT where
// there is one, and the reason in words; tostring gives the message that
// users see, "what failed: text (0x...)", so that a script tests the code
// and passes the value on, and the host prints it as it always has.
// Every entry point runs its work through `entry` (lua_entry.h). The
// functions of the run's surroundings are in surroundings_functions.cpp.
#include "luacom.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>
#include <variant>
#include <vector>

extern "C" {
#include <lauxlib.h>
}

#include "automation.h"
#include "bounds.h"
#include "busy.h"
#include "excel_gates.h"
#include "lua_entry.h"
#include "messages.h"
#include "started_excel.h"
#include "watchdog.h"

namespace binding {
namespace {

const char platform_key[] = "luacom.platform";

// What the platform's userdata owns: the instance that this run started,
// which the watchdog asks too.
struct Platform {
  StartedExcel started;
};

} // namespace

StartedExcel &started_excel(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, platform_key);
  auto *platform = static_cast<Platform *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return platform->started;
}

namespace {

using automation::ObjectPtr;
using automation::Result;
using automation::Value;

const char object_type[] = "luacom.object";
const char error_type[] = "luacom.error";

// The payload of an object userdata, the script's reference to an
// automation object, with what error messages need: `name` is how the
// script reached the object (the member it was read from, or the ProgID),
// `server` the application that serves it ("Excel").
struct ObjectRef {
  ObjectPtr object;
  std::string name;
  std::string server;
};

bool is_busy(const Result &result) {
  return result.hr == automation::hresult::retry_later || result.hr == automation::hresult::call_rejected;
}

// An interrupt fails the call that returns after it, in place of its
// result, and cuts a busy wait short; the calls after that go through, so
// that the script can close what it started. What the call gave back all
// the same rides on the failure (the error value's `result`): a workbook
// that Workbooks.Add opened is closed by it.
bool interrupted(Result &result) {
  std::string how = watchdog::take_interruption();
  if (how.empty())
    return false;
  Value came_back = std::move(result.value);
  result = automation::failure(automation::hresult::abort, messages::fill(messages::interrupted, {how}));
  result.value = std::move(came_back);
  return true;
}

// Whether an interrupt fails the call that returns after it, or leaves it
// to the next one.
enum class OnInterrupt { fail_this_call, leave_to_next_call };

// Each attempt is watched: one that gets no answer ends the run.
template <class Call>
Result patiently(const std::string &what, const std::string &server, Call call,
                 OnInterrupt on_interrupt = OnInterrupt::fail_this_call) {
  const bool interruptible = on_interrupt == OnInterrupt::fail_this_call;
  auto attempt = [&] {
    watchdog::Watch watch(what, server);
    return call();
  };
  const std::uint64_t start = automation::now_milliseconds();
  unsigned pause = busy::first_pause;
  Result result = attempt();
  while (!(interruptible && interrupted(result)) && is_busy(result) &&
         automation::now_milliseconds() - start < busy::bound_milliseconds) {
    automation::pause(pause);
    pause = busy::next_pause(pause);
    result = attempt();
  }
  return result;
}

std::string server_of(const std::string &progid) { return progid.substr(0, progid.find('.')); }

void set_field(lua_State *L, const char *key, const std::string &value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

// Pushes the error value {what, code, text}; `what` is left out where the
// failure is no member's, `code` where it has no HRESULT.
int push_error(lua_State *L, const std::string &what, const std::uint32_t *code, const std::string &text) {
  lua_createtable(L, 0, 3);
  if (!what.empty())
    set_field(L, "what", what);
  if (code != nullptr) {
    lua_pushnumber(L, static_cast<lua_Number>(*code));
    lua_setfield(L, -2, "code");
  }
  set_field(L, "text", text);
  luaL_getmetatable(L, error_type);
  lua_setmetatable(L, -2);
  return raised;
}

void push_value(lua_State *L, const Value &value, const std::string &name, const std::string &server);

int push_failure(lua_State *L, const std::string &what, const std::string &server, const Result &result) {
  std::string text = result.description;
  if (is_busy(result))
    text = messages::fill(messages::stayed_busy, {server, std::to_string(busy::bound_seconds)});
  if (text.empty())
    text = automation::system_message(result.code());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  const std::uint32_t code = result.code();
  push_error(L, what, &code, text);
  if (std::holds_alternative<ObjectPtr>(result.value)) {
    push_value(L, result.value, what, server);
    lua_setfield(L, -2, "result");
  }
  return raised;
}

// A failure of the script's own making, with no HRESULT: its text is the
// whole message.
int push_text(lua_State *L, const std::string &what, const std::string &message) {
  return push_error(L, what, nullptr, message);
}

// The message that users see, from the error value at `index`.
std::string message_of(lua_State *L, int index) {
  auto field = [&](const char *key) {
    lua_getfield(L, index, key);
    size_t len = 0;
    const char *value = lua_tolstring(L, -1, &len);
    std::string text = value ? std::string(value, len) : std::string();
    lua_pop(L, 1);
    return text;
  };
  lua_getfield(L, index, "code");
  const bool has_code = lua_type(L, -1) == LUA_TNUMBER;
  const auto code = static_cast<std::uint32_t>(lua_tonumber(L, -1));
  lua_pop(L, 1);
  if (!has_code)
    return field("text");
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return messages::fill(messages::call_failed, {field("what"), field("text"), hex});
}

// Raises for a value that is no object at all, which only happens before the
// work has made any C++ value.
ObjectRef &ref_at(lua_State *L, int index) {
  return *static_cast<ObjectRef *>(luaL_checkudata(L, index, object_type));
}

// The object at `index`, or null with the message pushed when its finaliser
// has already run (a script can call it by hand through debug.getmetatable).
const ObjectRef *live_ref(lua_State *L, int index) {
  const ObjectRef &ref = ref_at(L, index);
  if (ref.object)
    return &ref;
  push_text(L, {}, messages::released);
  return nullptr;
}

void push_object(lua_State *L, ObjectPtr object, const std::string &name, const std::string &server) {
  void *memory = lua_newuserdata(L, sizeof(ObjectRef));
  new (memory) ObjectRef{std::move(object), name, server};
  luaL_getmetatable(L, object_type);
  lua_setmetatable(L, -2);
}

void push_value(lua_State *L, const Value &value, const std::string &name, const std::string &server) {
  if (const bool *b = std::get_if<bool>(&value))
    lua_pushboolean(L, *b);
  else if (const std::int32_t *i = std::get_if<std::int32_t>(&value))
    lua_pushinteger(L, *i);
  else if (const double *d = std::get_if<double>(&value))
    lua_pushnumber(L, *d);
  else if (const std::string *s = std::get_if<std::string>(&value))
    lua_pushlstring(L, s->data(), s->size());
  else if (const ObjectPtr *o = std::get_if<ObjectPtr>(&value))
    push_object(L, *o, name, server);
  else
    lua_pushnil(L);
}

bool is_object(lua_State *L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
    return false;
  luaL_getmetatable(L, object_type);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

// Converts the Lua value at `index`; answers false for a value that has no
// automation form (a table, a function, a thread, foreign userdata).
bool to_value(lua_State *L, int index, Value &out) {
  switch (lua_type(L, index)) {
  case LUA_TNIL:
    out = std::monostate{};
    return true;
  case LUA_TBOOLEAN:
    out = lua_toboolean(L, index) != 0;
    return true;
  case LUA_TNUMBER: {
    double n = lua_tonumber(L, index);
    if (std::floor(n) == n && n >= -2147483648.0 && n <= 2147483647.0)
      out = static_cast<std::int32_t>(n);
    else
      out = n;
    return true;
  }
  case LUA_TSTRING: {
    size_t len = 0;
    const char *s = lua_tolstring(L, index, &len);
    out = std::string(s, len);
    return true;
  }
  default:
    if (!is_object(L, index) || !ref_at(L, index).object)
      return false;
    out = ref_at(L, index).object;
    return true;
  }
}

// How a value without automation form is named in a message.
std::string kind_name(lua_State *L, int index) {
  if (is_object(L, index))
    return messages::released_object;
  return messages::fill(messages::a_value, {luaL_typename(L, index)});
}

int collect_args(lua_State *L, int first, const std::string &what, std::vector<Value> &args) {
  for (int i = first; i <= lua_gettop(L); ++i) {
    Value value;
    if (!to_value(L, i, value))
      return push_text(L, what, messages::fill(messages::cannot_pass, {kind_name(L, i), what}));
    args.push_back(std::move(value));
  }
  return 0;
}

// An invalid index is how a collection says that it holds no such item: the
// script gets nil for it.
bool is_missing_item(const Result &result) {
  return result.hr == automation::hresult::bad_index ||
         (result.hr == automation::hresult::exception && result.scode == automation::hresult::bad_index);
}

int call_member(lua_State *L, const ObjectRef &ref, const std::string &member, int first,
                const std::string &what) {
  std::vector<Value> args;
  if (collect_args(L, first, what, args) == raised)
    return raised;
  Result result = patiently(what, ref.server, [&] { return ref.object->call(member, args); });
  if (is_missing_item(result)) {
    lua_pushnil(L);
    return 1;
  }
  if (result.failed())
    return push_failure(L, what, ref.server, result);
  push_value(L, result.value, what, ref.server);
  return 1;
}

// A method read from an object: upvalue 1 is the object, upvalue 2 the
// member's name. Called in method form, the receiver comes first and is
// dropped.
int call_method(lua_State *L) {
  const ObjectRef *ref = live_ref(L, lua_upvalueindex(1));
  if (ref == nullptr)
    return raised;
  std::string member = lua_tostring(L, lua_upvalueindex(2));
  int first = lua_gettop(L) >= 1 && lua_rawequal(L, 1, lua_upvalueindex(1)) ? 2 : 1;
  return call_member(L, *ref, member, first, member);
}

int method_call(lua_State *L) { return entry<call_method>(L); }

void push_method(lua_State *L, int object_index, const std::string &name) {
  lua_pushvalue(L, object_index);
  lua_pushlstring(L, name.data(), name.size());
  lua_pushcclosure(L, method_call, 2);
}

bool says_not_a_property(std::uint32_t hr) {
  return hr == automation::hresult::member_not_found || hr == automation::hresult::bad_param_count ||
         hr == automation::hresult::param_not_optional;
}

int index_object(lua_State *L) {
  const ObjectRef *live = live_ref(L, 1);
  if (live == nullptr)
    return raised;
  const ObjectRef &ref = *live;
  std::string name = luaL_checkstring(L, 2);
  automation::Member kind;
  {
    watchdog::Watch watch(name, ref.server);
    kind = ref.object->member(name);
  }
  if (kind == automation::Member::callable) {
    push_method(L, 1, name);
    return 1;
  }
  Result result = patiently(name, ref.server, [&] { return ref.object->get(name); });
  if (result.failed() && kind == automation::Member::unknown && says_not_a_property(result.hr)) {
    push_method(L, 1, name);
    return 1;
  }
  if (result.failed())
    return push_failure(L, name, ref.server, result);
  push_value(L, result.value, name, ref.server);
  return 1;
}

int newindex_object(lua_State *L) {
  const ObjectRef *live = live_ref(L, 1);
  if (live == nullptr)
    return raised;
  const ObjectRef &ref = *live;
  std::string name = luaL_checkstring(L, 2);
  Value value;
  if (!to_value(L, 3, value))
    return push_text(L, name, messages::fill(messages::cannot_assign, {kind_name(L, 3), name}));
  // A put is the change itself: one that has begun is waited for, and its
  // answer reported as it is, interrupt or not.
  Result result;
  if (!interrupted(result))
    result = patiently(
        name, ref.server, [&] { return ref.object->put(name, value); }, OnInterrupt::leave_to_next_call);
  if (result.failed())
    return push_failure(L, name, ref.server, result);
  return 0;
}

int call_object(lua_State *L) {
  const ObjectRef *ref = live_ref(L, 1);
  if (ref == nullptr)
    return raised;
  return call_member(L, *ref, "", 2, ref->name);
}

// Releases the object at most once, however often it is called: the ObjectRef
// is left empty, which owns no memory, so Lua may free its block as it is.
int release_object(lua_State *L) {
  ObjectRef released;
  std::swap(ref_at(L, 1), released);
  if (released.object) {
    // The last release of a remote object is a call into its server.
    watchdog::Watch watch(released.name, released.server);
    released.object.reset();
  }
  return 0;
}

int describe_object(lua_State *L) {
  const ObjectRef &ref = ref_at(L, 1);
  if (!ref.object)
    lua_pushliteral(L, "automation object (released)");
  else
    lua_pushfstring(L, "automation object (%s)", ref.name.c_str());
  return 1;
}

int l_index(lua_State *L) { return entry<index_object>(L); }
int l_newindex(lua_State *L) { return entry<newindex_object>(L); }
int l_call(lua_State *L) { return entry<call_object>(L); }
int l_gc(lua_State *L) { return entry<release_object>(L); }
int l_tostring(lua_State *L) { return entry<describe_object>(L); }

enum class Connect { attach, start };

// An interrupt before the call keeps it from starting anything; one during
// it waits for the next call, since the script must have the instance to
// close it.
int connect(lua_State *L, Connect how) {
  const bool start = how == Connect::start;
  std::string progid = luaL_checkstring(L, 1);
  std::string what = (start ? "CreateObject(" : "GetObject(") + progid + ")";
  std::string server = server_of(progid);
  StartedExcel &started = started_excel(L);
  Result result;
  if (!interrupted(result)) {
    if (start)
      started.starting(progid);
    result = patiently(
        what, server, [&] { return start ? automation::create(progid) : automation::get_active(progid); },
        OnInterrupt::leave_to_next_call);
  }
  if (start && (result.failed() || !std::holds_alternative<ObjectPtr>(result.value)))
    started.failed_to_start();
  else if (start)
    started.started(progid);
  if (result.failed())
    return push_failure(L, what, server, result);
  push_value(L, result.value, progid, server);
  return 1;
}

// The objects of the running object table, as a list; their failures are
// named as those of the class's server. Reading the table unmarshals each
// object, a call into its program that a hung one may never answer.
int running_objects(lua_State *L) {
  std::string progid = luaL_checkstring(L, 1);
  std::string server = server_of(progid);
  std::vector<ObjectPtr> objects;
  {
    watchdog::Watch watch("RunningObjects", server);
    objects = automation::running_objects(progid);
  }
  lua_createtable(L, static_cast<int>(objects.size()), 0);
  for (size_t i = 0; i < objects.size(); ++i) {
    push_object(L, std::move(objects[i]), progid, server);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int get_object(lua_State *L) { return connect(L, Connect::attach); }
int create_object(lua_State *L) { return connect(L, Connect::start); }
int l_get_object(lua_State *L) { return entry<get_object>(L); }
int l_create_object(lua_State *L) { return entry<create_object>(L); }
int l_running_objects(lua_State *L) { return entry<running_objects>(L); }

// Calls a method without arguments as the script's `object:Name()` would:
// its kind looked up first, and read first where it is not known. An
// interrupt is left to the next call.
Result call_by_name(const ObjectRef &ref, const std::string &name) {
  automation::Member kind;
  {
    watchdog::Watch watch(name, ref.server);
    kind = ref.object->member(name);
  }
  const auto leave = OnInterrupt::leave_to_next_call;
  if (kind != automation::Member::callable) {
    Result read = patiently(
        name, ref.server, [&] { return ref.object->get(name); }, leave);
    if (!(read.failed() && kind == automation::Member::unknown && says_not_a_property(read.hr)))
      return read;
  }
  return patiently(
      name, ref.server, [&] { return ref.object->call(name, {}); }, leave);
}

// QuitStarted(instance): quits the instance that this run started, if it
// started one, and answers how that went, as the owner of the started
// instance decides it: nothing where it closed by itself (or the run
// started none, or an attached instance is given: that one is left alone);
// "not_closed" where it did not close within the bound and was ended;
// "ended", "had_gone", "busy" or "unknown", with Quit's error value, where
// Quit failed (see StartedExcel::Closing). The instance given is released,
// and with it every object that the script no longer holds, since Excel
// closes only once its clients have let go. An interrupt meanwhile does not
// fail Quit: an Excel that is closing is never ended for it.
int quit_started(lua_State *L) {
  ObjectRef *ref = is_object(L, 1) ? &ref_at(L, 1) : nullptr;
  const std::string server = ref ? ref->server : std::string();
  auto quit = [&] {
    if (ref == nullptr || !ref->object)
      return automation::failure(automation::hresult::fail, messages::released);
    return call_by_name(*ref, "Quit");
  };
  auto let_go = [&] {
    if (ref != nullptr) {
      ObjectRef released;
      std::swap(*ref, released);
      if (released.object) {
        watchdog::Watch watch(released.name, released.server);
        released.object.reset();
      }
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
  };
  Result failure;
  const char *outcome = nullptr;
  switch (started_excel(L).quit(quit, let_go, failure)) {
  case StartedExcel::Closing::none:
  case StartedExcel::Closing::closed:
    return 0;
  case StartedExcel::Closing::not_closed:
    lua_pushliteral(L, "not_closed");
    return 1;
  case StartedExcel::Closing::ended:
    outcome = "ended";
    break;
  case StartedExcel::Closing::had_gone:
    outcome = "had_gone";
    break;
  case StartedExcel::Closing::busy:
    outcome = "busy";
    break;
  case StartedExcel::Closing::unknown:
    outcome = "unknown";
    break;
  }
  lua_pushstring(L, outcome);
  push_failure(L, "Quit", server, failure);
  return 2;
}

int l_quit_started(lua_State *L) { return entry<quit_started>(L); }

int describe_error(lua_State *L) {
  std::string message = message_of(L, 1);
  lua_pushlstring(L, message.data(), message.size());
  return 1;
}

int l_error_tostring(lua_State *L) { return entry<describe_error>(L); }

const luaL_Reg error_methods[] = {
    {"__tostring", l_error_tostring},
    {nullptr, nullptr},
};

const luaL_Reg object_methods[] = {
    {"__index", l_index}, {"__newindex", l_newindex}, {"__call", l_call},
    {"__gc", l_gc},       {"__tostring", l_tostring}, {nullptr, nullptr},
};

const luaL_Reg object_functions[] = {
    {"GetObject", l_get_object},
    {"CreateObject", l_create_object},
    {"RunningObjects", l_running_objects},
    {"QuitStarted", l_quit_started},
    {nullptr, nullptr},
};

// A started instance that is still there as the state closes is ended with
// it: it must not outlive the run.
int l_close_platform(lua_State *L) {
  Platform *platform = static_cast<Platform *>(lua_touserdata(L, 1));
  watchdog::stop();
  platform->~Platform();
  automation::close_platform();
  return 0;
}

// The host's writer, where it left one.
luacom_writer host_writer(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, LUACOM_WRITER);
  const void *given = lua_touserdata(L, -1);
  lua_pop(L, 1);
  return given ? *static_cast<const luacom_writer *>(given) : nullptr;
}

// The platform is owned by a userdata in the registry, made before any
// object: Lua 5.1 finalises the newest userdata first when the state
// closes, so this one goes last, after every object has been released.
void own_platform(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, platform_key);
  bool opened = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (opened)
    return;
  automation::open_platform();
  Platform *platform = new (lua_newuserdata(L, sizeof(Platform))) Platform;
  watchdog::start(host_writer(L), platform->started);
  lua_newtable(L);
  lua_pushcfunction(L, l_close_platform);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, platform_key);
}

int open_luacom(lua_State *L) {
  own_platform(L);
  luaL_newmetatable(L, object_type);
  luaL_register(L, nullptr, object_methods);
  // Scripts see a name, not the finaliser and the other metamethods.
  lua_pushstring(L, object_type);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  luaL_newmetatable(L, error_type);
  luaL_register(L, nullptr, error_methods);
  lua_pop(L, 1);
  luaL_register(L, "luacom", object_functions);
  luaL_register(L, nullptr, surroundings_functions);
  luaL_register(L, nullptr, gate_functions);
  // The bounds that the script waits by, or that its messages name: all of
  // them live in bounds.h. The script's message names the bound that
  // QuitStarted waits for a close.
  lua_pushnumber(L, bounds::close_seconds);
  lua_setfield(L, -2, "CloseSeconds");
  lua_pushnumber(L, bounds::reach_seconds);
  lua_setfield(L, -2, "ReachSeconds");
  lua_pushnumber(L, bounds::reach_pause_milliseconds / 1000.0);
  lua_setfield(L, -2, "ReachPause");
  lua_pushnumber(L, bounds::scan_seconds);
  lua_setfield(L, -2, "ScanSeconds");
  lua_pushnumber(L, bounds::walk_seconds);
  lua_setfield(L, -2, "WalkSeconds");
  // How many Excels one run changes together, which the run's bound counts.
  lua_pushinteger(L, bounds::most_excels);
  lua_setfield(L, -2, "MostExcels");
  // The zone from which Excel blocks a file's code, which the script
  // compares a file's ZoneId with.
  lua_pushinteger(L, decisions::internet_zone);
  lua_setfield(L, -2, "InternetZone");
  return 1;
}

} // namespace
} // namespace binding

LUACOM_API int luaopen_luacom(lua_State *L) { return binding::entry<binding::open_luacom>(L); }
