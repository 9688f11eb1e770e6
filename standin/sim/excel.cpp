// The Linux stand-in Excel: the world model served as automation objects to
// the simulated platform, each object with the members that Excel's table
// (excel_members.h) gives it.
#include "excel_members.h"
#include "excel_settings.h"
#include "machine.h"
#include "world.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using automation::failure;
using automation::Member;
using automation::Result;
using automation::success;
using automation::Value;
namespace hresult = automation::hresult;

using world::ExcelObject;

namespace dispid = world::dispid;

// One Excel instance. Once its process has "died" every call fails as a
// call into a vanished COM server does.
// The handle of the first instance's main window, as Application.Hwnd gives
// it, and the id of its process; each further instance has its own.
constexpr std::int32_t main_window = 0x0002004C;
constexpr std::uint32_t process_id = 4242;
constexpr std::int32_t other_windows = 0x00030000;
constexpr std::uint32_t other_processes = 5000;

struct Instance {
  Instance(world::Excel model, int number) : model(std::move(model)), number(number) {}
  world::Excel model;
  int number; // 1 for the world's own, 2... for the others
  bool gone = false;
  world::Fault refusal; // an error injected at the attachment fails every call
  bool quit = false;
  bool reopened_seen = false; // the process of the Excel its user opened again is known
  bool hidden = false;
  bool opens_at_start = false; // its user opens it as the run starts one

  std::int32_t window() const { return number == 1 ? main_window : other_windows + number; }
  std::uint32_t process() const { return number == 1 ? process_id : other_processes + number; }
  bool started = false; // started for the run, rather than running before it
  bool tied = false;    // tied to the run's life: it ends with the tool's process
  // Where the tests read what became of an instance that the run started
  // (EXCEL_STANDIN_STARTED): "running", "tied" while it is tied to the
  // tool's process, with which it ends, "closing" once it has accepted Quit,
  // "gone". The simulation lives in the tool's process, so this is
  // what the run itself left of it as it ended.
  void record(const char *what) const;
};

void Instance::record(const char *what) const {
  if (!started)
    return;
  if (const char *file = std::getenv("EXCEL_STANDIN_STARTED")) {
    if (std::FILE *f = std::fopen(file, "w")) {
      std::fputs(what, f);
      std::fclose(f);
    }
  }
}

using InstancePtr = std::shared_ptr<Instance>;

// The instance's process: it lingers for its close delay after Quit, once
// its clients have let go, and is gone once it has died or been ended.
class Process : public automation::Process {
public:
  explicit Process(InstancePtr instance) : instance_(std::move(instance)) {}

  std::uint32_t id() const override { return instance_->process(); }

  bool wait(unsigned milliseconds) override {
    if (instance_->gone)
      return true;
    auto delay = static_cast<std::uint64_t>(instance_->model.close_delay() * 1000);
    if (instance_->quit && delay <= milliseconds) {
      sim::clock().advance(delay);
      gone();
      return true;
    }
    sim::clock().advance(milliseconds);
    return false;
  }

  bool end() override {
    bool running = !instance_->gone;
    gone();
    return running;
  }

  // A tied instance ends with the tool's process, however that ends: its
  // record says so, for a run that ends without a word (out of memory).
  bool tie() override {
    instance_->tied = true;
    if (!instance_->gone)
      instance_->record(instance_->quit ? "closing" : "tied");
    return true;
  }
  void untie() override {
    instance_->tied = false;
    if (!instance_->gone)
      instance_->record(instance_->quit ? "closing" : "running");
  }

private:
  void gone() {
    instance_->gone = true;
    instance_->record("gone");
  }

  InstancePtr instance_;
};

// Answers for members by name, from the object's interface in Excel's
// table; the type information can be switched off in the world, and then
// every member is unknown until it is tried. Each call passes the gate
// first: a gone server, then a busy one; then a name that the interface does
// not have is refused as COM refuses it, and the member of any other is
// served.
class Base : public automation::Object {
public:
  Base(InstancePtr instance, ExcelObject object)
      : instance_(std::move(instance)), face_(world::interface_of(object)) {}

