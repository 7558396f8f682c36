// Threads, semaphores, the periodic timer and the clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace plat {

// Counting semaphore with a maximum count and a timed wait; private to the
// process. release() beyond the maximum fails and changes nothing.
class Semaphore {
 public:
  Semaphore(unsigned initial, unsigned maximum);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool release(unsigned n = 1);
  void acquire();
  // Waits at most `ms` milliseconds; true when a count was taken.
  bool try_acquire_for(std::uint32_t ms);
  bool try_acquire();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned count_;
  unsigned max_;
};

enum class Priority : std::uint8_t { Normal, AboveNormal, TimeCritical };

// Raises the calling thread's scheduling priority as far as the system
// permits (real-time when allowed, otherwise a lower nice value, otherwise
// nothing). Never fails the caller; returns whether anything was raised.
bool raise_current_thread_priority(Priority p);

// A joinable thread started with a priority. Joins in the destructor (a
// Thread destroyed or joined on its own thread is detached instead).
// On Linux the thread starts with SIGINT, SIGTERM and SIGHUP blocked, so
// that the console's control handler (console.h) is the one that receives
// them; Windows runs that handler on a thread of its own anyway.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;

  // Returns false when the thread could not be created.
  bool start(std::function<void()> body, Priority p = Priority::Normal);
  bool joinable() const { return t_.joinable(); }
  void join();
  void detach();

 private:
  std::thread t_;
};

// A drift-free periodic timer: the callback runs on the timer's own thread
// (raised to time-critical priority where permitted) at start + k * period
// for k = 1, 2, ..., so over any stretch the ticks never outrun real time.
// Ticks missed because the thread was held up are dropped, not run late in a
// burst: whoever counts time in ticks may see it run slow after a stall,
// never fast.
// start() fails when already running or the thread cannot be made.
// start() and stop() belong to the owner's thread; stop() may also be called
// from inside the tick (not at the same time as the owner's): it then
// returns at once and the tick in progress is the last one.
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  bool start(std::uint32_t period_ms, std::function<void()> tick);
  // Stops and joins; no tick runs after stop() returns. Safe when not running.
  void stop();
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (what Thread and
// the timer do for their own threads), for threads made by other means.
// Nothing to do on Windows.
void block_control_signals();

// Monotonic clock in milliseconds (wraps after ~49 days, like the system tick
// it stands for; compare with unsigned subtraction) and microseconds.
std::uint32_t monotonic_ms();
std::uint64_t monotonic_us();
// Wall-clock time in microseconds since 1970, for capture timestamps.
std::uint64_t wall_clock_us();
void sleep_ms(std::uint32_t ms);

}  // namespace plat
