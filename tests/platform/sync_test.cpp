// Semaphores, threads, the periodic timer and the clocks.
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ctime>
#include <thread>

namespace {

constexpr std::uint32_t kPatienceMs = 10000;

// Waits until `cond` holds or kPatienceMs passed; returns whether it holds.
template <typename Cond>
bool eventually(Cond cond) {
  const std::uint32_t start = plat::monotonic_ms();
  while (!cond()) {
    if (plat::monotonic_ms() - start > kPatienceMs) return false;
    plat::sleep_ms(1);
  }
  return true;
}

// ---------------------------------------------------------------- Semaphore

TEST(Semaphore, CountsUpToItsMaximumAndNoFurther) {
  plat::Semaphore s(0, 2);
  EXPECT_FALSE(s.try_acquire());
  EXPECT_TRUE(s.release());
  EXPECT_TRUE(s.release());
  EXPECT_FALSE(s.release());    // beyond the maximum: refused...
  EXPECT_FALSE(s.release(5));
  EXPECT_TRUE(s.try_acquire());  // ...and the count is still 2
  EXPECT_TRUE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire());

  EXPECT_TRUE(s.release(2));
  EXPECT_FALSE(s.release(1));
  EXPECT_TRUE(s.try_acquire());
  EXPECT_TRUE(s.try_acquire());

  plat::Semaphore clamped(5, 1);  // an initial count above the maximum
  EXPECT_TRUE(clamped.try_acquire());
  EXPECT_FALSE(clamped.try_acquire());
}

TEST(Semaphore, TimedWaitGivesUpAfterItsTimeAndWakesOnRelease) {
  plat::Semaphore s(0, 1);
  const std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_FALSE(s.try_acquire_for(100));
  const std::uint32_t took = plat::monotonic_ms() - t0;
  EXPECT_GE(took, 99u);
  EXPECT_LT(took, 5000u);
  EXPECT_FALSE(s.try_acquire_for(0));

  std::thread giver([&] {
    plat::sleep_ms(20);
    s.release();
  });
  EXPECT_TRUE(s.try_acquire_for(kPatienceMs));
  giver.join();

  std::atomic<int> taken{0};
  std::thread waiter([&] {
    s.acquire();
    taken = 1;
  });
  plat::sleep_ms(10);
  EXPECT_EQ(taken.load(), 0);
  s.release();
  waiter.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST(Semaphore, ManyProducersAndConsumersLoseNoCount) {
  plat::Semaphore s(0, 1000000);
  constexpr int kPerThread = 5000;
  std::atomic<int> consumed{0};
  std::thread producers[2];
  std::thread consumers[2];
  for (auto& p : producers) {
    p = std::thread([&] {
      for (int i = 0; i < kPerThread; ++i) s.release();
    });
  }
  for (auto& c : consumers) {
    c = std::thread([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (s.try_acquire_for(kPatienceMs)) consumed.fetch_add(1);
      }
    });
  }
  for (auto& p : producers) p.join();
  for (auto& c : consumers) c.join();
  EXPECT_EQ(consumed.load(), 2 * kPerThread);
  EXPECT_FALSE(s.try_acquire());
}

// ------------------------------------------------------------------- Thread

bool control_signals_blocked_here() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
         sigismember(&mask, SIGHUP) == 1;
}

TEST(Thread, RunsTheBodyWithControlSignalsBlockedAndJoins) {
  std::atomic<bool> ran{false};
  std::atomic<bool> blocked{false};
  {
    plat::Thread t;
    ASSERT_TRUE(t.start(
        [&] {
          blocked = control_signals_blocked_here();
          ran = true;
        },
        plat::Priority::TimeCritical));
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.start([] {}));  // one body per thread
  }  // the destructor joins
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(blocked.load());
  EXPECT_FALSE(control_signals_blocked_here());  // the creator's mask is as it was
}

