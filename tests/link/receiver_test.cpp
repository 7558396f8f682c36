// The frame receiver, octet by octet: states, counters, time-outs, errors,
// the 501-octet limit, and the immediate upcall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/receiver.h"
#include "tests/link/line_harness.h"

namespace {

using lnk::FrameType;
using lnk::MasterState;
using lnk::ReceiveState;
using lnktest::make_frame;
using lnktest::make_header;
using lnktest::Station;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint8_t kTS = 3;

// One receive step for one octet, without the cycle's master step: what the
// receiver alone does with it.
void rx(Station& s, std::uint8_t octet, bool error = false) {
  lnk::channel_deliver_octet(s.port.channel, octet, error);
  lnk::receive_step(s.port, s.line);
}

void rx_all(Station& s, const Octets& octets) {
  for (std::uint8_t o : octets) rx(s, o);
}

Octets concat(Octets a, const Octets& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Octets pattern(std::size_t n) {
  Octets d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return d;
}

TEST(Receiver, StatesFlagsAndEventsAfterOctetSequences) {
  const Octets token_for_us = make_frame(FrameType::Token, kTS, 4);
  Octets bad_header = token_for_us;
  bad_header[7] ^= 0x01;
  struct Case {
    std::string name;
    Octets octets;
    ReceiveState state;
    bool invalid;
    std::uint16_t events;
  };
  const Case cases[] = {
      {"first preamble octet", {0x55}, ReceiveState::PREAMBLE, false, 1},
      {"repeated first preamble octets", {0x55, 0x55, 0x55}, ReceiveState::PREAMBLE, false, 3},
      {"whole preamble", {0x55, 0xFF}, ReceiveState::HEADER, false, 2},
      {"55 then another octet", {0x55, 0x01}, ReceiveState::IDLE, false, 2},
      {"55 then 00", {0x55, 0x00}, ReceiveState::IDLE, false, 2},
      {"noise in IDLE", {0x00, 0x13, 0xFF}, ReceiveState::IDLE, false, 3},
      {"bad header check", bad_header, ReceiveState::IDLE, true, 8},
      {"header for us announcing 502", make_header(6, kTS, 4, 502), ReceiveState::IDLE, true, 8},
      {"broadcast announcing 502", make_header(6, 255, 4, 502), ReceiveState::IDLE, true, 8},
      {"other station's header announcing 502", make_header(6, 9, 4, 502), ReceiveState::IDLE,
       false, 8},
      {"header for us announcing 501", make_header(6, kTS, 4, 501), ReceiveState::DATA, false, 8},
      {"other station's frame: data dropped and counted in IDLE",
       make_frame(FrameType::DataNotExpectingReply, 9, 4, {0x01, 0x02, 0x03}),
       ReceiveState::IDLE, false, 13},
      {"0x55 in another station's data starts a preamble",
       concat(make_header(6, 9, 4, 2), {0x55}), ReceiveState::PREAMBLE, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(kTS);
    rx_all(s, c.octets);
    EXPECT_EQ(s.st().receive_state, c.state);
    EXPECT_EQ(s.st().ReceivedInvalidFrame, c.invalid);
    EXPECT_EQ(s.st().EventCount, c.events);
    EXPECT_FALSE(s.port.channel.DataAvailable.load()) << "every octet is consumed";
    EXPECT_TRUE(s.upcalls.empty());
  }
}

TEST(Receiver, FramesUpToTheLimitAreHandedUpWhateverPrecedesThem) {
  struct Case {
    Octets prefix;
    std::size_t n;
  };
  for (const Case& c : {Case{{}, 1}, Case{{0x55, 0x55}, 7}, Case{{0x00, 0x55, 0x13}, 300},
                        Case{{}, 501}}) {
    SCOPED_TRACE("data length " + std::to_string(c.n));
    Station s(kTS);
    const Octets data = pattern(c.n);
    s.line.feed(concat(c.prefix, make_frame(FrameType::DataNotExpectingReply, kTS, 4, data)));
    s.run_until([&] { return !s.upcalls.empty(); }, 100);
    ASSERT_EQ(s.upcalls.size(), 1u);
    EXPECT_EQ(s.upcalls[0].status, UpcallFrame);
    EXPECT_EQ(s.upcalls[0].source, 4);
    EXPECT_EQ(s.upcalls[0].length, static_cast<std::int32_t>(c.n));
    EXPECT_EQ(s.upcalls[0].data, data);
    EXPECT_FALSE(s.st().ReceivedValidFrame);
  }
}

TEST(Receiver, FrameWithoutDataIsActedOnAtItsCheckOctet) {
  // A poll for this station is answered from inside the receive step of its
  // last octet.
  Station s(kTS);
  const Octets poll = make_frame(FrameType::PollForMaster, kTS, 7);
  rx_all(s, Octets(poll.begin(), poll.end() - 1));
  EXPECT_TRUE(s.line.frames.empty());
  rx(s, poll.back());
  ASSERT_EQ(s.line.frames.size(), 1u);
  EXPECT_TRUE(s.line.frames[0].is(FrameType::ReplyToPollForMaster, 7));

  // A broadcast without data, while a reply is awaited, likewise.
  Station w(kTS);
  w.st().master_state = MasterState::WAIT_FOR_REPLY;
  w.st().ReplyTimeout.store(1000);
  const Octets broadcast = make_frame(FrameType::DataNotExpectingReply, 255, 4);
  rx_all(w, Octets(broadcast.begin(), broadcast.end() - 1));
  EXPECT_TRUE(w.upcalls.empty());
  rx(w, broadcast.back());
  ASSERT_EQ(w.upcalls.size(), 1u);
  EXPECT_EQ(w.upcalls[0].status, UpcallUnexpectedFrame);
}

TEST(Receiver, BadDataCheckRunsTheMasterAtOnce) {
  Octets frame = make_frame(FrameType::DataNotExpectingReply, kTS, 4, {1, 2, 3});
  frame.back() ^= 0x40;

  Station waiting(kTS);
  waiting.st().master_state = MasterState::WAIT_FOR_REPLY;
  waiting.st().ReplyTimeout.store(1000);
  waiting.st().ReceivedValidFrame = true;  // stale: the bad check must clear it
  rx_all(waiting, frame);
  ASSERT_EQ(waiting.upcalls.size(), 1u);
  EXPECT_EQ(waiting.upcalls[0].status, UpcallBadReply);
  EXPECT_TRUE(waiting.upcalls[0].data_null);
  EXPECT_FALSE(waiting.st().ReceivedValidFrame);
  EXPECT_FALSE(waiting.st().ReceivedInvalidFrame);
  EXPECT_EQ(waiting.st().receive_state, ReceiveState::IDLE);

  // In IDLE the lost frame is noted and forgotten; nothing goes up.
  Station idle(kTS);
  rx_all(idle, frame);
  EXPECT_TRUE(idle.upcalls.empty());
  EXPECT_FALSE(idle.st().ReceivedInvalidFrame);
  EXPECT_EQ(idle.st().master_state, MasterState::IDLE);
}

TEST(Receiver, PauseLongerThanFrameAbortTimeoutAbandonsTheFrame) {
  const Octets frame = make_frame(FrameType::DataNotExpectingReply, kTS, 4, {1, 2, 3});
  struct Case {
    std::string name;
    std::size_t before;  // octets received before the pause
    std::uint16_t abort_timeout;
    std::uint32_t pause;
    bool abandoned;
    bool invalid;  // lost frame noted
  };
  const Case cases[] = {
      {"pause in PREAMBLE", 1, 125, 126, true, false},
      {"pause in HEADER", 4, 125, 126, true, true},
      {"pause in DATA just within", 9, 125, 124, false, false},
      {"pause in DATA", 9, 125, 126, true, true},
      {"pause before the data check", 11, 125, 130, true, true},
      {"longer abort time-out, within", 9, 250, 250, false, false},
      {"longer abort time-out, over", 9, 250, 252, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(kTS);
    s.st().FrameAbortTimeout.store(c.abort_timeout);
    rx_all(s, Octets(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.before)));
    s.line.advance(c.pause);
    rx(s, frame[c.before]);
    EXPECT_EQ(s.st().ReceivedInvalidFrame, c.invalid);
    rx_all(s, Octets(frame.begin() + static_cast<std::ptrdiff_t>(c.before) + 1, frame.end()));
    EXPECT_EQ(s.upcalls.empty(), c.abandoned);
    EXPECT_EQ(s.st().receive_state, ReceiveState::IDLE);
  }
}

TEST(Receiver, ReceiveErrorsDropTheOctet) {
  struct Case {
    std::string name;
    Octets before;
    bool invalid;
    std::uint16_t events_added;
  };
  const Case cases[] = {
      {"in IDLE", {}, false, 1},
      {"in PREAMBLE", {0x55}, false, 1},
      {"in HEADER", {0x55, 0xFF, 0x06}, true, 1},
      {"in DATA", make_header(6, kTS, 4, 3), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(kTS);
    rx_all(s, c.before);
    const std::uint16_t events = s.st().EventCount;
    s.st().SilenceTimer.store(40);
    rx(s, 0x55, true);  // a preamble octet that came with an error
    EXPECT_EQ(s.st().receive_state, ReceiveState::IDLE);
    EXPECT_EQ(s.st().ReceivedInvalidFrame, c.invalid);
    EXPECT_EQ(s.st().EventCount, events + c.events_added);
    EXPECT_EQ(s.st().SilenceTimer.load(), 0u);
    EXPECT_FALSE(s.port.channel.ReceiveError.load());
    EXPECT_FALSE(s.port.channel.DataAvailable.load());
  }
}

TEST(Receiver, EventCountStandsStillDuringData) {
  Station s(kTS);
  const Octets frame = make_frame(FrameType::DataNotExpectingReply, kTS, 4, pattern(10));
  rx_all(s, Octets(frame.begin(), frame.begin() + 8));
  ASSERT_EQ(s.st().EventCount, 8);
  for (std::size_t i = 8; i < frame.size(); ++i) {
    rx(s, frame[i]);
    ASSERT_EQ(s.st().EventCount, 8) << "after octet " << i;
  }
  ASSERT_EQ(s.upcalls.size(), 1u);
}

TEST(Receiver, ImmediateUpcallSeesEveryOctetAndTheFrameStillArrives) {
  Station s(kTS);
  s.st().ImmediateUpcall.store(true);
  s.st().ResendPending = true;
  s.st().ResendCount = 1;
  s.st().MaxRequestResend.store(3);
  // Any octet, even noise, ends a pending resend.
  rx(s, 0x00);
  ASSERT_EQ(s.upcalls.size(), 1u);
  EXPECT_FALSE(s.st().ResendPending);
  EXPECT_EQ(s.st().ResendCount, 0);
  s.upcalls.clear();

  const Octets frame = make_frame(FrameType::DataNotExpectingReply, kTS, 4, {0xAA, 0xBB, 0xCC});
  rx_all(s, frame);

  ASSERT_EQ(s.upcalls.size(), frame.size() + 1);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    SCOPED_TRACE("octet " + std::to_string(i));
    EXPECT_EQ(s.upcalls[i].status, UpcallFrame);
    EXPECT_EQ(s.upcalls[i].length, 1);
    ASSERT_EQ(s.upcalls[i].data.size(), 1u);
    EXPECT_EQ(s.upcalls[i].data[0], frame[i]);
    // The source of the last header: the new one once its source octet is in.
    EXPECT_EQ(s.upcalls[i].source, i <= 4 ? 0 : 4);
  }
  const auto& whole = s.upcalls.back();
  EXPECT_EQ(whole.length, 3);
  EXPECT_EQ(whole.data, (Octets{0xAA, 0xBB, 0xCC}));
}

}  // namespace