  Member member(const std::string &name) override {
    if (!instance_->model.type_info())
      return Member::unknown;
    if (instance_->model.describe().kind == world::Fault::Kind::freeze)
      sim::freeze();
    return describe(name);
  }
  Result get(const std::string &name) override {
    Result refused;
    if (!gate(refused))
      return refused;
    const world::Member *member = face_.find(name);
    return member ? read(*member) : failure(hresult::unknown_name);
  }
  Result put(const std::string &name, const Value &value) override {
    Result refused;
    return gate(refused) ? write(name, value) : refused;
  }
  // A call without a name is one of the default member (DISPID 0).
  Result call(const std::string &name, const std::vector<Value> &args) override {
    Result refused;
    if (!gate(refused))
      return refused;
    const world::Member *member = name.empty() ? face_.find(dispid::item) : face_.find(name);
    return member ? invoke(*member, args) : failure(hresult::member_not_found);
  }

protected:
  Member describe(const std::string &name) const {
    const world::Member *member = face_.find(name);
    if (member == nullptr)
      return Member::unknown;
    return member->called() ? Member::callable : Member::property;
  }
  // A property read, or a method's read, which Excel refuses.
  virtual Result read(const world::Member &member) = 0;
  virtual Result write(const std::string &, const Value &) { return failure(hresult::member_not_found); }
  virtual Result invoke(const world::Member &, const std::vector<Value> &) {
    return failure(hresult::member_not_found);
  }

  const world::Member *member_named(const std::string &name) const { return face_.find(name); }

  // Excel refuses to read a method: it is only called.
  Result refused_read(const world::Member &method) {
    model().refused_get(method.name);
    return failure(hresult::member_not_found);
  }

  world::Excel &model() { return instance_->model; }

  // What a fault injected at an operation looks like to the client, or
  // nothing when there is none.
  bool faulted(const world::Fault &fault, Result &out) {
    switch (fault.kind) {
    case world::Fault::Kind::error:
      sim::clock().advance(static_cast<std::uint64_t>(fault.seconds * 1000));
      out = failure(hresult::exception, fault.message, static_cast<std::uint32_t>(fault.code));
      return true;
    case world::Fault::Kind::nothing:
      out = success();
      return true;
    case world::Fault::Kind::die:
      instance_->gone = true;
      instance_->record("gone");
      out = failure(hresult::call_failed);
      return true;
    case world::Fault::Kind::freeze:
      sim::freeze();
    case world::Fault::Kind::delay:
      sim::clock().advance(static_cast<std::uint64_t>(fault.seconds * 1000));
      return false;
    default:
      return false;
    }
  }

  InstancePtr instance_;

private:
  const world::Interface &face_;

  bool gate(Result &refused) {
    if (instance_->gone)
      refused = failure(hresult::server_unavailable);
    else if (instance_->model.busy())
      // Turned away by Excel's message filter, a call fails as rejected
      // once the client's COM has stopped retrying it, as on Windows.
      refused = failure(instance_->model.busy_by_filter() ? hresult::call_rejected : hresult::retry_later);
    else if (instance_->refusal.kind == world::Fault::Kind::error)
      refused = failure(hresult::exception, instance_->refusal.message,
                        static_cast<std::uint32_t>(instance_->refusal.code));
    else
      return true;
    return false;
  }
};

class AddIn : public Base {
public:
  AddIn(InstancePtr instance, int index) : Base(std::move(instance), ExcelObject::addin), index_(index) {}

protected:
  Result read(const world::Member &member) override {
    Result out;
    if (member.dispid == dispid::installed)
      return faulted(model().get(member.name), out) ? out : success(model().addin(index_).installed);
    // An Excel older than 2010 has no such member.
    if (member.dispid == dispid::is_open) {
      model().get(member.name);
      return model().answers_is_open() ? success(model().is_open(index_)) : failure(hresult::unknown_name);
    }
    const world::AddIn &addin = model().addin(index_);
    std::string text;
    switch (member.dispid) {
    case dispid::title:
      text = addin.title;
      break;
    case dispid::name:
      text = addin.name();
      break;
    case dispid::full_name:
      text = addin.listed_name();
      break;
    case dispid::path:
      text = addin.path();
      break;
    default:
      return failure(hresult::member_not_found);
    }
    model().get(member.name);
    return success(text);
  }

  Result write(const std::string &name, const Value &value) override {
    const world::Member *member = member_named(name);
    if (member == nullptr || member->kind != world::MemberKind::get_put)
      return failure(member ? hresult::member_not_found : hresult::unknown_name);
    const bool *installed = std::get_if<bool>(&value);
    if (installed == nullptr)
      return failure(hresult::type_mismatch);
    Result out;
    const world::Fault &fault = model().put_installed(index_, *installed);
    // Kept up to date, for a run that the watchdog ends meanwhile.
    sim::write_lists();
    return faulted(fault, out) ? out : success();
  }

private:
  int index_;
};