TEST(Thread, MoveAssignmentJoinsTheOldThreadFirst) {
  std::atomic<int> finished{0};
  plat::Thread a;
  ASSERT_TRUE(a.start([&] {
    plat::sleep_ms(30);
    finished.fetch_add(1);
  }));
  plat::Thread b;
  ASSERT_TRUE(b.start([&] { finished.fetch_add(1); }));
  a = std::move(b);
  EXPECT_GE(finished.load(), 1);  // the old thread of `a` has ended
  a.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(a.joinable());
}

TEST(Priority, RaisingNeverFailsTheCaller) {
  std::thread t([] {
    plat::raise_current_thread_priority(plat::Priority::Normal);
    plat::raise_current_thread_priority(plat::Priority::AboveNormal);
    plat::raise_current_thread_priority(plat::Priority::TimeCritical);
  });
  t.join();
  EXPECT_FALSE(plat::raise_current_thread_priority(plat::Priority::Normal));
}

// ------------------------------------------------------------ PeriodicTimer

TEST(PeriodicTimer, TicksFollowRealTimeWithoutDrift) {
  // Each tick's time. The ticks keep the phase of their schedule: a timer
  // that slept a period after each tick would drift by its wake-up delay
  // every tick and walk through every phase within the second.
  constexpr std::uint32_t kPeriodMs = 2;
  std::vector<std::uint64_t> times(2000);
  std::atomic<std::size_t> ticks{0};
  plat::PeriodicTimer timer;
  const std::uint64_t t0 = plat::monotonic_us();
  ASSERT_TRUE(timer.start(kPeriodMs, [&] {
    const std::size_t i = ticks.load();
    if (i < times.size()) times[i] = plat::monotonic_us();
    ticks.store(i + 1);
  }));
  EXPECT_TRUE(timer.running());
  plat::sleep_ms(1000);
  timer.stop();
  EXPECT_FALSE(timer.running());
  const double elapsed_ms = static_cast<double>(plat::monotonic_us() - t0) / 1000.0;
  const double expected = elapsed_ms / kPeriodMs;
  const std::size_t n = ticks.load();

  // How closely the ticks share one phase: 1 when all come at the same
  // point of the period, near 0 when spread over the whole period.
  double sum_cos = 0, sum_sin = 0;
  const std::size_t kept = std::min(n, times.size());
  for (std::size_t i = 0; i < kept; ++i) {
    const double phase = static_cast<double>((times[i] - t0) % (kPeriodMs * 1000)) /
                         (kPeriodMs * 1000.0) * 2 * std::numbers::pi;
    sum_cos += std::cos(phase);
    sum_sin += std::sin(phase);
  }
  const double together = kept == 0 ? 0 : std::hypot(sum_cos, sum_sin) / static_cast<double>(kept);
  std::printf("timer: %zu ticks in %.1f ms (real time allows %.0f), phase kept %.2f\n", n,
              elapsed_ms, expected, together);
  // Never ahead of the clock: missed ticks are dropped, never run in a burst.
  EXPECT_LE(n, static_cast<std::size_t>(expected) + 1);
  // Ticking all along: only a machine held up for most of the second has
  // fewer. How many fewer is the machine's, not the timer's: stalls drop
  // ticks by design.
  EXPECT_GE(n, static_cast<std::size_t>(expected / 4));
  // No drift: the ticks that came kept their schedule's phase. A stall
  // moves only the tick it holds up.
  EXPECT_GT(together, 0.5);
}

TEST(PeriodicTimer, NoTickRunsAfterStopReturns) {
  std::atomic<std::uint32_t> ticks{0};
  std::atomic<bool> in_tick{false};
  plat::PeriodicTimer timer;
  ASSERT_TRUE(timer.start(2, [&] {
    in_tick = true;
    plat::sleep_ms(5);  // a slow tick: stop() lands inside one
    ticks.fetch_add(1);
    in_tick = false;
  }));
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
  timer.stop();
  EXPECT_FALSE(in_tick.load());
  const std::uint32_t at_stop = ticks.load();
  plat::sleep_ms(50);
  EXPECT_EQ(ticks.load(), at_stop);
  timer.stop();  // a second stop is harmless
}

