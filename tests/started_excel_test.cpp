// The owner of the started Excel over a machine of this test's own: which
// process it takes for the run's, when it ties and unties it, and what each
// way of quitting leaves, seen as quit() returns (not once the owner is
// gone, when it ends whatever is left anyway).
#include "started_excel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace hresult = automation::hresult;

// A process of the machine, as the owner leaves it.
struct Facts {
  bool running = true;
  bool closes_after_quit = true; // within the bound, once Quit was accepted
  bool tied = false;
  bool ever_tied = false;
  bool ended = false;
};

struct Machine {
  std::vector<std::uint32_t> before, after;  // the server's processes around the start
  std::vector<std::uint32_t> opened_by_user; // of those, the ones that COM did not start
  std::map<std::uint32_t, Facts> processes;
  std::map<std::int64_t, std::uint32_t> windows;
  bool starting = true; // server_processes() answers `before` until the start has returned
};

Machine machine;

class FakeProcess : public automation::Process {
public:
  explicit FakeProcess(std::uint32_t id) : id_(id) {}
  // Its owner holds the job that kills on close: a tied process ends as
  // the owner goes, as on Windows.
  ~FakeProcess() override {
    Facts &facts = machine.processes[id_];
    if (facts.tied && facts.running) {
      facts.running = false;
      facts.ended = true;
    }
    facts.tied = false;
  }
  std::uint32_t id() const override { return id_; }
  bool wait(unsigned) override {
    Facts &facts = machine.processes[id_];
    if (facts.running && facts.closes_after_quit)
      facts.running = false;
    return !facts.running;
  }
  bool end() override {
    Facts &facts = machine.processes[id_];
    const bool was = facts.running;
    facts.running = false;
    facts.ended = facts.ended || was;
    return was;
  }
  bool tie() override {
    Facts &facts = machine.processes[id_];
    facts.tied = facts.ever_tied = true;
    return true;
  }
  void untie() override { machine.processes[id_].tied = false; }

private:
  std::uint32_t id_;
};

} // namespace

namespace automation {

std::vector<std::uint32_t> server_processes(const std::string &) {
  return machine.starting ? machine.before : machine.after;
}

std::vector<std::uint32_t> com_started_processes(const std::string &progid) {
  std::vector<std::uint32_t> started;
  for (std::uint32_t id : server_processes(progid))
    if (std::find(machine.opened_by_user.begin(), machine.opened_by_user.end(), id) ==
        machine.opened_by_user.end())
      started.push_back(id);
  return started;
}

std::unique_ptr<Process> open_process(std::uint32_t id) {
  if (!machine.processes.count(id))
    return nullptr;
  return std::make_unique<FakeProcess>(id);
}

std::uint32_t window_process_id(std::int64_t window) {
  auto found = machine.windows.find(window);
  return found == machine.windows.end() ? 0 : found->second;
}

} // namespace automation

