// The simulated machine that the Linux platform reaches instead of COM: the
// classes registered on it, their instances, and its clock.
#ifndef STANDIN_SIM_MACHINE_H
#define STANDIN_SIM_MACHINE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation.h"
#include "world.h"

namespace sim {

// A process of an instance, and the program that it runs as it reports it
// (empty: the registered one).
struct RunningProcess {
  std::uint32_t id;
  std::string image;
  bool by_com = false; // COM started it as the class's server
};

class Machine {
public:
  virtual ~Machine() = default;
  virtual automation::Result get_active(const std::string &progid) = 0;
  virtual automation::Result create(const std::string &progid) = 0;
  virtual std::string account_sid() = 0;
  // The processes of the instances that run, reachable or not.
  virtual std::vector<RunningProcess> server_processes(const std::string &progid) = 0;
  // The class's LocalServer32 command line where the world gives one; empty:
  // the stand-in's own registration, which every instance runs.
  virtual std::string local_server(const std::string &progid) = 0;
  // The objects that the instances have entered in the running object
  // table, but for the class's own entry.
  virtual std::vector<automation::RunningEntry> running_entries(const std::string &progid) = 0;
  // An instance's process by its id, and the id of its window's
  // (Application.Hwnd).
  virtual std::unique_ptr<automation::Process> open_process(std::uint32_t id) = 0;
  // The Zone.Identifier streams of the world's files, by file.
  virtual std::map<std::string, std::string> zone_identifiers() = 0;
  // The zones that the world maps locations to, by folder or file.
  virtual std::map<std::string, int> location_zones() = 0;
  // The user's registry values, by key and name.
  virtual const std::map<std::string, std::map<std::string, decisions::RegistryValue>> &registry() = 0;
  // Excel's Disabled Items values (REG_BINARY data), by Office version.
  virtual std::map<std::string, std::vector<std::string>> disabled_items() = 0;
  // The bitness of Excel's program, the stand-in's own; 0 where the world
  // says that it cannot be read.
  virtual int bits() = 0;
  virtual std::uint32_t window_process_id(std::int64_t window) = 0;
  // Each instance's add-ins as they stand, the world's own first.
  virtual std::vector<std::vector<world::AddIn>> lists() = 0;
  // What the user's registry records of the world's add-ins, as Excel last
  // wrote it (the world's own instance), and the version it is kept under.
  virtual automation::ExcelRecord excel_record() = 0;
};

// Defined by the stand-in Excel.
Machine &machine();

// Simulated time, in milliseconds: it moves only when someone waits. The
// binding's watchdog reads it from a thread of its own.
class Clock {
public:
  std::uint64_t now() const { return now_; }
  void advance(std::uint64_t milliseconds) { now_ += milliseconds; }

private:
  std::atomic<std::uint64_t> now_{0};
};

Clock &clock();

// Writes each instance's add-ins as it would write them at its close, where
// the tests ask for them (the simulated platform).
void write_lists();

// A call that never returns: simulated time runs on without end while the
// calling thread waits for good, until something else ends the process.
[[noreturn]] void freeze();

} // namespace sim

#endif
