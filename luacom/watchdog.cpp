// The watchdog: one thread, woken a few times a second, that ends the run
// when the call it watches has gone unanswered past its deadline. Time is
// the platform's (simulated on Linux, where a frozen call makes it run on),
// so the deadline holds for both.
//
// Safety: the message is written only while the main thread is inside a
// watched call, and a call that returns after the watchdog has spoken never
// leaves its Watch, so no output of the main thread can follow or interleave.
#include "watchdog.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "automation.h"
#include "bounds.h"
#include "messages.h"
#include "started_excel.h"

#if defined(_WIN32)
#include <windows.h>

#include "handles.h"
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>
#endif

namespace watchdog {
namespace {

// How often the thread looks at the platform's clock.
constexpr unsigned look_milliseconds = 250;

#if defined(_WIN32)

class Lock {
public:
  Lock() { InitializeCriticalSection(&section_); }
  ~Lock() { DeleteCriticalSection(&section_); }
  void enter() { EnterCriticalSection(&section_); }
  void leave() { LeaveCriticalSection(&section_); }
  // Leaves the lock while waiting, up to `milliseconds` or a wake().
  void wait(unsigned milliseconds) { SleepConditionVariableCS(&woken_, &section_, milliseconds); }
  void wake() { WakeAllConditionVariable(&woken_); }

private:
  CRITICAL_SECTION section_;
  CONDITION_VARIABLE woken_ = CONDITION_VARIABLE_INIT;
};

[[noreturn]] void end_process(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;)
    Sleep(INFINITE);
}

[[noreturn]] void wait_for_the_end() {
  for (;;)
    Sleep(INFINITE);
}

#else

class Lock {
public:
  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  void wait(unsigned milliseconds) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    woken_.wait_for(held, std::chrono::milliseconds(milliseconds));
    held.release();
  }
  void wake() { woken_.notify_all(); }

private:
  std::mutex mutex_;
  std::condition_variable woken_;
};

[[noreturn]] void end_process(int status) { _exit(status); }

[[noreturn]] void wait_for_the_end() {
  for (;;)
    pause();
}

#endif

class Held {
public:
  explicit Held(Lock &lock) : lock_(lock) { lock_.enter(); }
  ~Held() { lock_.leave(); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

private:
  Lock &lock_;
};

struct State {
  Lock lock;
  int users = 0;
  bool stopping = false;
  bool armed = false;
  bool spoken = false;
  bool changing = false;
  // The change across several servers, where one is under way.
  std::string asking;
  std::vector<std::pair<std::string, std::function<automation::Result()>>> took;
  std::uint64_t deadline = 0;
  std::string message;
  std::string server;
  StartedExcel *started = nullptr;
  Writer write = nullptr;
#if defined(_WIN32)
  handles::Handle thread;
#else
  std::thread thread;
#endif
};

// Made once and never destroyed: the thread may outlive static destruction
// if the process ends while a state is open.
State &state() {
  static State *made = new State;
  return *made;
}

// A hung instance cannot be asked to quit; the one this run started is
// ended, where its process is known, so that it does not outlive the run.
std::string what_became_of(StartedExcel &started, const std::string &server, bool changing) {
  switch (started.end()) {
  case StartedExcel::Ending::none:
    return {};
  case StartedExcel::Ending::unknown:
    return messages::fill(messages::started_left, {server});
  default:
    return messages::fill(changing ? messages::started_ended : messages::started_ended_unchanged, {server});
  }
}

// The call went unanswered past its deadline: what became of the started
// instance, the message, and the end of the run. Entered with the lock
// held, by whichever thread saw it first.
// One that did not answer may still take it; each that took it is set back
// where it still answers, from here, or keeps it.
std::string what_became_of_the_change(State &s) {
  std::string message =
      messages::fill(messages::unanswered_change, {s.asking, std::to_string(bounds::answer_seconds)});
  for (auto &[who, set_back] : s.took)
    message += messages::fill(set_back().failed() ? messages::keeps_change : messages::was_set_back, {who});
  return message;
}

[[noreturn]] void speak(State &s) {
  s.spoken = true;
  std::string message = s.asking.empty() ? s.message : what_became_of_the_change(s);
  message += what_became_of(*s.started, s.server, s.changing);
  Writer write = s.write;
  s.lock.leave();
  if (write) {
    write(message.data(), message.size());
  } else {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
  }
  end_process(3);
}

// Once spoken, never again: the thread that spoke ends the process after it
// has left the lock.
bool past_deadline(const State &s) {
  return s.armed && !s.spoken && automation::now_milliseconds() >= s.deadline;
}

void watch() {
  State &s = state();
  s.lock.enter();
  while (!s.stopping) {
    if (past_deadline(s))
      speak(s);
    s.lock.wait(look_milliseconds);
  }
  s.lock.leave();
}

// The first interrupt, as the console's event number; -1 for none.
std::atomic<int> interrupt{-1};
std::atomic<bool> interrupt_taken{false};

#if defined(_WIN32)

BOOL WINAPI on_console_event(DWORD event) {
  int none = -1;
  interrupt.compare_exchange_strong(none, static_cast<int>(event));
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
    return TRUE;
  // The console is closing, or the session ending: the process is ended
  // once this returns, so it waits while the main thread closes what it
  // started and exits (the system allows it a few seconds). What the run
  // has written so far is out first, should those seconds run out.
  std::fflush(stdout);
  wait_for_the_end();
}

DWORD WINAPI watch_thread(void *) {
  watch();
  return 0;
}

#endif

} // namespace

