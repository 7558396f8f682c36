// The virtual line: what crosses it, to whom, in which order and how fast.
#include "sim/virtual_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "platform/sync.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);

Octets pattern(std::size_t n, std::uint8_t first = 0) {
  Octets v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i * 7);
  return v;
}

// Reads until `n` octets came or the patience ran out.
Octets read_n(plat::Serial& s, std::size_t n) {
  Octets got;
  std::uint8_t buf[512];
  const auto deadline = Clock::now() + kPatience;
  while (got.size() < n && Clock::now() < deadline) {
    const long r = s.read(buf, std::min(sizeof buf, n - got.size()));
    if (r < 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

Octets tap_read_n(sim::VirtualLine& line, std::size_t tap, std::size_t n) {
  Octets got;
  std::uint8_t buf[512];
  const auto deadline = Clock::now() + kPatience;
  while (got.size() < n && Clock::now() < deadline) {
    const long r = line.read(tap, std::span<std::uint8_t>(buf, std::min(sizeof buf, n - got.size())), 50);
    if (r < 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

// The cases of one test program may run at the same time in the same
// working directory, so every published link is named after its case.
std::string here(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string s = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  std::replace(s.begin(), s.end(), '/', '_');
  return "./" + s;
}

bool open_port(plat::Serial& s, const std::string& path) {
  if (s.open(path, 38400) != plat::SerialError::None) return false;
  return s.set_read_timeouts(plat::ReadTimeouts::total(100));
}

// A line of three pty endpoints published in the working directory, each
// opened the way the link opens its port.
class ThreePorts : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    line_ = std::make_unique<sim::VirtualLine>(sim::LineConfig{GetParam()});
    for (int i = 0; i < 3; ++i) {
      const std::string link = here("ttyV" + std::to_string(i));
      ASSERT_EQ(line_->add_pty(link), i);
      ASSERT_EQ(line_->path(static_cast<std::size_t>(i)), link);
    }
    ASSERT_TRUE(line_->start());
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(open_port(port_[i], line_->path(i))) << i;
  }

  std::unique_ptr<sim::VirtualLine> line_;
  plat::Serial port_[3];
};

TEST_P(ThreePorts, EveryOtherEndpointGetsTheOctetsInOrderAndTheWriterNone) {
  const Octets burst = pattern(300);
  ASSERT_EQ(port_[0].write(burst.data(), burst.size()), 300);
  EXPECT_EQ(read_n(port_[1], 300), burst);
  EXPECT_EQ(read_n(port_[2], 300), burst);

  // Delivery is in order, so if the writer had heard itself its own burst
  // would come before this answer.
  const Octets answer{0xA5, 0x5A, 0x00, 0xFF};
  ASSERT_EQ(port_[1].write(answer.data(), answer.size()), 4);
  EXPECT_EQ(read_n(port_[0], 4), answer);
  EXPECT_EQ(read_n(port_[2], 4), answer);

  // port 1 must not have heard its own answer either: the next thing it
  // gets is what port 2 sends.
  const Octets third{0x33};
  ASSERT_EQ(port_[2].write(third.data(), third.size()), 1);
  EXPECT_EQ(read_n(port_[1], 1), third);
  EXPECT_EQ(read_n(port_[0], 1), third);
  EXPECT_EQ(line_->counters().octets, 305u);
  EXPECT_EQ(line_->counters().overruns, 0u);
}

TEST_P(ThreePorts, AnEndpointClosedAndReopenedKeepsWorking) {
  ASSERT_TRUE(port_[1].close());
  const Octets while_closed = pattern(20);
  ASSERT_EQ(port_[0].write(while_closed.data(), while_closed.size()), 20);
  // Port 2 is still open: once it has the octets, the line has passed them on.
  EXPECT_EQ(read_n(port_[2], 20), while_closed);

  ASSERT_TRUE(open_port(port_[1], line_->path(1)));
  ASSERT_TRUE(port_[1].discard_input());
  const Octets marker{0x55, 0xFF, 0x01};
  ASSERT_EQ(port_[0].write(marker.data(), marker.size()), 3);
  EXPECT_EQ(read_n(port_[1], 3), marker);

  const Octets back{0x10, 0x20};
  ASSERT_EQ(port_[1].write(back.data(), back.size()), 2);
  EXPECT_EQ(read_n(port_[0], 2), back);
  EXPECT_EQ(read_n(port_[2], 5), (Octets{0x55, 0xFF, 0x01, 0x10, 0x20}));
}

INSTANTIATE_TEST_SUITE_P(PacedAndUnpaced, ThreePorts, ::testing::Values(0u, 38400u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) {
                           return p.param == 0 ? std::string("Unpaced")
                                               : "Baud" + std::to_string(p.param);
                         });

// 3840 octets at 38400 baud are 38400 bits on the wire: one second.
TEST(VirtualLinePacing, OneSecondFor3840OctetsAt38400) {
  sim::VirtualLine line(sim::LineConfig{38400});
  ASSERT_EQ(line.add_pty(here("a")), 0);
  ASSERT_EQ(line.add_pty(here("b")), 1);
  std::mutex m;
  std::vector<std::uint64_t> stamps;
  ASSERT_TRUE(line.set_observer([&](std::size_t, std::uint8_t, std::uint64_t t) {
    std::lock_guard<std::mutex> lock(m);
    stamps.push_back(t);
  }));
  ASSERT_TRUE(line.start());
  plat::Serial a, b;
  ASSERT_TRUE(open_port(a, here("a")));
  ASSERT_TRUE(open_port(b, here("b")));

  const Octets data = pattern(3840);
  const auto t0 = Clock::now();
  std::thread writer([&] { a.write(data.data(), data.size()); });
  const Octets got = read_n(b, data.size());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();

  EXPECT_EQ(got, data);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LE(seconds, 1.5);
  std::printf("[ figure   ] 3840 octets at 38400 baud took %.3f s\n", seconds);

  // The schedule itself never runs faster than the baud rate, however late
  // the relay thread wakes: each octet ends 10 bit times after the previous.
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(stamps.size(), data.size());
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    ASSERT_GE(stamps[i] - stamps[i - 1], 260u) << "octet " << i;
  }
  EXPECT_GE(stamps.back() - stamps.front(), 3839u * 260u);
}

// A relay held up in the middle of a frame (here by its own observer, as a
// loaded machine would hold it): the line's time stays behind the clock while
// it is held, so receivers that time frames out against it see no pause in
// the frame; the rest arrives late, and the line says how late.
TEST(VirtualLinePacing, AHeldUpRelayKeepsTheLinesTimeAndSaysHowLate) {
  sim::VirtualLine line(sim::LineConfig{38400});
  const auto w = static_cast<std::size_t>(line.add_tap());
  const auto r = static_cast<std::size_t>(line.add_tap());
  std::atomic<int> seen{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> go{false};
  ASSERT_TRUE(line.set_observer([&](std::size_t, std::uint8_t, std::uint64_t) {
    if (seen.fetch_add(1) != 3) return;
    holding = true;
    for (int i = 0; i < 2000 && !go.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  ASSERT_TRUE(line.start());
  EXPECT_EQ(line.counters().longest_late_us, 0u);
  EXPECT_EQ(line.heard_until_us(), sim::kLineIdle);
  const Octets frame = pattern(8);
  ASSERT_EQ(line.write(w, frame), 8);
  for (int i = 0; i < 2000 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(holding.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Held: the line's time is where the relay stopped, not the clock's.
  EXPECT_LT(line.heard_until_us() + 100'000, plat::monotonic_us());
  go = true;

  Octets got(frame.size());
  std::size_t n = 0;
  for (int i = 0; i < 50 && n < got.size(); ++i) {
    const long k = line.read(r, std::span(got).subspan(n), 100);
    if (k > 0) n += static_cast<std::size_t>(k);
  }
  ASSERT_EQ(n, got.size());
  EXPECT_EQ(got, frame);
  EXPECT_GE(line.counters().longest_late_us, 140'000u);
}

TEST(VirtualLinePacing, OctetPacerKeepsAbsoluteDeadlines) {
  sim::OctetPacer p{38400, 0, 0};
  auto s = p.take(1'000'000);
  EXPECT_EQ(s.start_us, 1'000'000u);
  EXPECT_EQ(s.end_us, 1'000'260u);
  for (int i = 1; i < 3840; ++i) s = p.take(1'000'000);  // all queued at once
  // 3840 slots of 260.41666 us end exactly one second after the first start.
  EXPECT_EQ(s.end_us, 2'000'000u);
  // An octet that comes after the line fell idle starts a new schedule.
  s = p.take(5'000'000);
  EXPECT_EQ(s.start_us, 5'000'000u);
  EXPECT_EQ(s.end_us, 5'000'260u);
  // One that comes while the line is busy waits for its slot.
  s = p.take(5'000'100);
  EXPECT_EQ(s.start_us, 5'000'260u);
}

// Two writers talking at once: the listener gets both streams mixed octet by
// octet, each still in its own order, as a real pair of wires would garble
// them. The paced line shows the mixing deterministically.
TEST(VirtualLineCollision, OverlappingWritersInterleaveEachInOrder) {
  sim::VirtualLine line(sim::LineConfig{38400});
  const int a = line.add_tap();
  const int b = line.add_tap();
  ASSERT_EQ(line.add_pty(here("listener")), 2);
  ASSERT_TRUE(line.start());
  plat::Serial listener;
  ASSERT_TRUE(open_port(listener, here("listener")));

  Octets from_a(100), from_b(100);
  for (std::size_t i = 0; i < 100; ++i) {
    from_a[i] = static_cast<std::uint8_t>(i);
    from_b[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  ASSERT_EQ(line.write(static_cast<std::size_t>(a), from_a), 100);
  ASSERT_EQ(line.write(static_cast<std::size_t>(b), from_b), 100);

  const Octets got = read_n(listener, 200);
  ASSERT_EQ(got.size(), 200u);
  Octets got_a, got_b;
  for (std::uint8_t o : got) (o < 0x80 ? got_a : got_b).push_back(o);
  EXPECT_EQ(got_a, from_a);
  EXPECT_EQ(got_b, from_b);
  // Mixed, not one block after the other: b's first octet comes before a's
  // last. (The two writes are a few calls apart; on a loaded machine that
  // may be a few octets' time, so where the mixing begins is not fixed.)
  const auto first_b = std::find_if(got.begin(), got.end(), [](std::uint8_t o) { return o >= 0x80; });
  const auto last_a = std::find_if(got.rbegin(), got.rend(), [](std::uint8_t o) { return o < 0x80; });
  EXPECT_LT(first_b - got.begin(), got.rend() - last_a - 1);

  // The writers each heard the other's stream, and only that.
  EXPECT_EQ(tap_read_n(line, static_cast<std::size_t>(a), 100), from_b);
  EXPECT_EQ(tap_read_n(line, static_cast<std::size_t>(b), 100), from_a);
}

// In-process stations: a tap that reads, a tap that is handed octets, a
// pty, and the observer all see the same traffic with the right sources.
TEST(VirtualLineTap, TapsAndPtysShareTheLine) {
  sim::VirtualLine line(sim::LineConfig{38400});
  const int reader = line.add_tap();
  std::mutex m;
  std::vector<std::pair<std::size_t, std::uint8_t>> pushed, observed;
  std::vector<std::uint64_t> observed_t;
  const int pushed_tap = line.add_tap([&](std::size_t src, std::uint8_t o, std::uint64_t) {
    std::lock_guard<std::mutex> lock(m);
    pushed.emplace_back(src, o);
  });
  ASSERT_EQ(line.add_pty(here("port")), 2);
  ASSERT_TRUE(line.set_observer([&](std::size_t src, std::uint8_t o, std::uint64_t t) {
    std::lock_guard<std::mutex> lock(m);
    observed.emplace_back(src, o);
    observed_t.push_back(t);
  }));
  ASSERT_EQ(reader, 0);
  ASSERT_EQ(pushed_tap, 1);
  EXPECT_TRUE(line.is_tap(0));
  EXPECT_FALSE(line.is_tap(2));
  EXPECT_EQ(line.path(0), "");
  ASSERT_TRUE(line.start());
  plat::Serial port;
  ASSERT_TRUE(open_port(port, here("port")));

  const Octets from_tap{1, 2, 3};
  ASSERT_EQ(line.write(0, from_tap), 3);
  EXPECT_EQ(read_n(port, 3), from_tap);

  const Octets from_pty{9, 8};
  ASSERT_EQ(port.write(from_pty.data(), from_pty.size()), 2);
  EXPECT_EQ(tap_read_n(line, 0, 2), from_pty);

  const Octets from_pushed{0x77};
  ASSERT_EQ(line.write(1, from_pushed), 1);
  EXPECT_EQ(tap_read_n(line, 0, 1), from_pushed);
  EXPECT_EQ(read_n(port, 1), from_pushed);

  line.stop();
  const std::vector<std::pair<std::size_t, std::uint8_t>> all{
      {0, 1}, {0, 2}, {0, 3}, {2, 9}, {2, 8}, {1, 0x77}};
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(observed, all);
  EXPECT_TRUE(std::is_sorted(observed_t.begin(), observed_t.end()));
  // The receiving tap got everyone's octets but its own.
  EXPECT_EQ(pushed, (std::vector<std::pair<std::size_t, std::uint8_t>>{
                        {0, 1}, {0, 2}, {0, 3}, {2, 9}, {2, 8}}));
}

// The fault stage sits before the observer and the receivers: what it
// changes is what everyone gets, what it drops nobody gets.
TEST(VirtualLineFault, FaultStageRunsBeforeObserverAndReceivers) {
  sim::VirtualLine line;
  const auto w = static_cast<std::size_t>(line.add_tap());
  const auto r = static_cast<std::size_t>(line.add_tap());
  std::vector<std::uint8_t> observed;
  ASSERT_TRUE(line.set_fault([](std::size_t, std::uint8_t& o, std::uint64_t) {
    if (o == 0x42) return sim::OctetFate::Drop;
    o = static_cast<std::uint8_t>(o ^ 0x01);
    return sim::OctetFate::Deliver;
  }));
  ASSERT_TRUE(line.set_observer([&](std::size_t, std::uint8_t o, std::uint64_t) { observed.push_back(o); }));
  ASSERT_TRUE(line.start());
  ASSERT_EQ(line.write(w, Octets{0x10, 0x42, 0x20}), 3);
  EXPECT_EQ(tap_read_n(line, r, 2), (Octets{0x11, 0x21}));
  line.stop();
  EXPECT_EQ(observed, (Octets{0x11, 0x21}));
  EXPECT_EQ(line.counters().dropped, 1u);
  EXPECT_EQ(line.counters().octets, 2u);
}

// A program that never reads its port must not stall the line for the
// others: what does not fit is counted as overrun and the rest goes on.
TEST(VirtualLineFault, AStuckReaderDoesNotStallTheOthers) {
  sim::VirtualLine line;
  const auto w = static_cast<std::size_t>(line.add_tap());
  std::atomic<std::size_t> heard{0};
  ASSERT_EQ(line.add_tap([&](std::size_t, std::uint8_t, std::uint64_t) { heard.fetch_add(1); }), 1);
  ASSERT_EQ(line.add_pty(here("nobody_reads")), 2);
  ASSERT_TRUE(line.start());

  constexpr std::size_t kTotal = 400'000;
  const Octets chunk = pattern(4096);
  std::size_t sent = 0;
  const auto deadline = Clock::now() + kPatience;
  while (sent < kTotal && Clock::now() < deadline) {
    const std::size_t n = std::min(chunk.size(), kTotal - sent);
    const long took = line.write(w, std::span<const std::uint8_t>(chunk.data(), n));
    ASSERT_GE(took, 0);
    sent += static_cast<std::size_t>(took);
    if (took == 0) std::this_thread::yield();
  }
  ASSERT_EQ(sent, kTotal);
  while (heard.load() < kTotal && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(heard.load(), kTotal);
  EXPECT_GT(line.counters().overruns, 0u);
}

// Set-up calls after start, I/O on the wrong kind of endpoint and unknown
// indexes all give a plain refusal.
TEST(VirtualLineMisuse, RefusedPlainly) {
  sim::VirtualLine line;
  EXPECT_FALSE(line.start()) << "no endpoints";
  const auto tap = static_cast<std::size_t>(line.add_tap());
  const auto pushed = static_cast<std::size_t>(line.add_tap([](std::size_t, std::uint8_t, std::uint64_t) {}));
  const auto pty = static_cast<std::size_t>(line.add_pty());
  std::uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(line.write(tap, buf), -1) << "not running";
  ASSERT_TRUE(line.start());
  EXPECT_FALSE(line.start());
  EXPECT_EQ(line.add_tap(), sim::kNoEndpoint);
  EXPECT_EQ(line.add_pty(), sim::kNoEndpoint);
  EXPECT_FALSE(line.set_observer({}));
  EXPECT_FALSE(line.set_fault({}));
  EXPECT_EQ(line.write(pty, buf), -1);
  EXPECT_EQ(line.write(99, buf), -1);
  EXPECT_EQ(line.read(pty, buf, 0), -1);
  EXPECT_EQ(line.read(pushed, buf, 0), -1);
  EXPECT_EQ(line.read(99, buf, 0), -1);
  EXPECT_EQ(line.read(tap, buf, 0), 0);
  EXPECT_EQ(line.path(99), "");
  EXPECT_FALSE(line.path(pty).empty());
  line.stop();
  line.stop();
  EXPECT_FALSE(line.running());
  // And it runs again after a stop.
  ASSERT_TRUE(line.start());
  EXPECT_EQ(line.write(tap, buf), 4);
  line.stop();
}

}  // namespace
