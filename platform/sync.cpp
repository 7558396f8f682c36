// Semaphores, threads with a priority, the periodic timer and the clocks.
#include "platform/sync.h"

#include "platform/fd_util.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace plat {

// ----------------------------------------------------------------- priority

namespace {

bool lower_nice_by(int steps) {
  const pid_t tid = ::gettid();
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return false;
  int target = now - steps;
  if (target < -20) target = -20;
  if (target >= now) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0;
}

// Starts a std::thread whose signal mask has the control signals blocked
// from its first instruction: the creator blocks them for the moment of the
// creation, and the new thread inherits that mask.
bool spawn_blocked(std::thread& t, std::function<void()> body) {
  const sigset_t set = detail::control_signal_set();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  bool ok = true;
  try {
    t = std::thread(std::move(body));
  } catch (const std::system_error&) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

void block_control_signals() {
  const sigset_t set = detail::control_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool raise_current_thread_priority(Priority p) {
  switch (p) {
    case Priority::Normal:
      return false;
    case Priority::TimeCritical: {
      const int lo = ::sched_get_priority_min(SCHED_FIFO);
      const int hi = ::sched_get_priority_max(SCHED_FIFO);
      sched_param sp{};
      sp.sched_priority = lo + 9 <= hi ? lo + 9 : hi;
      if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0) return true;
      // Not permitted (no CAP_SYS_NICE, no RLIMIT_RTPRIO): a better nice value.
      return lower_nice_by(10);
    }
    case Priority::AboveNormal:
      return lower_nice_by(5);
  }
  return false;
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
  return spawn_blocked(t_, [body = std::move(body), p]() {
    raise_current_thread_priority(p);
    body();
  });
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

struct PeriodicTimer::State {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;  // guarded by m
  std::function<void()> tick;
  std::chrono::milliseconds period{0};
  std::thread t;
};

bool PeriodicTimer::start(std::uint32_t period_ms, std::function<void()> tick) {
  if (s_ != nullptr || period_ms == 0 || !tick) return false;
  auto st = std::make_shared<State>();
  st->tick = std::move(tick);
  st->period = std::chrono::milliseconds(period_ms);

  // The thread holds its own reference: after a stop() from inside a tick
  // the owner lets go of the state while the thread is still finishing.
  // The lock is held until s_ and the thread handle are in place, so that a
  // first tick that calls stop() finds them.
  std::unique_lock<std::mutex> publishing(st->m);
  const bool ok = spawn_blocked(st->t, [st]() {
    using clock = std::chrono::steady_clock;
    raise_current_thread_priority(Priority::TimeCritical);
    auto next = clock::now() + st->period;
    std::unique_lock<std::mutex> lk(st->m);
    for (;;) {
      // Absolute deadlines on the monotonic clock: a late wake-up does not
      // push the following ticks back.
      if (st->cv.wait_until(lk, next, [&st] { return st->stop; })) break;
      lk.unlock();
      st->tick();
      lk.lock();
      next += st->period;
      // Ticks whose time passed while the thread was held up are dropped,
      // never run in a burst: the link counts silence in ticks, and a burst
      // would count time in which octets were waiting unread as silence,
      // closing its reply and poll windows early. The schedule keeps its
      // phase.
      const auto now = clock::now();
      while (next <= now) next += st->period;
    }
  });
  if (!ok) return false;
  s_ = st;
  publishing.unlock();
  return true;
}

void PeriodicTimer::stop() {
  if (s_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->stop = true;
  }
  s_->cv.notify_all();
  if (s_->t.joinable()) {
    if (s_->t.get_id() == std::this_thread::get_id()) {
      s_->t.detach();  // called from the tick: this tick is the last
    } else {
      s_->t.join();
    }
  }
  s_.reset();
}

bool PeriodicTimer::running() const { return s_ != nullptr; }

PeriodicTimer::~PeriodicTimer() { stop(); }

// ------------------------------------------------------------------- clocks

namespace {
timespec now_ts(clockid_t c) {
  timespec ts{};
  ::clock_gettime(c, &ts);
  return ts;
}
}  // namespace

std::uint64_t monotonic_us() {
  const timespec ts = now_ts(CLOCK_MONOTONIC);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint32_t monotonic_ms() {
  const timespec ts = now_ts(CLOCK_MONOTONIC);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms & 0xFFFFFFFFu);
}

std::uint64_t wall_clock_us() {
  const timespec ts = now_ts(CLOCK_REALTIME);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void sleep_ms(std::uint32_t ms) {
  timespec deadline = now_ts(CLOCK_MONOTONIC);
  deadline.tv_sec += static_cast<time_t>(ms / 1000u);
  deadline.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // Absolute deadline: a signal that interrupts the sleep does not lengthen it.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace plat
