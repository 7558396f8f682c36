// The transmitter: medium-access rules, the turnaround pause, what a frame
// leaves behind (NoReplyPending, FrameOctets, LastRequest), the test hooks
// that change the encoding, and the refusal of oversize data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/echo.h"
#include "link/transmitter.h"
#include "tests/link/line_harness.h"

namespace {

using lnk::FrameType;
using lnktest::make_frame;
using lnktest::Station;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint8_t kTS = 3;
constexpr std::uint8_t kTokenSource = 4;

std::uint8_t tx(Station& s, FrameType type, std::uint8_t dest, const Octets& data) {
  return lnk::transmit(s.port, s.line, type, dest, std::span<const std::uint8_t>(data));
}

TEST(Transmitter, AccessRules) {
  const Octets repeated = {0x55, 0xFF, 0x00, kTS, kTokenSource, 0x00, 0x00, 0x5A};
  Octets padded_repeat = repeated;
  padded_repeat.insert(padded_repeat.begin(), 0xFF);
  const Octets other_token = {0x55, 0xFF, 0x00, kTS, 9, 0x00, 0x00, 0x5A};
  // The token we passed to the station that now gives it back, and its
  // echo (an adapter that echoes) before the repetition.
  const Octets our_token = make_frame(FrameType::Token, kTokenSource, kTS);
  Octets echo_then_repeat = our_token;
  echo_then_repeat.insert(echo_then_repeat.end(), repeated.begin(), repeated.end());
  Octets cut_echo_then_other(our_token.begin(), our_token.begin() + 4);
  cut_echo_then_other.push_back(0x11);
  struct Case {
    std::string name;
    bool token_just_received;
    std::uint32_t token_age;
    Octets pending;
    bool jamming;
    std::uint32_t answer_timer;  // 0: not answering
    bool services_off;
    bool sent;
    std::size_t pending_after;
    Octets written_before = {};  // our last frame, which may come back
  };
  const Case cases[] = {
      {"first frame after the token, line quiet", true, 40, {}, false, 0, false, true, 0},
      {"token 96 ms old", true, 96, {}, false, 0, false, true, 0},
      {"token 98 ms old", true, 98, {0x55}, false, 0, false, false, 0},
      {"repetition of the token pending", true, 10, repeated, false, 0, false, true, 0},
      {"pad then a repetition of the token", true, 10, padded_repeat, false, 0, false, true, 0},
      {"a token from another station pending", true, 10, other_token, false, 0, false, false, 0},
      {"half a frame pending after the token", true, 10, {0x55, 0xFF, 0x00, kTS}, false, 0, false,
       false, 0},
      {"the token's pad octet pending", true, 10, {0xFF}, false, 0, false, true, 0},
      {"later frame, one octet pending", false, 0, {0x55}, false, 0, false, false, 0},
      {"later frame, a lone pad octet", false, 0, {0xFF}, false, 0, false, true, 0},
      {"later frame, pad and more", false, 0, {0xFF, 0x55}, false, 0, false, false, 0},
      {"jammed", false, 0, {}, true, 0, false, false, 0},
      {"answer 44 ms after the request", false, 0, {}, false, 44, false, true, 0},
      {"answer 46 ms after the request", false, 0, {}, false, 46, false, false, 0},
      {"master services off: no rules", false, 0, {0x55}, false, 60, true, true, 1},
      // The repetition begins as our own last token did: it is still the
      // repetition, not half of our echo.
      {"repetition pending after our token to its sender", true, 10, repeated, false, 0, false, true, 0,
       our_token},
      {"our token's echo, then the repetition", true, 10, echo_then_repeat, false, 0, false, true, 0,
       our_token},
      {"later frame, our last frame's echo pending", false, 0, our_token, false, 0, false, true, 0, our_token},
      {"later frame, our echo cut short by another octet", false, 0, cut_echo_then_other, false, 0, false,
       false, 0, our_token},
  };
  const Octets data = {0x01, 0x02};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(kTS);
    s.st().SourceAddress = kTokenSource;
    s.st().SilenceTimer.store(10);
    s.st().TokenJustReceived = c.token_just_received;
    s.st().TokenAgeTimer.store(c.token_age);
    s.st().Answering = c.answer_timer > 0;
    s.st().AnswerTimer.store(c.answer_timer);
    s.port.control.Jamming.store(c.jamming);
    s.port.control.MasterServicesDisabled.store(c.services_off ? 1 : 0);
    s.line.feed(c.pending);
    if (!c.written_before.empty()) lnk::echo_expect(s.port, c.written_before);

    const std::uint8_t r = tx(s, FrameType::DataExpectingReply, 9, data);

    EXPECT_EQ(r, c.sent ? lnk::kSent : lnk::kRefused);
    EXPECT_EQ(s.line.pending_count(), c.pending_after);
    // A request is kept for a resend whether or not it went out.
    EXPECT_EQ(s.st().LastRequest.Destination, 9);
    EXPECT_EQ(s.st().LastRequest.Length, 2);
    EXPECT_EQ(s.st().LastRequest.Data[1], 0x02);
    if (c.sent) {
      ASSERT_EQ(s.line.frames.size(), 1u);
      EXPECT_EQ(s.line.written, make_frame(FrameType::DataExpectingReply, 9, kTS, data));
      EXPECT_FALSE(s.st().NoReplyPending);
      if (c.token_just_received) {
        EXPECT_FALSE(s.st().TokenJustReceived);
        EXPECT_EQ(s.st().TokenAgeTimer.load(), 0u);
      }
    } else {
      EXPECT_TRUE(s.line.written.empty());
      EXPECT_TRUE(s.st().NoReplyPending) << "a refused request leaves no reply pending";
      EXPECT_EQ(s.st().TokenJustReceived, c.token_just_received);
    }
  }
}

