// Our own frames heard back (an adapter that echoes): dropped when they come
// back whole, judged as any frame when they come back damaged or cut, and
// never taken for another station's activity. Over the fake line: the echo
// is fed back as the adapter would hand it over, time moves in 2 ms ticks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/cycle.h"
#include "link/echo.h"
#include "link/transmitter.h"
#include "tests/link/line_harness.h"

namespace {

using lnk::FrameType;
using lnk::MasterState;
using lnktest::make_frame;
using lnktest::Peer;
using lnktest::Station;
using lnktest::WrittenFrame;
using Octets = std::vector<std::uint8_t>;

// A block request whose data holds 55 FF: in the echo that octet pair looks
// like the start of another frame to a receiver that does not know it is
// hearing itself.
const Octets kRequest = {0x01, 0xED, 0x08, 0x00, 0x55, 0xFF, 0x05, 0x03, 0x10, 0x00, 0x02, 0x77, 0x11};

// Every frame the station writes comes back to it `delay_ms` later, in
// `pieces` parts 4 ms apart, changed by `damage` when given: an echoing
// adapter. The scripted peers answer as before, after the echo.
void echo_writes(Station& s, std::uint32_t delay_ms = 0, int pieces = 1,
                 std::function<void(Octets&)> damage = {}) {
  auto peers = s.line.on_frame;
  s.line.on_frame = [&s, peers, delay_ms, pieces, damage](const WrittenFrame& f) {
    Octets back = f.octets;
    if (damage) damage(back);
    const std::size_t step = (back.size() + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
    for (int k = 0; k < pieces; ++k) {
      const std::size_t from = static_cast<std::size_t>(k) * step;
      if (from >= back.size()) break;
      const std::size_t to = std::min(back.size(), from + step);
      s.line.feed_at(s.line.now_ms() + delay_ms + 4u * static_cast<std::uint32_t>(k),
                     Octets(back.begin() + static_cast<std::ptrdiff_t>(from),
                            back.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    peers(f);
  };
}

Peer master_peer(std::uint8_t address, bool returns_token) {
  Peer p;
  p.address = address;
  p.answers_poll = true;
  p.returns_token = returns_token;
  return p;
}

// Station 3 with master 4 (which gives the token back) and controller 10;
// each answers `delay_ms` after our frame (behind an adapter: after the echo
// too, as on the wire). The layer above always has one request.
struct Exchange {
  explicit Exchange(std::uint32_t delay_ms = 6, Octets request = kRequest) : s(3, 15, 1) {
    Peer m = master_peer(4, true);
    m.poll_delay_ms = delay_ms;
    m.token_delay_ms = delay_ms;
    s.add_peer(m);
    Peer c;
    c.address = 10;
    c.replies = true;
    c.reply_delay_ms = delay_ms;
    s.add_peer(c);
    s.on_token = [request](Station& st) {
      return static_cast<std::uint8_t>(st.send_data(10, request, true) == lnk::kSent);
    };
  }
  // Runs until `n` requests have an outcome.
  bool run_requests(std::size_t n) {
    return s.run_until([&] { return s.upcalls.size() >= n; }, 5000);
  }
  Station s;
};

TEST(Echo, OwnFramesComingBackWholeAreDroppedAndTheRepliesStillCount) {
  struct Case {
    std::string name;
    std::uint32_t delay_ms;
    int pieces;
    std::uint32_t reply_delay_ms;
  };
  const Case cases[] = {
      {"at once", 0, 1, 6},
      // As a USB adapter hands a frame over: late, in packets.
      {"late and in pieces", 2, 3, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x(c.reply_delay_ms);
    echo_writes(x.s, c.delay_ms, c.pieces);
    ASSERT_TRUE(x.run_requests(5));
    x.s.run_for(40);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(x.s.upcalls[i].status, UpcallFrame) << "outcome " << i << ": the controller's reply";
      EXPECT_EQ(x.s.upcalls[i].source, 10);
    }
    // Every frame written came back and was dropped: requests, polls, tokens.
    EXPECT_GE(x.s.port.echo.dropped.load(), 10u);
    EXPECT_LE(x.s.line.frames.size() - x.s.port.echo.dropped.load(), 1u) << "at most the last one still coming";
  }
}

TEST(Echo, OwnTokenComingBackIsNotTheSuccessorAtWork) {
  Station s(3);
  echo_writes(s);
  s.add_peer(master_peer(4, /*returns_token=*/false));  // answers the poll, then silent
  ASSERT_TRUE(s.run_until([&] { return s.line.frames.size() >= 4; }, 3000));
  const auto& f = s.line.frames;
  ASSERT_TRUE(f[0].is(FrameType::PollForMaster, 4));
  ASSERT_TRUE(f[1].is(FrameType::Token, 4));
  // Its own token's eight octets are not five events of station 4: the
  // token goes to 4 a second time after the usage time-out, and then a new
  // successor is looked for.
  ASSERT_TRUE(f[2].is(FrameType::Token, 4));
  EXPECT_GT(f[2].at_ms - f[1].at_ms, 48u);
  EXPECT_TRUE(f[3].is(FrameType::PollForMaster, 5));
  EXPECT_EQ(s.st().EventCount, 0) << "no event counted for its own frames";
}

TEST(Echo, AnotherFrameInOneVisitGoesOutWhileTheEchoIsStillPending) {
  // A message that needs no reply, then the token: the echo of the first is
  // still waiting in the input when the token goes. It is not someone else
  // sending; the token is passed, not dropped.
  Station s(3, 15, 1);
  echo_writes(s);
  s.add_peer(master_peer(4, true));
  bool sent = false;
  s.on_token = [&sent](Station& st) {
    if (sent) return std::uint8_t{0};
    sent = true;
    return static_cast<std::uint8_t>(st.send_data(10, {0x01, 0xEA}, false) == lnk::kSent);
  };
  ASSERT_TRUE(s.run_until([&] { return sent; }, 3000));
  std::size_t message = 0;
  while (message < s.line.frames.size() && !s.line.frames[message].is(FrameType::DataNotExpectingReply, 10)) {
    ++message;
  }
  ASSERT_EQ(s.line.frames.size(), message + 2) << "the token went out in the same visit";
  EXPECT_TRUE(s.line.frames[message + 1].is(FrameType::Token, 4));
  EXPECT_EQ(s.st().master_state, MasterState::PASS_TOKEN);
}

TEST(Echo, AnEchoDamagedOnTheWayIsJudgedAsAnyDamagedFrame) {
  struct Case {
    std::string name;
    Octets request;
    std::size_t octet;  // which octet of the echo is changed
    int status;         // the outcome of the request
  };
  const Case cases[] = {
      // A header that fails its check is a lost frame in the reply wait.
      {"header check", kRequest, 7, UpcallBadReply},
      // A frame for another station with bad data: not ours to judge; the
      // controller's reply comes after it.
      {"data", {0x01, 0x42, 0x10, 0x20}, 10, UpcallFrame},
      // The same, but its data holds 55 FF: the receiver takes that for a
      // header, as in any frame of another station, and finds it damaged.
      {"data with a frame's start in it", kRequest, 10, UpcallBadReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x(6, c.request);
    bool damaged_once = false;
    echo_writes(x.s, 0, 1, [&damaged_once, &c](Octets& o) {
      if (!damaged_once && o.size() > 8 && o[2] == lnk::to_code(FrameType::DataExpectingReply)) {
        o[c.octet] ^= 0x10;
        damaged_once = true;
      }
    });
    ASSERT_TRUE(x.run_requests(1));
    EXPECT_EQ(x.s.upcalls[0].status, c.status);
    // The polls and the token before the request came back whole and were
    // dropped; the request, which came back changed, was not.
    std::size_t request = 0;
    while (request < x.s.line.frames.size() && !x.s.line.frames[request].is(FrameType::DataExpectingReply, 10)) {
      ++request;
    }
    EXPECT_EQ(x.s.port.echo.dropped.load(), request) << "a copy that differs is not ours";
  }
}

TEST(Echo, AReplyEndingInWhatCouldBeginOurFrameIsNotHeldBack) {
  // No echo at all (most adapters), and a reply whose last octet is 0x55,
  // the first octet of every frame: the reply reaches the master machine
  // with its last octet, not at the next octet or the frame abort time.
  Octets reply_data;
  for (unsigned v = 0; v < 0x10000 && reply_data.empty(); ++v) {
    const Octets d = {0x01, 0xED, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    if (make_frame(FrameType::DataNotExpectingReply, 3, 10, d).back() == 0x55) reply_data = d;
  }
  ASSERT_FALSE(reply_data.empty());
  Exchange x;
  x.s.peer(10).reply_data = reply_data;
  ASSERT_TRUE(x.run_requests(1));
  EXPECT_EQ(x.s.upcalls[0].status, UpcallFrame);
  EXPECT_EQ(x.s.upcalls[0].data, reply_data);
  const std::size_t request = [&x] {
    std::size_t i = 0;
    while (!x.s.line.frames[i].is(FrameType::DataExpectingReply, 10)) ++i;
    return i;
  }();
  EXPECT_LE(x.s.upcalls[0].at_ms, x.s.line.frames[request].at_ms + 6 + 5) << "as soon as it came";
}

// The filter on its own, octet by octet, for what comes back cut short.
struct Filter {
  Filter() : s(3) { s.port.control.MasterServicesDisabled.store(1); }
  void arm(const Octets& frame) { lnk::echo_expect(s.port, frame); }
  void octet(std::uint8_t o) {
    lnk::channel_deliver_octet(s.port.channel, o, false);
    lnk::link_cycle(s.port, s.line, true);
  }
  void octets(const Octets& v) {
    for (std::uint8_t o : v) octet(o);
  }
  // Cycles without an octet, every 2 ms.
  void quiet(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 2) {
      s.line.advance(2);
      lnk::link_cycle(s.port, s.line, false);
    }
  }
  Station s;
};

TEST(EchoFilter, WhatComesBackBeforeTheEchoGoesToTheReceiverInOrder) {
  const Octets ours = make_frame(FrameType::Token, 4, 3);
  Filter f;
  f.arm(ours);
  // A preamble octet, then our whole frame: the first 55 is not part of it.
  f.octet(0x55);
  EXPECT_EQ(f.s.st().EventCount, 0) << "held: it may begin the echo";
  f.octets(ours);
  EXPECT_EQ(f.s.port.echo.dropped.load(), 1u);
  EXPECT_EQ(f.s.st().EventCount, 1) << "only the stray 55 reached the receiver";
  // After the echo, a frame for us goes to the receiver whole.
  f.octets(make_frame(FrameType::DataNotExpectingReply, 3, 10, {0x01, 0x02}));
  ASSERT_EQ(f.s.upcalls.size(), 1u);
  EXPECT_EQ(f.s.upcalls[0].data, (Octets{0x01, 0x02}));
}

TEST(EchoFilter, AnEchoCutShortReachesTheReceiverAfterTheFrameAbortTime) {
  const Octets ours = make_frame(FrameType::DataNotExpectingReply, 10, 3, {0x01, 0x02, 0x03});
  Filter f;
  f.arm(ours);
  f.octets(Octets(ours.begin(), ours.begin() + 5));
  f.quiet(100);
  EXPECT_EQ(f.s.st().EventCount, 0) << "held while the rest may still come";
  f.quiet(40);
  // Past the frame abort time (125 ms): the five octets were a frame cut
  // short, and the receiver has them as such.
  EXPECT_EQ(f.s.st().EventCount, 5);
  EXPECT_EQ(f.s.st().receive_state, lnk::ReceiveState::HEADER);
  EXPECT_EQ(f.s.port.echo.dropped.load(), 0u);
  // The rest of it now is no echo any more either.
  f.octets(Octets(ours.begin() + 5, ours.end()));
  EXPECT_EQ(f.s.port.echo.dropped.load(), 0u);
}

TEST(EchoFilter, NothingExpectedWhenNothingComesBack) {
  // An adapter that does not echo: after the frame abort time of silence
  // the filter lets go, and even our own frame's octets then reach the
  // receiver.
  const Octets ours = make_frame(FrameType::Token, 4, 3);
  Filter f;
  f.arm(ours);
  f.quiet(130);
  f.octets(ours);
  EXPECT_EQ(f.s.port.echo.dropped.load(), 0u);
  EXPECT_EQ(f.s.st().EventCount, 8);
}

}  // namespace