class AddIns : public Base {
public:
  explicit AddIns(InstancePtr instance) : Base(std::move(instance), ExcelObject::addins) {}

protected:
  Result read(const world::Member &member) override {
    switch (member.dispid) {
    case dispid::count:
      model().get(member.name);
      return success(static_cast<std::int32_t>(model().addins().size()));
    case dispid::add:
      return refused_read(member);
    case dispid::item:
      return failure(hresult::bad_param_count);
    default:
      return failure(hresult::member_not_found);
    }
  }

  Result invoke(const world::Member &member, const std::vector<Value> &args) override {
    switch (member.dispid) {
    case dispid::add:
      return add(args);
    case dispid::item:
      return item(args);
    default:
      return failure(hresult::member_not_found);
    }
  }

private:
  // Item: by title or by 1-based position; a missing one is an invalid
  // index, as Excel answers it.
  Result item(const std::vector<Value> &args) {
    if (args.size() != 1)
      return failure(hresult::bad_param_count);
    Result out;
    int index = -1;
    if (const std::string *title = std::get_if<std::string>(&args[0])) {
      if (faulted(model().lookup(*title), out))
        return out;
      index = model().find(*title);
    } else if (const std::int32_t *position = std::get_if<std::int32_t>(&args[0])) {
      if (faulted(model().lookup(std::to_string(*position)), out))
        return out;
      index = model().find(*position);
    } else {
      return failure(hresult::type_mismatch);
    }
    if (index < 0)
      return failure(hresult::exception, "", hresult::bad_index);
    return success(std::make_shared<AddIn>(instance_, index));
  }

  // Add(Filename, [CopyFile]): lists the file, or answers the add-in that
  // is listed under that full name.
  Result add(const std::vector<Value> &args) {
    if (args.empty() || args.size() > 2)
      return failure(args.empty() ? hresult::param_not_optional : hresult::bad_param_count);
    const std::string *file = std::get_if<std::string>(&args[0]);
    if (file == nullptr)
      return failure(hresult::type_mismatch);
    Result out;
    if (faulted(model().add(*file), out))
      return out;
    std::error_code failed;
    std::string refusal;
    int index = model().list_file(*file, std::filesystem::is_regular_file(*file, failed), refusal);
    if (index < 0)
      return failure(hresult::exception, refusal, world::excel_error_code);
    return success(std::make_shared<AddIn>(instance_, index));
  }
};

class Workbook : public Base {
public:
  explicit Workbook(InstancePtr instance) : Base(std::move(instance), ExcelObject::workbook) {}

protected:
  // Its Application is its own instance's.
  Result read(const world::Member &member) override;
  // Close([SaveChanges]): a new workbook saved would ask for a file name.
  Result invoke(const world::Member &member, const std::vector<Value> &args) override {
    if (member.dispid != dispid::close)
      return failure(hresult::member_not_found);
    if (args.size() > 1)
      return failure(hresult::bad_param_count);
    const bool *save = args.empty() ? nullptr : std::get_if<bool>(&args[0]);
    if (!args.empty() && save == nullptr)
      return failure(hresult::type_mismatch);
    model().close_workbook(save != nullptr && *save);
    return success();
  }
};

class Workbooks : public Base {
public:
  explicit Workbooks(InstancePtr instance) : Base(std::move(instance), ExcelObject::workbooks) {}

protected:
  Result read(const world::Member &member) override {
    switch (member.dispid) {
    case dispid::count:
      model().get(member.name);
      return success(static_cast<std::int32_t>(model().open_workbooks()));
    case dispid::add:
      return refused_read(member);
    default:
      // Item among them: read without its index, it is no property here.
      return failure(hresult::unknown_name);
    }
  }
  Result invoke(const world::Member &member, const std::vector<Value> &args) override {
    if (member.dispid == dispid::item || member.dispid == dispid::workbooks_item)
      return item(args);
    if (member.dispid != dispid::add)
      return failure(hresult::member_not_found);
    if (args.size() > 1)
      return failure(hresult::bad_param_count);
    Result out;
    if (faulted(model().add_workbook(), out))
      return out;
    return success(std::make_shared<Workbook>(instance_));
  }

private:
  // Item(Index): an open workbook by its 1-based position.
  Result item(const std::vector<Value> &args) {
    if (args.size() != 1)
      return failure(hresult::bad_param_count);
    const std::int32_t *position = std::get_if<std::int32_t>(&args[0]);
    if (position == nullptr)
      return failure(hresult::type_mismatch);
    if (*position < 1 || *position > model().open_workbooks())
      return failure(hresult::exception, "", hresult::bad_index);
    return success(std::make_shared<Workbook>(instance_));
  }
};

