// The USB adapter model: how long the chip holds what it hears, how a full
// buffer goes at once, and echo; first on the model's own clock, then on a
// running line.
#include "sim/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "platform/sync.h"
#include "sim/virtual_line.h"

namespace {

using Octets = std::vector<std::uint8_t>;

constexpr std::uint64_t kMs = 1000;

sim::AdapterSettings ftdi(std::uint32_t latency_ms) {
  sim::AdapterSettings a;
  a.latency_ms = latency_ms;
  return a;
}

// --- The model on its own clock (microseconds). ---

TEST(AdapterModel, AnOctetWaitsForTheNextFiringOfTheFreeRunningTimer) {
  struct Case {
    std::uint32_t latency_ms;
    std::uint64_t origin_us;
    std::uint64_t arrives_us;
    std::uint64_t goes_us;
  };
  const Case cases[] = {
      {16, 0, 1 * kMs, 16 * kMs},                 // early in a period: almost the whole latency
      {16, 0, 15'900, 16 * kMs},                  // late in a period: almost none
      {16, 0, 16 * kMs, 16 * kMs},                // on a firing
      {16, 0, 16 * kMs + 1, 32 * kMs},            // just after one: the next
      {16, 5 * kMs, 20 * kMs, 21 * kMs},          // the timer's phase is its own
      {1, 0, 2'500, 3 * kMs},                     // 1 ms: at most 1 ms late
      {255, 0, 300 * kMs, 510 * kMs},             // the longest timer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("latency " + std::to_string(c.latency_ms) + " ms, arrives at " + std::to_string(c.arrives_us));
    sim::AdapterBuffer b(ftdi(c.latency_ms), c.origin_us);
    b.push(0x42, c.arrives_us);
    ASSERT_EQ(b.due_us(), c.goes_us);
    Octets out;
    EXPECT_EQ(b.take_due(c.goes_us - 1, out), 0u) << "never before the timer fires";
    EXPECT_EQ(b.take_due(c.goes_us, out), 1u);
    EXPECT_EQ(out, Octets{0x42});
    EXPECT_FALSE(b.due_us()) << "nothing held";
  }
}

TEST(AdapterModel, AFrameGoesWithTheFiringAfterItsFirstOctetAndWhatCameLaterWaits) {
  sim::AdapterBuffer b(ftdi(16), 0);
  // An 8-octet token at 38400 baud (260 us an octet) that spans a firing.
  for (int i = 0; i < 8; ++i) b.push(static_cast<std::uint8_t>(i), 15 * kMs + static_cast<std::uint64_t>(i) * 260);
  ASSERT_EQ(b.due_us(), 16 * kMs);
  Octets out;
  // The relay comes late: only what had reached the chip by the firing goes
  // with it (15.00 .. 15.78 ms: four octets); the rest waits for the next.
  EXPECT_EQ(b.take_due(17 * kMs, out), 4u);
  EXPECT_EQ(out, (Octets{0, 1, 2, 3}));
  EXPECT_EQ(b.due_us(), 32 * kMs);
  EXPECT_EQ(b.take_due(32 * kMs, out), 4u);
  EXPECT_EQ(out, (Octets{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AdapterModel, AFullBufferGoesAtOnceInPacketsOf62) {
  sim::AdapterBuffer b(ftdi(16), 0);
  // A 146-octet block request heard from 0.1 ms on, one octet every 0.26 ms.
  const auto at = [](std::size_t i) { return 100 + static_cast<std::uint64_t>(i) * 260; };
  Octets frame(146);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i * 7);
    b.push(frame[i], at(i));
  }
  // The 62nd octet (15.96 ms) fills the first packet before the first
  // firing at 16 ms: it goes at once.
  ASSERT_EQ(b.due_us(), at(61));
  Octets out;
  EXPECT_EQ(b.take_due(at(61) - 1, out), 0u);
  EXPECT_EQ(b.take_due(at(61), out), 62u);
  // The next 62 would fill at 32.08 ms, but the timer fires at 32 ms first
  // and sends the 61 octets that had come by then.
  ASSERT_EQ(b.due_us(), 32 * kMs);
  EXPECT_EQ(b.take_due(32 * kMs, out), 61u);
  // The last 23 came after that firing and wait for the one at 48 ms.
  ASSERT_EQ(b.due_us(), 48 * kMs);
  EXPECT_EQ(b.take_due(47 * kMs, out), 0u);
  EXPECT_EQ(b.take_due(48 * kMs, out), 23u);
  EXPECT_EQ(out, frame) << "in order, nothing lost or added";
}

// --- On a running line. ---

using Clock = std::chrono::steady_clock;

std::string here(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "./" + std::string(info->test_suite_name()) + "." + info->name() + "." + name;
}

struct Arrival {
  std::uint8_t octet;
  std::uint64_t t_us;
};

// Reads `n` octets, noting when each came; gives up after 10 s.
std::vector<Arrival> read_timed(plat::Serial& s, std::size_t n) {
  std::vector<Arrival> got;
  std::uint8_t buf[256];
  const std::uint64_t give_up = plat::monotonic_us() + 10'000'000;
  while (got.size() < n && plat::monotonic_us() < give_up) {
    const long r = s.read(buf, std::min(sizeof buf, n - got.size()));
    if (r < 0) break;
    const std::uint64_t t = plat::monotonic_us();
    for (long i = 0; i < r; ++i) got.push_back({buf[i], t});
  }
  return got;
}

Octets octets_of(const std::vector<Arrival>& a) {
  Octets o;
  for (const Arrival& x : a) o.push_back(x.octet);
  return o;
}

class AdapterOnALine : public ::testing::Test {
 protected:
  // Endpoint 0 plain, endpoint 1 behind `adapter`.
  void start(const sim::AdapterSettings& adapter) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(line_.add_pty(here("ttyA" + std::to_string(i))), i);
    ASSERT_TRUE(line_.set_adapter(1, adapter));
    before_start_us_ = plat::monotonic_us();
    ASSERT_TRUE(line_.start());
    after_start_us_ = plat::monotonic_us();
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(port_[i].open(line_.path(i), 38400), plat::SerialError::None);
      ASSERT_TRUE(port_[i].set_read_timeouts(plat::ReadTimeouts::total(50)));
    }
  }

  // Paced, so that the line says how late its relay came (a busy machine).
  sim::VirtualLine line_{sim::LineConfig{38400}};
  plat::Serial port_[2];
  std::uint64_t before_start_us_ = 0;
  std::uint64_t after_start_us_ = 0;
};

TEST_F(AdapterOnALine, OctetsComeOnlyWhenTheTimerFiresAndAFullBufferAtOnce) {
  // A long timer, so that what the chip does stands out from how busy the
  // machine is: its first firing comes 255 ms after the line started.
  start(ftdi(255));
  const std::uint64_t first_firing = before_start_us_ + 255 * kMs;
  ASSERT_LT(plat::monotonic_us(), first_firing) << "the machine is too slow for this test";
  const Octets sent = [] {
    Octets o(63);
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = static_cast<std::uint8_t>(0x80 + i);
    return o;
  }();
  ASSERT_EQ(port_[0].write(sent.data(), sent.size()), 63);
  const std::vector<Arrival> got = read_timed(port_[1], 63);
  ASSERT_EQ(octets_of(got), sent);
  // 62 fill the buffer and go at once; the 63rd waits for the timer.
  EXPECT_GE(got[62].t_us, first_firing);
  const sim::LineCounters c = line_.counters();
  if (c.longest_late_us < 100 * kMs) {
    // Unless the relay itself was held up that long (a busy machine).
    EXPECT_LT(got[61].t_us, first_firing) << "a full buffer does not wait for the timer";
  }
  // The plain endpoint hears at once what the adapter's endpoint sends.
  const Octets answer{0x01, 0x02};
  ASSERT_EQ(port_[1].write(answer.data(), answer.size()), 2);
  EXPECT_EQ(octets_of(read_timed(port_[0], 2)), answer);
}

TEST_F(AdapterOnALine, AnEchoingAdapterHearsItsOwnOctetsInOrderWithTheOthers) {
  sim::AdapterSettings a;
  a.echo = true;
  start(a);
  const Octets own{0x55, 0xFF, 0x00, 0x04, 0x03, 0x00, 0x00, 0x73};
  ASSERT_EQ(port_[1].write(own.data(), own.size()), 8);
  EXPECT_EQ(octets_of(read_timed(port_[1], 8)), own) << "its own frame, back";
  EXPECT_EQ(octets_of(read_timed(port_[0], 8)), own);
  // The plain endpoint does not hear itself; the echoing one hears it.
  const Octets other{0x11, 0x22};
  ASSERT_EQ(port_[0].write(other.data(), other.size()), 2);
  EXPECT_EQ(octets_of(read_timed(port_[1], 2)), other);
  const Octets last{0x33};
  ASSERT_EQ(port_[1].write(last.data(), last.size()), 1);
  EXPECT_EQ(octets_of(read_timed(port_[0], 1)), last) << "nothing of its own before this";
  EXPECT_EQ(octets_of(read_timed(port_[1], 1)), last);
}

TEST_F(AdapterOnALine, AnEchoComesThroughTheAdaptersBufferToo) {
  sim::AdapterSettings a = ftdi(255);
  a.echo = true;
  start(a);
  const std::uint64_t first_firing = before_start_us_ + 255 * kMs;
  ASSERT_LT(plat::monotonic_us(), first_firing) << "the machine is too slow for this test";
  const Octets own{0xA1, 0xA2, 0xA3};
  ASSERT_EQ(port_[1].write(own.data(), own.size()), 3);
  const std::vector<Arrival> got = read_timed(port_[1], 3);
  ASSERT_EQ(octets_of(got), own);
  EXPECT_GE(got[0].t_us, first_firing);
}

TEST(AdapterMisuse, OnlyAPtyBeforeTheLineStartsWithSettingsAChipCanHave) {
  sim::VirtualLine line(sim::LineConfig{0});
  const int pty = line.add_pty();
  const int tap = line.add_tap();
  ASSERT_GE(pty, 0);
  ASSERT_GE(tap, 0);
  EXPECT_FALSE(line.set_adapter(static_cast<std::size_t>(tap), ftdi(16)));
  EXPECT_FALSE(line.set_adapter(9, ftdi(16)));
  EXPECT_FALSE(line.set_adapter(static_cast<std::size_t>(pty), ftdi(256)));
  sim::AdapterSettings none = ftdi(16);
  none.buffer_octets = 0;
  EXPECT_FALSE(line.set_adapter(static_cast<std::size_t>(pty), none));
  EXPECT_TRUE(line.set_adapter(static_cast<std::size_t>(pty), ftdi(16)));
  ASSERT_TRUE(line.start());
  EXPECT_FALSE(line.set_adapter(static_cast<std::size_t>(pty), ftdi(1)));
}

}  // namespace