TEST(Transmitter, TurnaroundPauseBeforeTheFirstOctet) {
  struct Case {
    std::uint32_t silence;
    bool services_off;
    std::vector<std::uint32_t> sleeps;
  };
  for (const Case& c : {Case{0, false, {3}}, Case{2, false, {1}}, Case{4, false, {}},
                        Case{100, false, {}}, Case{0, true, {}}}) {
    SCOPED_TRACE("silence " + std::to_string(c.silence) + " services off " +
                 std::to_string(c.services_off));
    Station s(kTS);
    s.port.control.MasterServicesDisabled.store(c.services_off ? 1 : 0);
    s.st().SilenceTimer.store(c.silence);
    ASSERT_EQ(tx(s, FrameType::Token, 4, {}), lnk::kSent);
    EXPECT_EQ(s.line.sleeps, c.sleeps);
  }
}

TEST(Transmitter, WritesUnderTheLockAndRestartsSilenceAfterEveryOctet) {
  Station s(kTS);
  s.st().SilenceTimer.store(20);
  s.line.ms_per_written_octet = 2;  // each octet takes a timer tick on the line
  const int discards_before = s.line.discard_output_count;
  ASSERT_EQ(tx(s, FrameType::DataNotExpectingReply, 9, {1, 2, 3, 4, 5}), lnk::kSent);

  EXPECT_EQ(s.line.discard_output_count, discards_before + 1);
  EXPECT_FALSE(s.line.wrote_outside_lock);
  EXPECT_FALSE(s.line.lock_misused);
  EXPECT_EQ(s.line.lock_depth, 0);
  ASSERT_EQ(s.line.written.size(), 15u);
  ASSERT_EQ(s.line.silence_at_write.size(), 15u);
  EXPECT_EQ(s.line.silence_at_write[0], 20u);
  for (std::size_t i = 1; i < 15; ++i) EXPECT_EQ(s.line.silence_at_write[i], 0u) << i;
  EXPECT_EQ(s.st().SilenceTimer.load(), 0u);
  // One notification, with exactly the octets written.
  ASSERT_EQ(s.line.frames.size(), 1u);
  EXPECT_EQ(s.line.frames[0].octets, s.line.written);
}