class Application : public Base, public std::enable_shared_from_this<Application> {
public:
  explicit Application(InstancePtr instance) : Base(std::move(instance), ExcelObject::application) {}
  // The last release of a remote object is a call into its server.
  ~Application() override {
    if (model().release().kind == world::Fault::Kind::freeze)
      sim::freeze();
  }

protected:
  Result read(const world::Member &member) override {
    if (member.dispid == dispid::quit)
      return refused_read(member);
    if (member.dispid == dispid::workbooks) {
      model().get(member.name);
      return success(std::make_shared<Workbooks>(instance_));
    }
    Result out;
    if (faulted(model().get(member.name), out))
      return out;
    switch (member.dispid) {
    case dispid::application:
      return success(shared_from_this());
    case dispid::addins:
      return success(std::make_shared<AddIns>(instance_));
    case dispid::hwnd:
      return success(instance_->window());
    case dispid::version:
      return success(model().version());
    default:
      return failure(hresult::member_not_found);
    }
  }

  Result invoke(const world::Member &member, const std::vector<Value> &args) override {
    if (member.dispid != dispid::quit)
      return failure(hresult::member_not_found);
    if (!args.empty())
      return failure(hresult::bad_param_count);
    Result out;
    if (faulted(model().quit(), out))
      return out;
    instance_->quit = true;
    instance_->record("closing");
    return success();
  }
};

Result Workbook::read(const world::Member &member) {
  if (member.dispid == dispid::close)
    return refused_read(member);
  if (member.dispid != dispid::application)
    return failure(hresult::member_not_found);
  Result out;
  if (faulted(model().get(member.name), out))
    return out;
  return success(std::make_shared<Application>(instance_));
}

// A document of another program in the running object table, as its
// program answers the calls of a client that takes it for a workbook.
class OtherProgramsDocument : public automation::Object {
public:
  explicit OtherProgramsDocument(world::TableEntry::Kind kind) : kind_(kind) {}
  Member member(const std::string &) override {
    answer();
    return Member::unknown;
  }
  Result get(const std::string &) override { return answer(); }
  Result put(const std::string &, const Value &) override { return answer(); }
  Result call(const std::string &, const std::vector<Value> &) override { return answer(); }

private:
  Result answer() {
    if (kind_ == world::TableEntry::Kind::frozen)
      sim::freeze();
    return failure(kind_ == world::TableEntry::Kind::busy ? hresult::retry_later : hresult::unknown_name);
  }
  world::TableEntry::Kind kind_;
};

class SimulatedMachine : public sim::Machine {
public:
  Result get_active(const std::string &progid) override {
    if (!ready())
      return failure(hresult::fail, "stand-in Excel: " + error_);
    if (!instance_->model.registered(progid) || !instance_->model.running() || instance_->gone)
      return success();
    // Registered late, it is a process that GetObject cannot find yet; so is
    // the instance its user opens again.
    if (sim::clock().now() < static_cast<std::uint64_t>(instance_->model.late_registration() * 1000) ||
        reopened())
      return success();
    const world::Fault &fault = instance_->model.attach();
    switch (fault.kind) {
    case world::Fault::Kind::nothing:
      return success();
    case world::Fault::Kind::die:
      instance_->gone = true;
      break;
    case world::Fault::Kind::freeze:
      sim::freeze();
    default:
      instance_->refusal = fault;
    }
    return success(std::make_shared<Application>(instance_));
  }

  // COM carries no text of the server's back from a failed start.
  Result create(const std::string &progid) override {
    if (!ready())
      return failure(hresult::fail, "stand-in Excel: " + error_);
    if (!instance_->model.registered(progid))
      return failure(hresult::class_not_registered);
    start_asked_ = true;
    const world::Fault &fault = instance_->model.start();
    switch (fault.kind) {
    case world::Fault::Kind::error:
      // A code of the fault's own is a failure after COM started the
      // server: its process runs on, as COM leaves it.
      if (fault.code != world::excel_error_code) {
        instance_->started = true;
        instance_->record("running");
        return failure(static_cast<std::uint32_t>(fault.code));
      }
      return failure(hresult::fail);
    case world::Fault::Kind::die:
      return failure(hresult::call_failed);
    case world::Fault::Kind::nothing:
      return success();
    case world::Fault::Kind::freeze:
      sim::freeze();
    default:
      instance_->started = true;
      instance_->record("running");
      return success(std::make_shared<Application>(instance_));
    }
  }