namespace {

constexpr std::uint32_t users = 100, ours = 200, another = 300;

// A machine where the user's Excel runs and the start adds `appeared`.
void set_up(std::vector<std::uint32_t> appeared) {
  machine = Machine{};
  machine.before = {users};
  machine.after = {users};
  machine.processes[users] = Facts{};
  for (std::uint32_t id : appeared) {
    machine.after.push_back(id);
    machine.processes[id] = Facts{};
  }
}

void start(StartedExcel &owner) {
  owner.starting("Excel.Application");
  machine.starting = false;
  owner.started("Excel.Application");
}

automation::Result answer(std::uint32_t hr) {
  return hr == hresult::ok ? automation::success() : automation::failure(hr);
}

struct QuitCase {
  const char *name;
  std::vector<std::uint32_t> appeared;
  std::uint32_t quit_answer;
  bool closes;      // it closes by itself after an accepted Quit
  bool gone_before; // it died before Quit failed
  StartedExcel::Closing closing;
  bool ended; // the owner ended it by the time the close returned
};

using Closing = StartedExcel::Closing;
const QuitCase quit_cases[] = {
    {"accepted, and it closes", {ours}, hresult::ok, true, false, Closing::closed, false},
    {"accepted, but it never closes", {ours}, hresult::ok, false, false, Closing::not_closed, true},
    {"refused", {ours}, 0x800A03EC, true, false, Closing::ended, true},
    {"hung up on", {ours}, hresult::call_failed, true, false, Closing::ended, true},
    {"busy", {ours}, hresult::retry_later, true, false, Closing::busy, true},
    {"busy behind its message filter", {ours}, hresult::call_rejected, true, false, Closing::busy, true},
    {"refused by one that died", {ours}, hresult::server_unavailable, true, true, Closing::had_gone, false},
    {"refused, its process unknown", {}, 0x800A03EC, true, false, Closing::unknown, false},
    {"accepted, its process unknown", {}, hresult::ok, true, false, Closing::closed, false},
};

class Quit : public testing::TestWithParam<QuitCase> {};

TEST_P(Quit, LeavesTheStartedExcelAsTheCaseSays) {
  const QuitCase &c = GetParam();
  set_up(c.appeared);
  StartedExcel owner;
  start(owner);
  if (!c.appeared.empty()) {
    machine.processes[ours].closes_after_quit = c.closes;
    machine.processes[ours].running = !c.gone_before;
  }
  bool tied_in_quit = false;
  automation::Result failure;
  ASSERT_TRUE(owner.call_quit(
      [&] {
        tied_in_quit = !c.appeared.empty() && machine.processes[ours].tied;
        return answer(c.quit_answer);
      },
      failure));
  // The tie ends as Quit is called: a tool killed inside it leaves the
  // closing Excel to write its add-ins.
  EXPECT_FALSE(tied_in_quit) << "still tied as Quit was called";
  EXPECT_EQ(failure.failed(), c.quit_answer != hresult::ok);
  EXPECT_EQ(owner.close(failure), c.closing);
  EXPECT_FALSE(owner.call_quit([] { return automation::success(); }, failure)) << "quit twice";
  EXPECT_FALSE(machine.processes[users].ended) << "the user's Excel was ended";
  if (!c.appeared.empty()) {
    const Facts &facts = machine.processes[ours];
    EXPECT_TRUE(facts.ever_tied) << "it was never tied to the run";
    EXPECT_EQ(facts.ended, c.ended);
    EXPECT_FALSE(facts.tied);
    EXPECT_FALSE(facts.running) << "it outlived its close";
  }
}

INSTANTIATE_TEST_SUITE_P(StartedExcel, Quit, testing::ValuesIn(quit_cases),
                         [](const testing::TestParamInfo<QuitCase> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST(StartedExcel, TheWindowNamesItWhereTwoAppeared) {
  set_up({ours, another});
  machine.windows[0x2004C] = another;
  StartedExcel owner;
  start(owner);
  EXPECT_FALSE(machine.processes[ours].ever_tied);
  EXPECT_FALSE(machine.processes[another].ever_tied);
  EXPECT_TRUE(owner.confirm_window(0x2004C));
  EXPECT_TRUE(machine.processes[another].tied);
  EXPECT_EQ(owner.end(), StartedExcel::Ending::ended);
  EXPECT_TRUE(machine.processes[another].ended);
  EXPECT_FALSE(machine.processes[ours].ended);
}

TEST(StartedExcel, TheWindowOverrulesTheOneThatAppeared) {
  // The user opened Excel as the run started its own, which the list of the
  // server's processes did not show yet.
  set_up({another});
  machine.processes[ours] = Facts{};
  machine.windows[0x2004C] = ours;
  StartedExcel owner;
  start(owner);
  EXPECT_TRUE(owner.confirm_window(0x2004C));
  EXPECT_EQ(owner.end(), StartedExcel::Ending::ended);
  EXPECT_TRUE(machine.processes[ours].ended);
  EXPECT_FALSE(machine.processes[another].ended) << "the user's new Excel was ended";
  EXPECT_FALSE(machine.processes[another].tied) << "the user's new Excel was left in the run's job";
}

TEST(StartedExcel, AWindowOfNoProcessConfirmsNothing) {
  set_up({ours});
  StartedExcel owner;
  start(owner);
  EXPECT_FALSE(owner.confirm_window(0x1234));
  EXPECT_TRUE(machine.processes[ours].tied) << "the process learnt as it appeared was dropped";
}

TEST(StartedExcel, OneNeverQuitIsEndedWithTheOwner) {
  set_up({ours});
  {
    StartedExcel owner;
    start(owner);
  }
  EXPECT_TRUE(machine.processes[ours].ended);
}

TEST(StartedExcel, AFailedStartLeavesNothingToEnd) {
  set_up({});
  StartedExcel owner;
  owner.starting("Excel.Application");
  machine.starting = false;
  EXPECT_FALSE(owner.failed_to_start("Excel.Application"));
  EXPECT_EQ(owner.end(), StartedExcel::Ending::none);
}

TEST(StartedExcel, AStartThatFailedAfterCOMStartedTheServerEndsIt) {
  set_up({ours});
  StartedExcel owner;
  owner.starting("Excel.Application");
  machine.starting = false;
  EXPECT_TRUE(owner.failed_to_start("Excel.Application"));
  EXPECT_TRUE(machine.processes[ours].ended);
  EXPECT_FALSE(machine.processes[users].ended);
}

// The user opens Excel while the run starts its own, in either order of
// their appearing: the user's is never taken for the run's.
TEST(StartedExcel, AnExcelThatItsUserOpensMeanwhileIsNotTheRuns) {
  for (const std::vector<std::uint32_t> &appeared :
       {std::vector<std::uint32_t>{ours, another}, std::vector<std::uint32_t>{another, ours}}) {
    set_up(appeared);
    machine.opened_by_user = {another};
    StartedExcel owner;
    start(owner);
    EXPECT_TRUE(machine.processes[ours].tied);
    EXPECT_FALSE(machine.processes[another].ever_tied) << "the user's new Excel was tied to the run";
    EXPECT_EQ(owner.end(), StartedExcel::Ending::ended);
    EXPECT_TRUE(machine.processes[ours].ended);
    EXPECT_FALSE(machine.processes[another].ended) << "the user's new Excel was ended";
  }
}

TEST(StartedExcel, AFailedStartBesideAnExcelItsUserOpenedEndsOnlyTheStartedOne) {
  set_up({another, ours});
  machine.opened_by_user = {another};
  StartedExcel owner;
  owner.starting("Excel.Application");
  machine.starting = false;
  EXPECT_TRUE(owner.failed_to_start("Excel.Application"));
  EXPECT_TRUE(machine.processes[ours].ended);
  EXPECT_FALSE(machine.processes[another].ended);
}

// A second start keeps the first one's process tied, and never ends it
// while the state lives; both end with the owner.
TEST(StartedExcel, ASecondStartKeepsTheFirstOnesProcess) {
  set_up({ours});
  constexpr std::uint32_t second = 400;
  StartedExcel owner;
  {
    start(owner);
    ASSERT_TRUE(machine.processes[ours].tied);
    machine.before = machine.after;
    machine.after.push_back(second);
    machine.processes[second] = Facts{};
    machine.starting = true;
    start(owner);
    EXPECT_TRUE(machine.processes[ours].tied) << "the first start's process was untied";
    EXPECT_TRUE(machine.processes[ours].running) << "the first start's process was ended";
    EXPECT_TRUE(machine.processes[second].tied);
    automation::Result failure;
    ASSERT_TRUE(owner.call_quit([] { return automation::success(); }, failure));
    EXPECT_EQ(owner.close(failure), Closing::closed);
    EXPECT_TRUE(machine.processes[ours].running) << "quitting the second ended the first";
  }
}

TEST(StartedExcel, EveryStartsProcessEndsWithTheOwner) {
  set_up({ours});
  constexpr std::uint32_t second = 400;
  {
    StartedExcel owner;
    start(owner);
    machine.before = machine.after;
    machine.after.push_back(second);
    machine.processes[second] = Facts{};
    machine.starting = true;
    start(owner);
  }
  EXPECT_TRUE(machine.processes[ours].ended);
  EXPECT_TRUE(machine.processes[second].ended);
}

} // namespace
