// Threads with a priority, the 2 ms multimedia timer and the clocks on
// Windows. The semaphore is the shared one (platform/semaphore.cpp).
#include "platform/sync.h"

#include <atomic>
#include <system_error>
#include <utility>

#include <windows.h>
#include <mmsystem.h>

namespace plat {

namespace {

// The system's timer resolution is 15.6 ms unless a program asks for
// better; every sleep, semaphore wait and link time-out of this program
// counts in milliseconds, so ask once for the finest period the timer
// device offers (1 ms on any PC), for the life of the process.
void ensure_fine_timer_resolution() {
  static const bool done = [] {
    TIMECAPS caps{};
    if (::timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR) {
      ::timeBeginPeriod(caps.wPeriodMin > 1 ? caps.wPeriodMin : 1);
    }
    return true;
  }();
  (void)done;
}

std::uint64_t qpc_frequency() {
  static const std::uint64_t f = [] {
    LARGE_INTEGER li{};
    ::QueryPerformanceFrequency(&li);
    return static_cast<std::uint64_t>(li.QuadPart > 0 ? li.QuadPart : 1);
  }();
  return f;
}

}  // namespace

// ----------------------------------------------------------------- priority

void block_control_signals() {
  // Nothing to block: the console runs its control handler on a thread of
  // its own, whatever the other threads do.
}

bool raise_current_thread_priority(Priority p) {
  int level = THREAD_PRIORITY_NORMAL;
  switch (p) {
    case Priority::Normal:
      return false;
    case Priority::AboveNormal:
      level = THREAD_PRIORITY_ABOVE_NORMAL;
      break;
    case Priority::TimeCritical:
      level = THREAD_PRIORITY_TIME_CRITICAL;
      break;
  }
  return ::SetThreadPriority(::GetCurrentThread(), level) != 0;
}

// ------------------------------------------------------------------- Thread

Thread::~Thread() { join(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    t_ = std::move(other.t_);
  }
  return *this;
}

bool Thread::start(std::function<void()> body, Priority p) {
  if (t_.joinable() || !body) return false;
  ensure_fine_timer_resolution();
  try {
    t_ = std::thread([body = std::move(body), p]() {
      raise_current_thread_priority(p);
      body();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Thread::join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) {
    t_.detach();  // joining oneself would deadlock
    return;
  }
  t_.join();
}

void Thread::detach() {
  if (t_.joinable()) t_.detach();
}

// ------------------------------------------------------------ PeriodicTimer

// The multimedia timer calls back on its own thread, at time-critical
// priority, at start + k * period. It is made with TIME_KILL_SYNCHRONOUS,
// so that once timeKillEvent has returned no callback runs or is running.
namespace {

struct TimerCore {
  std::function<void()> tick;
  std::uint32_t period_ms = 0;
  MMRESULT id = 0;
  std::atomic<bool> stop{false};
  std::atomic<DWORD> tick_thread{0};
  std::uint64_t next_us = 0;  // the callback's own schedule
};

}  // namespace

struct PeriodicTimer::State : TimerCore {};

namespace {

void CALLBACK timer_callback(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* st = reinterpret_cast<TimerCore*>(user);
  if (st->stop.load()) return;
  // A tick that comes early (the timer catching up after its thread was
  // held up) is dropped, never run in a burst: the link counts silence in
  // ticks and a burst would close its reply and poll windows early.
  const std::uint64_t now = monotonic_us();
  const std::uint64_t period_us = std::uint64_t{st->period_ms} * 1000u;
  if (now + period_us / 2 < st->next_us) return;
  st->next_us += period_us;
  while (st->next_us + period_us / 2 <= now) st->next_us += period_us;
  st->tick_thread.store(::GetCurrentThreadId());
  st->tick();
  st->tick_thread.store(0);
}

// Ends the timer and frees its state once no callback can run any more.
void kill_timer(const TimerCore& st) {
  ::timeKillEvent(st.id);
  ::timeEndPeriod(st.period_ms);
}

}  // namespace

bool PeriodicTimer::start(std::uint32_t period_ms, std::function<void()> tick) {
  if (s_ != nullptr || period_ms == 0 || !tick) return false;
  ensure_fine_timer_resolution();
  // The finest period the timer device offers that is not above the one
  // asked for; a device that cannot go down to it fails the start.
  TIMECAPS caps{};
  if (::timeGetDevCaps(&caps, sizeof caps) != MMSYSERR_NOERROR) return false;
  if (caps.wPeriodMin > period_ms) return false;
  const UINT period = caps.wPeriodMax < period_ms ? caps.wPeriodMax : period_ms;
  auto st = std::make_shared<State>();
  st->tick = std::move(tick);
  st->period_ms = period;
  st->next_us = monotonic_us() + std::uint64_t{period} * 1000u;
  if (::timeBeginPeriod(period) != TIMERR_NOERROR) return false;
  // s_ is in place before the first tick, which may call stop().
  s_ = st;
  st->id = ::timeSetEvent(period, period, timer_callback, reinterpret_cast<DWORD_PTR>(static_cast<TimerCore*>(st.get())),
                          TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
  if (st->id == 0) {
    ::timeEndPeriod(period);
    s_.reset();
    return false;
  }
  return true;
}

void PeriodicTimer::stop() {
  if (s_ == nullptr) return;
  std::shared_ptr<State> st = std::move(s_);
  st->stop.store(true);
  if (st->tick_thread.load() == ::GetCurrentThreadId()) {
    // From inside the tick: a synchronous kill here would wait for this
    // very callback. Another thread kills the timer once the tick has
    // returned; until then every callback sees `stop` and does nothing.
    try {
      std::thread([st] { kill_timer(*st); }).detach();
    } catch (const std::system_error&) {
      // No thread: the timer goes on idling on `stop`, its state kept.
      new std::shared_ptr<State>(st);
    }
    return;
  }
  kill_timer(*st);
}

bool PeriodicTimer::running() const { return s_ != nullptr; }

PeriodicTimer::~PeriodicTimer() { stop(); }

// ------------------------------------------------------------------- clocks

std::uint64_t monotonic_us() {
  LARGE_INTEGER li{};
  ::QueryPerformanceCounter(&li);
  const std::uint64_t t = static_cast<std::uint64_t>(li.QuadPart);
  const std::uint64_t f = qpc_frequency();
  return (t / f) * 1000000u + (t % f) * 1000000u / f;
}

std::uint32_t monotonic_ms() {
  return static_cast<std::uint32_t>((monotonic_us() / 1000u) & 0xFFFFFFFFu);
}

std::uint64_t wall_clock_us() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t t100ns =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts from 1601; 11644473600 s lie between it and 1970.
  constexpr std::uint64_t kEpochDiff100ns = 116444736000000000ull;
  return t100ns >= kEpochDiff100ns ? (t100ns - kEpochDiff100ns) / 10u : 0;
}

void sleep_ms(std::uint32_t ms) {
  ensure_fine_timer_resolution();
  ::Sleep(ms);
}

}  // namespace plat