  std::string account_sid() override {
    // A user's, unless the world says otherwise; a world that cannot be
    // read is reported at the connection.
    const char *user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    return ready() && !instance_->model.account_sid().empty() ? instance_->model.account_sid() : user;
  }

  std::vector<sim::RunningProcess> server_processes(const std::string &progid) override {
    std::vector<sim::RunningProcess> running;
    if (!ready() || !instance_->model.registered(progid))
      return running;
    if ((instance_->model.running() || instance_->started) && !instance_->gone) {
      // The Excel that its user opened again is a process of its own, which
      // the journal records once it is seen.
      if (reopened() && !instance_->reopened_seen) {
        instance_->model.runs_as(process_id + 1);
        instance_->reopened_seen = true;
      }
      running.push_back(
          {reopened() ? process_id + 1 : process_id, instance_->model.world().image, instance_->started});
    }
    for (const InstancePtr &other : others_)
      if (present(*other))
        running.push_back({other->process(), other->model.world().image, false});
    return running;
  }

  std::string local_server(const std::string &) override {
    return ready() ? instance_->model.world().local_server : std::string();
  }

  // The workbooks that each instance has entered, each its own object; the
  // first instance's Application is the class's entry, which GetObject finds.
  // Other programs' entries come first, as those of programs that started
  // before Excel, but for the world's `last` ones.
  std::vector<automation::RunningEntry> running_entries(const std::string &progid) override {
    std::vector<automation::RunningEntry> objects;
    if (!ready() || !instance_->model.registered(progid))
      return objects;
    auto enter_others = [&](bool last) {
      if (!instance_->model.running())
        return;
      for (const world::TableEntry &entry : instance_->model.world().table_entries) {
        if (entry.last != last)
          continue;
        world::TableEntry::Kind kind = entry.kind;
        objects.push_back({entry.name, [kind] {
                             if (kind == world::TableEntry::Kind::stale)
                               return success();
                             return success(std::make_shared<OtherProgramsDocument>(kind));
                           }});
      }
    };
    enter_others(false);
    auto enter = [&](const InstancePtr &instance) {
      if (present(*instance) && !instance->hidden)
        for (const std::string &name : instance->model.world().workbooks)
          objects.push_back({name, [instance]() -> Result {
                               if (instance->gone)
                                 return failure(hresult::server_unavailable);
                               return success(std::make_shared<Workbook>(instance));
                             }});
    };
    if (instance_->model.running() && visible(*instance_))
      enter(instance_);
    for (const InstancePtr &other : others_)
      enter(other);
    enter_others(true);
    return objects;
  }

  std::unique_ptr<automation::Process> open_process(std::uint32_t id) override {
    if (instance_ && !instance_->gone && id == (reopened() ? process_id + 1 : process_id))
      return std::make_unique<Process>(instance_);
    for (const InstancePtr &other : others_)
      if (present(*other) && id == other->process())
        return std::make_unique<Process>(other);
    return nullptr;
  }

  std::uint32_t window_process_id(std::int64_t window) override {
    InstancePtr instance = by_window(window);
    return instance ? instance->process() : 0;
  }

  // Each instance's list as it would write it at its close.
  std::vector<std::vector<world::AddIn>> lists() override {
    std::vector<std::vector<world::AddIn>> all;
    if (!instance_)
      return all;
    all.push_back(instance_->model.addins());
    for (const InstancePtr &other : others_)
      all.push_back(other->model.addins());
    return all;
  }

  automation::ExcelRecord excel_record() override {
    automation::ExcelRecord record;
    if (!ready())
      return record;
    const world::World &world = instance_->model.world();
    record.version = world.version;
    world::ExcelSettings settings = world::settings_of(world.addins, world.addins_folder);
    for (size_t i = 0; i < settings.open.size(); ++i)
      record.options.emplace_back(world::open_value_name(i), settings.open[i]);
    record.manager = settings.manager;
    if (!world.addins_folder.empty())
      record.own_folders.push_back(world.addins_folder);
    return record;
  }