TEST(Transmitter, NoReplyPendingAndFrameOctets) {
  struct Case {
    std::string name;
    FrameType type;
    std::size_t n;
    bool framing_off;
    bool no_reply_before;
    bool no_reply_after;
    std::uint16_t frame_octets;
  };
  const Case cases[] = {
      {"request of 10 octets", FrameType::DataExpectingReply, 10, false, true, false, 20},
      {"answer of 10 octets", FrameType::DataNotExpectingReply, 10, false, false, true, 20},
      {"token leaves the flag (set)", FrameType::Token, 0, false, true, true, 8},
      {"token leaves the flag (clear)", FrameType::Token, 0, false, false, false, 8},
      {"request, framing off", FrameType::DataExpectingReply, 10, true, true, false, 18},
      {"largest request", FrameType::DataExpectingReply, 501, false, true, false, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(kTS);
    s.st().SilenceTimer.store(10);
    s.st().NoReplyPending = c.no_reply_before;
    s.port.control.FramingDisabled.store(c.framing_off ? 1 : 0);
    ASSERT_EQ(tx(s, c.type, 9, Octets(c.n, 0x42)), lnk::kSent);
    EXPECT_EQ(s.st().NoReplyPending, c.no_reply_after);
    EXPECT_EQ(s.st().FrameOctets, c.frame_octets);
    EXPECT_EQ(s.line.written.size(), c.framing_off ? c.n : (c.n == 0 ? 8 : c.n + 10));
  }
}

TEST(Transmitter, OversizeDataIsRefusedBeforeAnythingHappens) {
  Station s(kTS);
  s.st().SilenceTimer.store(10);
  ASSERT_EQ(tx(s, FrameType::DataExpectingReply, 9, {1, 2}), lnk::kSent);
  s.line.written.clear();
  const int discards = s.line.discard_output_count;
  s.st().NoReplyPending = true;

  for (std::size_t n : {502u, 600u}) {
    SCOPED_TRACE("data length " + std::to_string(n));
    EXPECT_EQ(tx(s, FrameType::DataExpectingReply, 10, Octets(n, 0x11)), lnk::kRefused);
    EXPECT_TRUE(s.line.written.empty());
    EXPECT_EQ(s.line.discard_output_count, discards);
    EXPECT_TRUE(s.st().NoReplyPending);
    // The saved request is still the last one that fitted.
    EXPECT_EQ(s.st().LastRequest.Destination, 9);
    EXPECT_EQ(s.st().LastRequest.Length, 2);
  }
  // A pointer that is missing while a length is given is refused as well.
  EXPECT_EQ(lnk::transmit(s.port, s.line, FrameType::DataNotExpectingReply, 9, nullptr, 4),
            lnk::kRefused);
  EXPECT_TRUE(s.line.written.empty());
}

TEST(Transmitter, CorruptedChecksumIsUsedOnlyByTheNextFrameWithData) {
  Station s(kTS);
  s.st().SilenceTimer.store(10);
  s.port.control.CorruptNextChecksum.store(true);

  ASSERT_EQ(tx(s, FrameType::Token, 4, {}), lnk::kSent);
  EXPECT_TRUE(s.line.frames.back().header_ok);
  EXPECT_TRUE(s.port.control.CorruptNextChecksum.load()) << "a frame without data keeps it";

  ASSERT_EQ(tx(s, FrameType::DataNotExpectingReply, 4, {1, 2, 3}), lnk::kSent);
  EXPECT_TRUE(s.line.frames.back().header_ok);
  EXPECT_FALSE(s.line.frames.back().data_ok);
  EXPECT_FALSE(s.port.control.CorruptNextChecksum.load());

  ASSERT_EQ(tx(s, FrameType::DataNotExpectingReply, 4, {1, 2, 3}), lnk::kSent);
  EXPECT_TRUE(s.line.frames.back().data_ok) << "the frame after carries a correct check";

  // With framing off the corruption is used up without a trace.
  s.port.control.CorruptNextChecksum.store(true);
  s.port.control.FramingDisabled.store(1);
  s.line.written.clear();
  ASSERT_EQ(tx(s, FrameType::DataNotExpectingReply, 4, {7, 8}), lnk::kSent);
  EXPECT_EQ(s.line.written, (Octets{7, 8}));
  EXPECT_FALSE(s.port.control.CorruptNextChecksum.load());
}

TEST(Transmitter, FramingOffFrameWithoutDataWritesNothing) {
  Station s(kTS);
  s.st().SilenceTimer.store(10);
  s.port.control.FramingDisabled.store(1);
  ASSERT_EQ(tx(s, FrameType::Token, 4, {}), lnk::kSent);
  EXPECT_TRUE(s.line.written.empty());
  EXPECT_TRUE(s.line.frames.empty()) << "no notification for nothing written";
  EXPECT_EQ(s.st().FrameOctets, 8);
}

TEST(Transmitter, ReplyTimeoutFromTheLayerAbove) {
  struct Case {
    std::uint16_t t;
    std::uint16_t expected;
  };
  for (const Case& c : {Case{512, 250}, Case{0, 125}, Case{500, 250}, Case{1000, 375},
                        Case{65535, 16500}}) {
    SCOPED_TRACE("t " + std::to_string(c.t));
    Station s(kTS);
    s.st().SilenceTimer.store(10);
    ASSERT_EQ(s.send_data(9, {1}, true, c.t), lnk::kSent);
    EXPECT_EQ(s.st().ReplyTimeout.load(), c.expected);
    EXPECT_EQ(s.st().FrameAbortTimeout.load(), c.expected);
  }

  Station s(kTS);
  s.st().SilenceTimer.store(10);
  s.st().ReplyTimeout.store(777);
  ASSERT_EQ(s.send_data(9, {1}, false, 1000), lnk::kSent);
  EXPECT_EQ(s.st().ReplyTimeout.load(), 777) << "an answer leaves the reply wait alone";

  // Set even when the request is refused.
  s.port.control.Jamming.store(true);
  EXPECT_EQ(s.send_data(9, {1}, true, 1000), lnk::kRefused);
  EXPECT_EQ(s.st().ReplyTimeout.load(), 375);
}

}  // namespace
