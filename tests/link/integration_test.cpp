// ktflash stations on a virtual RS-485 line at 38400 baud, opened with
// CorbusLink_Init on pseudo-terminals: token passing, a request answered
// from inside the upcall, a silent destination with resends, and a port
// that outlives the other end going away and coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "link/include/corbuslink.h"
#include "link/link_status.h"
#include "platform/sync.h"
#include "sim/virtual_line.h"
#include "tests/link/live_station.h"

namespace {

using namespace livetest;
using Octets = std::vector<std::uint8_t>;

// A paced line with pty endpoints for ktflash ports; frames on it are
// decoded by a watch. Every port opened is closed before the line stops.
class LineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& n : names_) CorbusLink_UnInit(n.c_str());
    line_.stop();
  }

  // A pty endpoint; returns the port name to open.
  std::string add_endpoint(const std::string& tag) {
    const std::string name = port_path(tag);
    EXPECT_NE(line_.add_pty(name), sim::kNoEndpoint);
    names_.push_back(name);
    return name;
  }

  void start() {
    watch_.attach(line_);
    ASSERT_TRUE(line_.start());
  }

  std::size_t count(std::uint8_t type, std::uint8_t from, std::uint8_t to) const {
    return watch_.count([&](const SeenFrame& f) { return f.is(type, from, to); });
  }

  bool wait_count(std::uint8_t type, std::uint8_t from, std::uint8_t to, std::size_t n) const {
    return watch_.wait_until([&](const std::vector<SeenFrame>& frames) {
      return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const SeenFrame& f) {
               return f.is(type, from, to);
             })) >= n;
    });
  }

  // The frames seen, one per line, for a failure message.
  std::string story() const {
    std::string s = "\n";
    for (const SeenFrame& f : watch_.frames()) {
      s += std::to_string(f.t_us / 1000) + " ms: type " + std::to_string(f.type) + " " +
           std::to_string(f.source) + "->" + std::to_string(f.destination) + " data " +
           std::to_string(f.data.size()) + (f.header_ok && f.data_ok ? "" : " BAD") + "\n";
    }
    return s;
  }

  sim::VirtualLine line_{sim::LineConfig{38400}};
  LineWatch watch_;

 private:
  std::vector<std::string> names_;
};

TEST_F(LineTest, TwoStationsPassTheTokenToEachOther) {
  const std::string n3 = add_endpoint("s3"), n4 = add_endpoint("s4");
  start();
  auto p3 = StationProbe::make(n3), p4 = StationProbe::make(n4);
  const CorbusLinkConfig c3 = p3->config(3), c4 = p4->config(4);
  ASSERT_EQ(CorbusLink_Init(&c3), 0);
  ASSERT_EQ(CorbusLink_Init(&c4), 0);

  ASSERT_TRUE(wait_count(kToken, 3, 4, 20)) << story();
  ASSERT_TRUE(wait_count(kToken, 4, 3, 20)) << story();
  // Each offers the token to the layer above when it holds it.
  EXPECT_GT(p3->tokens(), 0u);
  EXPECT_GT(p4->tokens(), 0u);
  // Station 3 found 4 by polling it, and 4 answered.
  EXPECT_GE(count(kPollForMaster, 3, 4), 1u) << story();
  EXPECT_GE(count(kReplyToPoll, 4, 3), 1u) << story();
}

