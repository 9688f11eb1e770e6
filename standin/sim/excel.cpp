// The Linux stand-in Excel: the world model served as automation objects to
// the simulated backend, with Excel's members Application, AddIns, Item,
// Installed and Quit.
#include "luacom/sim/machine.h"
#include "world/world.h"

#include <cstdio>

namespace {

using automation::failure;
using automation::Member;
using automation::Result;
using automation::success;
using automation::Value;
namespace hresult = automation::hresult;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Member names are matched without regard to letter case, as IDispatch does.
bool same_name(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return i == a.size() && b[i] == '\0';
}

// What a fault injected at an operation looks like to an automation client.
Result faulted(const world::Fault &fault, std::uint32_t hr = hresult::exception) {
  if (fault.kind != world::Fault::Kind::error)
    return success();
  return failure(hr, fault.message, hr == hresult::exception ? world::excel_error_code : 0);
}

bool proceeds(const world::Fault &fault) { return fault.kind == world::Fault::Kind::none; }

using Excel = std::shared_ptr<world::Excel>;

// Answers for members by name; the type information can be switched off in
// the world, and then every member is unknown until it is tried.
class Base : public automation::Object {
public:
  explicit Base(Excel excel) : excel_(std::move(excel)) {}

  Member member(const std::string &name) override {
    if (!excel_->type_info())
      return Member::unknown;
    return describe(name);
  }

protected:
  virtual Member describe(const std::string &name) = 0;
  world::Excel &model() { return *excel_; }
  Excel excel_;
};

class AddIn : public Base {
public:
  AddIn(Excel excel, int index) : Base(std::move(excel)), index_(index) {}

  Member describe(const std::string &name) override {
    return same_name(name, "Installed") || same_name(name, "Title") || same_name(name, "Name")
               ? Member::property
               : Member::unknown;
  }

  Result get(const std::string &name) override {
    if (same_name(name, "Installed")) {
      const world::Fault &fault = model().get("Installed");
      return proceeds(fault) ? success(model().addin(index_).installed) : faulted(fault);
    }
    if (same_name(name, "Title") || same_name(name, "Name")) {
      model().get(same_name(name, "Title") ? "Title" : "Name");
      return success(model().addin(index_).title);
    }
    return failure(hresult::unknown_name);
  }

  Result put(const std::string &name, const Value &value) override {
    if (!same_name(name, "Installed"))
      return failure(describe(name) == Member::unknown ? hresult::unknown_name
                                                       : hresult::member_not_found);
    const bool *installed = std::get_if<bool>(&value);
    if (installed == nullptr)
      return failure(hresult::type_mismatch);
    const world::Fault &fault = model().put_installed(index_, *installed);
    return proceeds(fault) ? success() : faulted(fault);
  }

  Result call(const std::string &, const std::vector<Value> &) override {
    return failure(hresult::member_not_found);
  }

private:
  int index_;
};

class AddIns : public Base {
public:
  using Base::Base;

  Member describe(const std::string &name) override {
    if (same_name(name, "Item"))
      return Member::callable;
    return same_name(name, "Count") ? Member::property : Member::unknown;
  }

  Result get(const std::string &name) override {
    if (same_name(name, "Count"))
      return success(static_cast<std::int32_t>(count()));
    return failure(same_name(name, "Item") ? hresult::bad_param_count : hresult::unknown_name);
  }

  Result put(const std::string &, const Value &) override {
    return failure(hresult::member_not_found);
  }

  Result call(const std::string &name, const std::vector<Value> &args) override {
    if (!name.empty() && !same_name(name, "Item"))
      return failure(hresult::member_not_found);
    if (args.size() != 1)
      return failure(hresult::bad_param_count);
    int index = -1;
    if (const std::string *title = std::get_if<std::string>(&args[0])) {
      const world::Fault &fault = model().lookup(*title);
      if (!proceeds(fault))
        return faulted(fault);
      index = model().find(*title);
    } else if (const std::int32_t *position = std::get_if<std::int32_t>(&args[0])) {
      const world::Fault &fault = model().lookup(std::to_string(*position));
      if (!proceeds(fault))
        return faulted(fault);
      index = model().find(*position);
    } else {
      return failure(hresult::type_mismatch);
    }
    if (index < 0)
      return failure(hresult::exception, "Subscript out of range", hresult::bad_index);
    return success(std::make_shared<AddIn>(excel_, index));
  }

private:
  int count() {
    int n = 0;
    while (model().find(n + 1) >= 0)
      ++n;
    return n;
  }
};

class Application : public Base, public std::enable_shared_from_this<Application> {
public:
  using Base::Base;

  Member describe(const std::string &name) override {
    if (same_name(name, "Application") || same_name(name, "AddIns"))
      return Member::property;
    return same_name(name, "Quit") ? Member::callable : Member::unknown;
  }

  Result get(const std::string &name) override {
    if (same_name(name, "Application")) {
      const world::Fault &fault = model().get("Application");
      return proceeds(fault) ? success(shared_from_this()) : faulted(fault);
    }
    if (same_name(name, "AddIns")) {
      const world::Fault &fault = model().get("AddIns");
      return proceeds(fault) ? success(std::make_shared<AddIns>(excel_)) : faulted(fault);
    }
    if (!same_name(name, "Quit"))
      return failure(hresult::unknown_name);
    model().refused_get("Quit");
    return failure(hresult::member_not_found);
  }

  Result put(const std::string &, const Value &) override {
    return failure(hresult::member_not_found);
  }

  Result call(const std::string &name, const std::vector<Value> &args) override {
    if (!same_name(name, "Quit"))
      return failure(hresult::member_not_found);
    if (!args.empty())
      return failure(hresult::bad_param_count);
    const world::Fault &fault = model().quit();
    return proceeds(fault) ? success() : faulted(fault);
  }
};

class SimulatedMachine : public sim::Machine {
public:
  Result get_active(const std::string &progid) override {
    if (!ready())
      return failure(hresult::fail, "stand-in Excel: " + error_);
    if (!excel_->registered(progid) || !excel_->running())
      return success();
    const world::Fault &fault = excel_->attach();
    return proceeds(fault) ? success(application()) : faulted(fault, hresult::fail);
  }

  Result create(const std::string &progid) override {
    if (!ready())
      return failure(hresult::fail, "stand-in Excel: " + error_);
    if (!excel_->registered(progid))
      return failure(hresult::class_not_registered);
    const world::Fault &fault = excel_->start();
    return proceeds(fault) ? success(application()) : faulted(fault, hresult::fail);
  }

private:
  // The world is read at the first connection, so that a malformed one is
  // reported to the script as an error rather than at library load.
  bool ready() {
    if (excel_ || !error_.empty())
      return excel_ != nullptr;
    world::World world;
    if (!world::world_from_environment(world, error_))
      return false;
    excel_ = std::make_shared<world::Excel>(std::move(world), world::Journal::from_environment());
    return true;
  }

  automation::ObjectPtr application() { return std::make_shared<Application>(excel_); }

  Excel excel_;
  std::string error_;
};

} // namespace

sim::Machine &sim::machine() {
  static SimulatedMachine machine;
  return machine;
}