  std::map<std::string, std::string> zone_identifiers() override {
    return ready() ? instance_->model.zone_identifiers() : std::map<std::string, std::string>{};
  }

  std::map<std::string, int> location_zones() override {
    return ready() ? instance_->model.location_zones() : std::map<std::string, int>{};
  }

  const std::map<std::string, std::map<std::string, decisions::RegistryValue>> &registry() override {
    static const std::map<std::string, std::map<std::string, decisions::RegistryValue>> none;
    return ready() ? instance_->model.registry() : none;
  }

  std::map<std::string, std::vector<std::string>> disabled_items() override {
    std::map<std::string, std::vector<std::string>> items;
    if (!ready())
      return items;
    for (const std::string &file : instance_->model.disabled_items())
      items[instance_->model.version()].push_back(world::disabled_item_value(file));
    return items;
  }
  int bits() override { return ready() && instance_->model.unknown_bits() ? 0 : world::own_bits; }

private:
  // An Excel that its user opens as the run starts one is there only from
  // the start on.
  bool present(const Instance &instance) const {
    return !instance.gone && (!instance.opens_at_start || start_asked_);
  }

  InstancePtr by_window(std::int64_t window) const {
    if (instance_ && window == main_window)
      return instance_;
    for (const InstancePtr &other : others_)
      if (window == other->window())
        return other;
    return nullptr;
  }

  // Whether the first instance is in the running object table now.
  bool visible(const Instance &first) const {
    auto attach = first.model.world().faults.find(world::Op::GetObject);
    bool hidden =
        attach != first.model.world().faults.end() && attach->second.kind == world::Fault::Kind::nothing;
    return !hidden && !first.gone && !reopened() &&
           sim::clock().now() >= static_cast<std::uint64_t>(first.model.late_registration() * 1000);
  }

  bool reopened() const {
    double after = instance_->model.reopened_after();
    return after > 0 && sim::clock().now() >= static_cast<std::uint64_t>(after * 1000);
  }

  // The world is read at the first connection, so that a malformed one is
  // reported to the script as an error rather than at library load.
  bool ready() {
    if (instance_ || !error_.empty())
      return instance_ != nullptr;
    world::World world;
    if (!world::world_from_environment(world, error_) || !add_folder_addins(world))
      return false;
    auto simulated = [] { return std::chrono::milliseconds(sim::clock().now()); };
    world::Journal journal = world::Journal::from_environment();
    for (const world::OtherExcel &other : world.others) {
      auto instance = std::make_shared<Instance>(
          world::Excel(world::other_world(world, other),
                       journal.of_instance(static_cast<int>(others_.size()) + 2), simulated),
          static_cast<int>(others_.size()) + 2);
      instance->hidden = other.hidden;
      instance->opens_at_start = other.opens_at_start;
      others_.push_back(instance);
    }
    instance_ = std::make_shared<Instance>(world::Excel(std::move(world), journal, simulated), 1);
    if (instance_->model.running())
      instance_->model.runs_as(process_id);
    for (const InstancePtr &other : others_)
      other->model.runs_as(other->process());
    return true;
  }

  // Excel lists the add-in files of its add-ins folder as it starts.
  bool add_folder_addins(world::World &world) {
    if (world.user_addins_folder) {
      error_ = "a user's add-ins folder needs the COM stand-in; give \"addins_folder\"";
      return false;
    }
    for (const world::AddIn &addin : world.addins) {
      if (addin.short_name) {
        error_ = "Linux has no 8.3 names: \"short_name\" needs the COM stand-in";
        return false;
      }
    }
    if (world.addins_folder.empty())
      return true;
    // A folder that does not exist lists nothing.
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto &entry : std::filesystem::directory_iterator(world.addins_folder, failed))
      if (entry.is_regular_file(failed))
        names.push_back(entry.path().filename().string());
    world::add_folder_addins(world, world.addins_folder, std::move(names), '/');
    return true;
  }

  InstancePtr instance_;
  std::vector<InstancePtr> others_;
  std::string error_;
  bool start_asked_ = false;
};

} // namespace

sim::Machine &sim::machine() {
  static SimulatedMachine machine;
  return machine;
}

sim::Clock &sim::clock() {
  static Clock clock;
  return clock;
}

void sim::freeze() {
  clock().advance(std::uint64_t(1) << 62);
  for (;;)
    ::pause();
}