TEST_F(LineTest, ARequestIsAnsweredFromInsideTheUpcallAndTheReplyReachesTheAsker) {
  const std::string n3 = add_endpoint("s3"), n4 = add_endpoint("s4");
  start();
  auto p3 = StationProbe::make(n3), p4 = StationProbe::make(n4);

  const Octets request = {0x01, 0x05, 0x01, 0x01, 0x07};
  Octets answer(300);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(0xA0 + i);
  answer[0] = 0x01;
  answer[1] = 0x85;

  std::atomic<bool> asked{false};
  std::atomic<int> ask_result{-1};
  p3->on_token([&](const char* port) -> std::uint8_t {
    if (asked.exchange(true)) return 0;
    ask_result = CorbusLink_SendFrame(port, 4, request.data(), static_cast<std::uint16_t>(request.size()), 1);
    return ask_result.load() == 0 ? 1 : 0;
  });
  std::atomic<int> answer_result{-1};
  p4->on_upcall([&](const char* port, const Upcall& u) {
    if (u.status == UpcallFrame && u.source == 3 && u.data == request) {
      answer_result =
          CorbusLink_SendFrame(port, 3, answer.data(), static_cast<std::uint16_t>(answer.size()), 0);
    }
  });

  const CorbusLinkConfig c3 = p3->config(3), c4 = p4->config(4);
  ASSERT_EQ(CorbusLink_Init(&c3), 0);
  ASSERT_EQ(CorbusLink_Init(&c4), 0);

  ASSERT_TRUE(p3->wait_until([&] {
    for (const Upcall& u : p3->upcalls()) {
      if (u.status == UpcallFrame && u.source == 4) return true;
    }
    return false;
  })) << story();
  EXPECT_EQ(ask_result.load(), 0);
  EXPECT_EQ(answer_result.load(), 0);

  const auto ups = p3->upcalls();
  const auto reply = std::find_if(ups.begin(), ups.end(), [](const Upcall& u) { return u.source == 4; });
  ASSERT_NE(reply, ups.end());
  EXPECT_EQ(reply->status, UpcallFrame);
  EXPECT_EQ(reply->length, static_cast<std::int32_t>(answer.size()));
  EXPECT_EQ(reply->data, answer);
  // No other outcome of the request was reported.
  for (const Upcall& u : ups) EXPECT_EQ(u.status, UpcallFrame);

  EXPECT_EQ(count(kDataExpectingReply, 3, 4), 1u) << story();
  EXPECT_EQ(count(kDataNotExpectingReply, 4, 3), 1u) << story();
}

// A request to a station nobody answers for: sent three times with
// MaxRequestResend 2, each after the reply time-out of the one before, then
// reported once as UpcallNoReply. The time-out follows the caller's reply
// time-out t: q + 125 - (q mod 125) ms with q = t / 4.
struct SilentCase {
  const char* what;
  bool extended;               // CorbusLink_SendFrameEx with `reply_timeout`
  std::uint16_t reply_timeout;
  std::uint64_t expected_ms;
};

class SilentDestination : public LineTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentDestination, EndsInNoReplyAfterTwoResends) {
  const SilentCase k = GetParam();
  const std::string n3 = add_endpoint("s3");
  add_endpoint("quiet");  // a listener that never answers
  start();
  auto p3 = StationProbe::make(n3);
  const Octets request = {0x01, 0x02};
  std::atomic<bool> asked{false};
  std::atomic<std::uint64_t> sent_us{0}, no_reply_us{0};
  // The link counts its time in 2 ms ticks and drops the ticks a held-up
  // machine missed, so on a busy machine its waits last longer than the
  // clock says. A timer of the same kind in the test counts what that time
  // was.
  std::atomic<std::uint64_t> ticks{0}, sent_tick{0}, no_reply_tick{0};
  plat::PeriodicTimer link_like_clock;
  ASSERT_TRUE(link_like_clock.start(2, [&] { ticks.fetch_add(1); }));
  p3->on_upcall([&](const char*, const Upcall& u) {
    if (u.status != UpcallNoReply) return;
    no_reply_us = plat::monotonic_us();
    no_reply_tick = ticks.load();
  });
  p3->on_token([&](const char* port) -> std::uint8_t {
    if (asked.exchange(true)) return 0;
    sent_us = plat::monotonic_us();
    sent_tick = ticks.load();
    const std::uint8_t r = k.extended
                               ? CorbusLink_SendFrameEx(port, 9, request.data(), 2, 1, k.reply_timeout)
                               : CorbusLink_SendFrame(port, 9, request.data(), 2, 1);
    return r == 0 ? 1 : 0;
  });
  const CorbusLinkConfig c3 = p3->config(3);
  ASSERT_EQ(CorbusLink_Init(&c3), 0);
  ASSERT_EQ(CorbusLink_SetMaxRequestResend(n3.c_str(), 2), 0);