void start(Writer write, StartedExcel &started) {
  State &s = state();
  Held held(s.lock);
  if (s.users++ > 0)
    return;
  s.write = write;
  s.started = &started;
  s.stopping = false;
#if defined(_WIN32)
  s.thread.reset(
      CreateThread(nullptr, 64 * 1024, watch_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  s.thread = std::thread(watch);
#endif
}

void stop() {
  State &s = state();
  {
    Held held(s.lock);
    if (--s.users > 0)
      return;
    s.asking.clear();
    s.took.clear();
    s.stopping = true;
    s.lock.wake();
  }
#if defined(_WIN32)
  SetConsoleCtrlHandler(on_console_event, FALSE);
  if (s.thread) {
    WaitForSingleObject(s.thread.get(), INFINITE);
    s.thread.reset();
  }
#else
  if (s.thread.joinable())
    s.thread.join();
#endif
}

Watch::Watch(const std::string &what, const std::string &server) {
  State &s = state();
  Held held(s.lock);
  s.armed = true;
  s.deadline = automation::now_milliseconds() + bounds::answer_seconds * 1000ull;
  s.message = messages::fill(messages::no_answer, {what, server, std::to_string(bounds::answer_seconds)});
  s.server = server;
}

// A call that answers past its deadline counts as unanswered, however soon
// the watching thread would have looked: on the simulated clock a slow call
// returns at once, having moved the clock past the bound.
Watch::~Watch() {
  State &s = state();
  s.lock.enter();
  if (s.spoken) {
    s.lock.leave();
    wait_for_the_end();
  }
  if (past_deadline(s))
    speak(s);
  s.armed = false;
  s.lock.leave();
}

void asking(const std::string &who) {
  State &s = state();
  Held held(s.lock);
  s.asking = who;
}

void took_change(const std::string &who, std::function<automation::Result()> set_back) {
  State &s = state();
  Held held(s.lock);
  s.took.emplace_back(who, std::move(set_back));
}

void settled() {
  State &s = state();
  decltype(s.took) done;
  {
    Held held(s.lock);
    s.asking.clear();
    std::swap(done, s.took);
  }
}

void changing() {
  State &s = state();
  Held held(s.lock);
  s.changing = true;
}

std::string take_interruption() {
  int event = interrupt.load();
  if (event < 0 || interrupt_taken.exchange(true))
    return {};
  return messages::interruption(event);
}

} // namespace watchdog