TEST(PeriodicTimer, StopFromInsideATickEndsTheTimer) {
  std::atomic<std::uint32_t> ticks{0};
  std::atomic<bool> stopped{false};
  plat::PeriodicTimer timer;
  ASSERT_TRUE(timer.start(2, [&] {
    if (ticks.fetch_add(1) + 1 == 5) {
      timer.stop();
      stopped = true;
    }
  }));
  ASSERT_TRUE(eventually([&] { return stopped.load(); }));
  EXPECT_FALSE(timer.running());
  plat::sleep_ms(50);
  EXPECT_EQ(ticks.load(), 5u);

  // The timer can be started again afterwards.
  std::atomic<std::uint32_t> again{0};
  ASSERT_TRUE(timer.start(2, [&] { again.fetch_add(1); }));
  EXPECT_TRUE(eventually([&] { return again.load() >= 2; }));
  timer.stop();
}

TEST(PeriodicTimer, StartRefusesASecondStartAndBadArguments) {
  plat::PeriodicTimer timer;
  EXPECT_FALSE(timer.start(0, [] {}));
  EXPECT_FALSE(timer.start(2, nullptr));
  ASSERT_TRUE(timer.start(2, [] {}));
  EXPECT_FALSE(timer.start(2, [] {}));
  timer.stop();
  EXPECT_TRUE(timer.start(2, [] {}));
}  // the destructor stops it

// A stalled timer thread must never make up for lost time with a burst of
// ticks: the link counts silence in ticks, so a burst would close its reply,
// poll and frame-abort windows early (a 48 ms window seen as 20 ms on the
// wire). Whatever the stall, the ticks after it keep their spacing and their
// count never outruns real time.
TEST(PeriodicTimer, AStallDropsTheMissedTicksInsteadOfRunningThemInABurst) {
  for (const std::uint32_t stall_ms : {30u, 300u}) {
    std::mutex m;
    std::vector<std::uint64_t> at;  // when each tick ran, in us
    plat::PeriodicTimer timer;
    const std::uint64_t t0 = plat::monotonic_us();
    ASSERT_TRUE(timer.start(2, [&] {
      std::size_t n = 0;
      {
        std::lock_guard<std::mutex> lock(m);
        at.push_back(plat::monotonic_us());
        n = at.size();
      }
      if (n == 5) plat::sleep_ms(stall_ms);
    }));
    plat::sleep_ms(stall_ms + 200);
    timer.stop();
    const std::uint64_t elapsed = plat::monotonic_us() - t0;
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GT(at.size(), 10u);
    EXPECT_LE(at.size(), elapsed / 2000 - stall_ms / 2 + 2) << "stall " << stall_ms;
    // After the stall, any three ticks in a row span at least one period (a
    // late tick may sit close to the next, never two): a burst would run
    // them back to back.
    for (std::size_t i = 5; i + 2 < std::min<std::size_t>(at.size(), 30); ++i) {
      EXPECT_GE(at[i + 2] - at[i], 2000u) << "stall " << stall_ms << ", tick " << i;
    }
  }
}

// ------------------------------------------------------------------- clocks

TEST(Clocks, MonotonicClocksAgreeAndSleepIsAtLeastItsTime) {
  const std::uint64_t us0 = plat::monotonic_us();
  const std::uint32_t ms0 = plat::monotonic_ms();
  plat::sleep_ms(30);
  const std::uint32_t ms = plat::monotonic_ms() - ms0;
  const std::uint64_t us = plat::monotonic_us() - us0;
  EXPECT_GE(ms, 30u);
  EXPECT_GE(us, 30000u);
  EXPECT_LT(ms, 5000u);
  plat::sleep_ms(0);

  const std::uint64_t wall = plat::wall_clock_us();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(wall / 1000000u, now + 1);
  EXPECT_GE(wall / 1000000u + 1, now);
}

}  // namespace