  ASSERT_TRUE(p3->wait_until([&] { return !p3->upcalls().empty(); })) << story();
  // Nothing more comes for this request.
  plat::sleep_ms(800);
  const auto ups = p3->upcalls();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].status, UpcallNoReply);
  EXPECT_TRUE(ups[0].data_null);
  EXPECT_EQ(ups[0].source, 0);
  EXPECT_EQ(ups[0].length, 0);

  std::vector<SeenFrame> sends;
  for (const SeenFrame& f : watch_.frames()) {
    if (f.is(kDataExpectingReply, 3, 9)) sends.push_back(f);
  }
  ASSERT_EQ(sends.size(), 3u) << story();
  for (const SeenFrame& f : sends) EXPECT_EQ(f.data, request);
  // Three reply time-outs passed between the first send and the report,
  // as the station's own thread saw them (the line's relay may run late on
  // a busy machine, so the gaps seen on the line are not the measure). The
  // 2 ms timer steps make it a little early at most; never earlier by the
  // clock. Not much later in the link's own time, which leaves out what the
  // machine stalled.
  const std::uint64_t took_ms = (no_reply_us.load() - sent_us.load()) / 1000;
  const std::uint64_t link_ms = 2 * (no_reply_tick.load() - sent_tick.load());
  link_like_clock.stop();
  EXPECT_GE(took_ms, 3 * k.expected_ms - 12) << story();
  EXPECT_LT(link_ms, 3 * k.expected_ms + 1500) << "by the clock " << took_ms << " ms\n" << story();
}

INSTANTIATE_TEST_SUITE_P(
    ReplyTimeouts, SilentDestination,
    ::testing::Values(SilentCase{"SendFrame", false, 0, 250},
                      SilentCase{"SendFrameEx1000", true, 1000, 375}),
    [](const ::testing::TestParamInfo<SilentCase>& p) { return std::string(p.param.what); });

TEST_F(LineTest, APortOutlivesTheOtherEndClosingAndReopening) {
  const std::string n3 = add_endpoint("s3"), n4 = add_endpoint("s4");
  start();
  auto p3 = StationProbe::make(n3), p4 = StationProbe::make(n4);
  const CorbusLinkConfig c3 = p3->config(3), c4 = p4->config(4);
  ASSERT_EQ(CorbusLink_Init(&c3), 0);
  ASSERT_EQ(CorbusLink_Init(&c4), 0);
  ASSERT_TRUE(wait_count(kToken, 4, 3, 5)) << story();

  ASSERT_EQ(CorbusLink_UnInit(n4.c_str()), 0);
  watch_.clear();
  // Station 3 loses its successor, looks for another and keeps the token.
  ASSERT_TRUE(wait_count(kPollForMaster, 3, 5, 1)) << story();
  const std::size_t tokens_alone = p3->tokens();
  ASSERT_TRUE(p3->wait_until([&] { return p3->tokens() > tokens_alone + 10; }));

  ASSERT_EQ(CorbusLink_Init(&c4), 0);
  watch_.clear();
  ASSERT_TRUE(wait_count(kToken, 3, 4, 5)) << story();
  ASSERT_TRUE(wait_count(kToken, 4, 3, 5)) << story();
  lnk::LinkPortCounters counters;
  ASSERT_TRUE(lnk::link_port_counters(n3, counters));
  EXPECT_GT(counters.octets_received, 0u);
  EXPECT_GT(counters.frames_sent, 0u);
  EXPECT_EQ(counters.read_failures, 0u);
  EXPECT_EQ(counters.write_failures, 0u);
}

}  // namespace
