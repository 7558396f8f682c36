// The master state machine over the fake line: token generation, polling,
// passing and using the token, reply waits and their outcomes, resends, the
// test hooks, and the answer from inside the upcall. Other stations are
// scripted peers; time moves only in 2 ms timer ticks.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "link/master.h"
#include "link/receiver.h"
#include "link/transmitter.h"
#include "tests/link/line_harness.h"

namespace {

using lnk::FrameType;
using lnk::MasterState;
using lnktest::make_frame;
using lnktest::make_frame_code;
using lnktest::Peer;
using lnktest::Station;
using lnktest::WrittenFrame;
using Octets = std::vector<std::uint8_t>;

std::vector<WrittenFrame> frames_after(const Station& s, std::size_t first) {
  return {s.line.frames.begin() + static_cast<std::ptrdiff_t>(first), s.line.frames.end()};
}

std::size_t index_of_first(const Station& s, FrameType t, std::uint8_t dest,
                           std::size_t from = 0) {
  for (std::size_t i = from; i < s.line.frames.size(); ++i) {
    if (s.line.frames[i].is(t, dest)) return i;
  }
  return s.line.frames.size();
}

std::size_t count(const Station& s, FrameType t, std::uint8_t dest) {
  std::size_t n = 0;
  for (const auto& f : s.line.frames) n += f.is(t, dest) ? 1 : 0;
  return n;
}

Peer master_peer(std::uint8_t address, bool returns_token) {
  Peer p;
  p.address = address;
  p.answers_poll = true;
  p.returns_token = returns_token;
  return p;
}

Peer replying_peer(std::uint8_t address) {
  Peer p;
  p.address = address;
  p.replies = true;
  return p;
}

// --- Token generation ---

TEST(MasterTokenGeneration, EachAddressHasItsSlot) {
  for (std::uint8_t ts : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{127}}) {
    SCOPED_TRACE("station " + std::to_string(ts));
    Station s(ts, 127);
    ASSERT_TRUE(s.run_until([&] { return !s.line.frames.empty(); }, 3000));
    const WrittenFrame& f = s.line.frames[0];
    EXPECT_TRUE(f.is(FrameType::PollForMaster, static_cast<std::uint8_t>((ts + 1) % 128)));
    EXPECT_GE(f.at_ms, 500u + 13u * ts);
    EXPECT_LT(f.at_ms, 513u + 13u * ts);
  }
}

TEST(MasterTokenGeneration, SilenceCountRestartsAfterTheLastSlot) {
  struct Case {
    std::uint32_t silence;
    bool restarted;
  };
  for (const Case& c : {Case{2176, false}, Case{2178, true}}) {
    SCOPED_TRACE("silence " + std::to_string(c.silence));
    Station s(3);
    s.st().master_state = MasterState::NO_TOKEN;
    s.st().SilenceTimer.store(c.silence);
    s.cycle();
    EXPECT_EQ(s.st().master_state, MasterState::NO_TOKEN);
    EXPECT_EQ(s.st().SilenceTimer.load(), c.restarted ? 0u : c.silence);
  }
  // After the restart the station's own slot comes round again.
  Station s(3);
  s.st().master_state = MasterState::NO_TOKEN;
  s.st().SilenceTimer.store(2178);
  s.cycle();
  ASSERT_TRUE(s.run_until([&] { return !s.line.frames.empty(); }, 1000));
  EXPECT_TRUE(s.line.frames[0].is(FrameType::PollForMaster, 4));
  EXPECT_GE(s.line.frames[0].at_ms, 539u);
  EXPECT_LT(s.line.frames[0].at_ms, 552u);
}

TEST(MasterTokenGeneration, EventsCountedBeforeTheSilenceDoNotCostTheSlot) {
  // Traffic between two other stations, then silence: NO_TOKEN sees the old
  // events, goes back to IDLE, IDLE sends it to NO_TOKEN again, and the
  // token is still generated in this station's slot.
  Station s(3);
  s.line.feed(make_frame(FrameType::DataNotExpectingReply, 9, 10, {1, 2, 3, 4}));
  s.run_for(1);
  ASSERT_GT(s.st().EventCount, 4);
  const std::uint64_t quiet_from = s.line.now_ms();
  ASSERT_TRUE(s.run_until([&] { return !s.line.frames.empty(); }, 3000));
  EXPECT_TRUE(s.line.frames[0].is(FrameType::PollForMaster, 4));
  EXPECT_GE(s.line.frames[0].at_ms, quiet_from + 539);
  EXPECT_LT(s.line.frames[0].at_ms, quiet_from + 552 + 2);
}

// --- A station alone ---

TEST(MasterSoleStation, PollsEveryAddressThenKeepsTheToken) {
  Station s(3);
  ASSERT_TRUE(s.run_until([&] { return !s.token_offers.empty(); }, 3000));

  // Every other address polled once, 48 ms apart, without an answer.
  const auto polls = s.frames_of(FrameType::PollForMaster);
  ASSERT_EQ(polls.size(), 16u);
  ASSERT_EQ(s.line.frames.size(), 16u) << "nothing but polls";
  const std::uint8_t order[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2};
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(polls[i].destination, order[i]) << "poll " << i;
    if (i > 0) {
      const auto gap = polls[i].at_ms - polls[i - 1].at_ms;
      EXPECT_GE(gap, 48u) << "poll " << i;
      EXPECT_LE(gap, 55u) << "poll " << i;
    }
  }
  EXPECT_GE(polls[0].at_ms, 539u);
  EXPECT_LT(polls[0].at_ms, 552u);
  EXPECT_GE(s.token_offers[0], polls[14].at_ms + 48);
  EXPECT_TRUE(s.st().SoleMaster);

  // Sole master: the token is kept without a pause, for the first visit and
  // 50 more, all in one cycle, and then the maintenance poll starts from 4.
  ASSERT_EQ(s.token_offers.size(), 51u);
  for (std::uint64_t t : s.token_offers) EXPECT_EQ(t, s.token_offers[0]);
  EXPECT_TRUE(polls[15].is(FrameType::PollForMaster, 4));
  EXPECT_EQ(polls[15].at_ms, s.token_offers[0]);

  // No answer from 4: 51 visits again, then 5, one visit, 6, ...
  ASSERT_TRUE(s.run_until([&] { return s.frames_of(FrameType::PollForMaster).size() == 18; },
                          1000));
  EXPECT_EQ(s.token_offers.size(), 51u + 51u + 1u);
  EXPECT_TRUE(s.line.frames[16].is(FrameType::PollForMaster, 5));
  EXPECT_TRUE(s.line.frames[17].is(FrameType::PollForMaster, 6));
}

// --- Two masters ---

TEST(MasterTwoStations, TokenPassedRetriedThenNewSuccessorSought) {
  Station s(3);
  s.add_peer(master_peer(4, /*returns_token=*/false));  // answers the poll, then silent
  ASSERT_TRUE(s.run_until([&] { return s.line.frames.size() >= 5; }, 3000));

  const auto& f = s.line.frames;
  ASSERT_TRUE(f[0].is(FrameType::PollForMaster, 4));
  const std::uint64_t reply_at = f[0].at_ms + s.peer(4).poll_delay_ms;
  ASSERT_TRUE(f[1].is(FrameType::Token, 4)) << "passed at once to the station that answered";
  EXPECT_LE(f[1].at_ms, reply_at + 3) << "only the turnaround pause";
  ASSERT_TRUE(f[2].is(FrameType::Token, 4)) << "second try after 48 ms without use";
  EXPECT_GT(f[2].at_ms - f[1].at_ms, 48u);
  EXPECT_LE(f[2].at_ms - f[1].at_ms, 55u);
  ASSERT_TRUE(f[3].is(FrameType::PollForMaster, 5)) << "then search from NS + 1";
  EXPECT_GE(f[3].at_ms - f[2].at_ms, 48u);
  EXPECT_LE(f[3].at_ms - f[2].at_ms, 55u);
  EXPECT_TRUE(f[4].is(FrameType::PollForMaster, 6));
  EXPECT_EQ(s.st().NS, 3);
}

TEST(MasterTwoStations, SuccessorSeenAtTheFifthEvent) {
  Station s(3);
  s.add_peer(master_peer(4, false));
  ASSERT_TRUE(s.run_until([&] { return s.frames_of(FrameType::Token).size() == 1; }, 3000));
  ASSERT_EQ(s.st().master_state, MasterState::PASS_TOKEN);

  // Station 4 uses the token: its frame, octet by octet, through the
  // receiver alone. The receiver itself runs the master machine at the
  // fifth event.
  const Octets frame = make_frame(FrameType::DataNotExpectingReply, 20, 4, {1, 2});
  for (std::size_t i = 0; i < frame.size(); ++i) {
    lnk::channel_deliver_octet(s.port.channel, frame[i], false);
    lnk::receive_step(s.port, s.line);
    const MasterState expected = i < 4 ? MasterState::PASS_TOKEN : MasterState::IDLE;
    ASSERT_EQ(s.st().master_state, expected) << "after octet " << i;
  }
  EXPECT_FALSE(s.st().WatchEvents);
  s.run_for(45);
  EXPECT_EQ(s.frames_of(FrameType::Token).size(), 1u) << "no second try";
}

TEST(MasterTwoStations, MaintenancePollAfter50Tokens) {
  Station s(3);
  s.add_peer(master_peer(6, /*returns_token=*/true));
  ASSERT_TRUE(s.run_until([&] { return count(s, FrameType::PollForMaster, 4) == 2; }, 5000));

  // Generation polled 4, 5 and found 6; the next poll of 4 comes after the
  // first token and 50 more.
  const std::size_t found = index_of_first(s, FrameType::PollForMaster, 6);
  const std::size_t next_poll = index_of_first(s, FrameType::PollForMaster, 4, found);
  std::size_t tokens = 0;
  for (std::size_t i = found; i < next_poll; ++i) tokens += s.line.frames[i].is(FrameType::Token, 6);
  EXPECT_EQ(tokens, 51u);
  EXPECT_EQ(next_poll - found - 1, 51u) << "only tokens in between";

  // The gap 4..5 is polled one address per visit, then tokens again.
  ASSERT_TRUE(s.run_until([&] { return count(s, FrameType::PollForMaster, 5) == 2; }, 2000));
  s.run_for(200);
  const auto after = frames_after(s, next_poll);
  ASSERT_GE(after.size(), 5u);
  EXPECT_TRUE(after[0].is(FrameType::PollForMaster, 4));
  EXPECT_TRUE(after[1].is(FrameType::Token, 6));
  EXPECT_TRUE(after[2].is(FrameType::PollForMaster, 5));
  EXPECT_TRUE(after[3].is(FrameType::Token, 6));
  EXPECT_TRUE(after[4].is(FrameType::Token, 6));
  EXPECT_EQ(s.st().PS, 3) << "poll restarts from this station next time";
}

TEST(MasterTwoStations, ForcedPollAfterFiveSeconds) {
  Station s(3);
  s.add_peer(master_peer(6, true));
  ASSERT_TRUE(s.run_until([&] { return count(s, FrameType::Token, 6) == 3; }, 3000));
  const std::size_t mark = s.line.frames.size();
  s.st().PollTimer.store(5000);  // five seconds since the last maintenance poll
  ASSERT_TRUE(s.run_until([&] { return s.line.frames.size() >= mark + 2; }, 500));

  const auto after = frames_after(s, mark);
  EXPECT_TRUE(after[0].is(FrameType::PollForMaster, 4)) << "poll instead of the token";
  EXPECT_TRUE(after[1].is(FrameType::Token, 6)) << "then the token to the known successor";
  EXPECT_GE(after[1].at_ms - after[0].at_ms, 48u);
  EXPECT_LT(s.st().PollTimer.load(), 1000u);
}

// --- Using the token ---

struct ReplyCase {
  std::string name;
  FrameType reply_type;
  bool corrupt;
  std::int32_t status;
  std::size_t requests;  // in the visit
  bool token_passed;
};

TEST(MasterUseToken, RequestsPerVisitAndTheirOutcomes) {
  const ReplyCase cases[] = {
      {"answers", FrameType::DataNotExpectingReply, false, UpcallFrame, 3, true},
      {"test responses", FrameType::TestResponse, false, UpcallFrame, 3, true},
      {"postponed", FrameType::ReplyPostponed, false, UpcallReplyPostponed, 3, true},
      {"damaged answers", FrameType::DataNotExpectingReply, true, UpcallBadReply, 3, true},
      {"a token instead of an answer", FrameType::Token, false, UpcallUnexpectedFrame, 1, false},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(3, 15, 3);
    s.add_peer(master_peer(4, true));
    Peer& dest = s.add_peer(replying_peer(10));
    dest.reply_type = c.reply_type;
    dest.corrupt_reply = c.corrupt;
    // The layer above always has a request.
    s.on_token = [](Station& st) {
      return static_cast<std::uint8_t>(st.send_data(10, {0x01, 0x42}, true) == lnk::kSent);
    };
    ASSERT_TRUE(s.run_until([&] { return !s.token_offers.empty(); }, 3000));
    const std::size_t first = index_of_first(s, FrameType::DataExpectingReply, 10);
    s.run_for(150);

    const auto visit = frames_after(s, first);
    ASSERT_GE(visit.size(), c.requests);
    for (std::size_t i = 0; i < c.requests; ++i) {
      EXPECT_TRUE(visit[i].is(FrameType::DataExpectingReply, 10)) << "frame " << i;
    }
    ASSERT_GE(s.upcalls.size(), c.requests);
    for (std::size_t i = 0; i < c.requests; ++i) {
      EXPECT_EQ(s.upcalls[i].status, c.status) << "outcome " << i;
      // Each request waited for its outcome before the next went out.
      if (i + 1 < c.requests) {
        EXPECT_LE(s.upcalls[i].at_ms, visit[i + 1].at_ms);
      }
      EXPECT_GE(s.upcalls[i].at_ms, visit[i].at_ms + dest.reply_delay_ms);
    }
    if (c.status == UpcallFrame) {
      EXPECT_EQ(s.upcalls[0].data, dest.reply_data);
      EXPECT_EQ(s.upcalls[0].source, 10);
    } else {
      EXPECT_TRUE(s.upcalls[0].data_null);
      EXPECT_EQ(s.upcalls[0].length, 0);
    }
    if (c.token_passed) {
      ASSERT_GT(visit.size(), c.requests);
      EXPECT_TRUE(visit[c.requests].is(FrameType::Token, 4));
    } else {
      EXPECT_EQ(visit.size(), c.requests) << "the token is given up";
      EXPECT_EQ(s.st().master_state, MasterState::IDLE);
    }
  }
}

// The layer above may find that a reply answers another request (a late
// answer to an earlier one). The station then goes on waiting for its reply,
// counted in silence after the frame set aside; the real reply still
// completes the request. A station that keeps sending frames set aside ends
// the wait as an unexpected frame, keeping the token.
TEST(MasterUseToken, AFrameSetAsideByTheLayerAboveKeepsTheStationWaiting) {
  struct Case {
    const char* what;
    int strays;                // late answers before the reply
    bool reply;                // the real reply follows them
    std::int32_t last_status;  // the request's outcome
  };
  const Case cases[] = {
      {"one late answer, then the reply", 1, true, UpcallFrame},
      {"three late answers, then the reply", 3, true, UpcallFrame},
      {"a late answer and no reply: the time-out", 1, false, UpcallNoReply},
      {"too many late answers", 4, true, UpcallUnexpectedFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(3, 15, 1);
    s.add_peer(master_peer(4, true));
    bool sent = false;
    s.on_token = [&](Station& st) {
      if (sent) return std::uint8_t{0};
      sent = true;
      return static_cast<std::uint8_t>(st.send_data(10, {0x01, 0x42}, true) == lnk::kSent);
    };
    s.not_the_reply = [](const lnktest::UpcallRecord& r) {
      return r.status == UpcallFrame && !r.data.empty() && r.data[0] == 0xEE;
    };
    ASSERT_TRUE(s.run_until([&] { return sent; }, 3000));
    const std::uint64_t t0 = s.line.now_ms();
    // Frames from station 10 to us, 20 ms apart: the late answers first.
    for (int i = 0; i < c.strays; ++i) {
      s.line.feed_at(t0 + 20u * static_cast<unsigned>(i + 1),
                     make_frame(FrameType::DataNotExpectingReply, 3, 10, {0xEE, 0x01}));
    }
    if (c.reply) {
      s.line.feed_at(t0 + 20u * static_cast<unsigned>(c.strays + 1),
                     make_frame(FrameType::DataNotExpectingReply, 3, 10, {0x01, 0x42, 0x00}));
    }
    s.run_for(20u * static_cast<unsigned>(c.strays + 1) + 400);
    // The request's outcome: the first thing handed up that was not set aside.
    const auto outcome =
        std::find_if(s.upcalls.begin(), s.upcalls.end(), [&](const lnktest::UpcallRecord& r) {
          return !s.not_the_reply(r);
        });
    ASSERT_NE(outcome, s.upcalls.end());
    const lnktest::UpcallRecord& last = *outcome;
    EXPECT_EQ(last.status, c.last_status);
    if (c.last_status == UpcallFrame) {
      EXPECT_EQ(last.data, (Octets{0x01, 0x42, 0x00}));
    }
    // Every frame set aside was handed up, and the request was sent once.
    const int strays_up = static_cast<int>(
        std::count_if(s.upcalls.begin(), s.upcalls.end(), [](const lnktest::UpcallRecord& r) {
          return r.status == UpcallFrame && r.data.size() == 2 && r.data[0] == 0xEE;
        }));
    EXPECT_EQ(strays_up, std::min<int>(c.strays, lnk::kRepliesSetAsideMax));
    EXPECT_EQ(count(s, FrameType::DataExpectingReply, 10), 1u);
    if (c.last_status == UpcallNoReply) {
      // Waited its reply time-out after the late answer, not before.
      EXPECT_GE(last.at_ms, t0 + 20 + s.st().ReplyTimeout.load());
    }
    EXPECT_NE(s.st().master_state, MasterState::WAIT_FOR_REPLY);
  }
}

TEST(MasterUseToken, ReplyWaitDependsOnTheFrameSize) {
  struct Case {
    std::size_t n;          // request data octets; FrameOctets = n + 10
    std::uint32_t silence;  // silence right after the request
    bool waits;
  };
  const Case cases[] = {
      {10, 8, true}, {10, 10, false},   // 20 / 4 + 3.5 = 8.5
      {16, 10, true}, {16, 12, false},  // 26 / 4 + 3.5 = 10 exactly
      {0, 4, true},   {0, 6, false},    // 8 / 4 + 3.5 = 5.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " silence " + std::to_string(c.silence));
    Station s(3);
    s.st().master_state = MasterState::USE_TOKEN;
    s.st().SilenceTimer.store(10);
    s.on_token = [&](Station& st) {
      EXPECT_EQ(st.send_data(10, Octets(c.n, 0x33), true), lnk::kSent);
      st.st().SilenceTimer.store(c.silence);  // the layer above took its time
      return std::uint8_t{1};
    };
    s.cycle();
    EXPECT_EQ(s.st().master_state == MasterState::WAIT_FOR_REPLY, c.waits);
    EXPECT_TRUE(s.st().NoReplyPending);
  }
}

TEST(MasterUseToken, RequestResentUntilTheResendsAreUsedUp) {
  for (std::uint8_t resends : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE("resends " + std::to_string(resends));
    Station s(3, 15, 3);
    s.add_peer(master_peer(4, true));
    s.st().MaxRequestResend.store(resends);
    int requests = 0;
    s.on_token = [&](Station& st) {
      if (requests > 0) return std::uint8_t{0};
      ++requests;
      return static_cast<std::uint8_t>(st.send_data(10, {0x01, 0x07}, true) == lnk::kSent);
    };
    ASSERT_TRUE(s.run_until([&] { return !s.upcalls.empty(); }, 5000));
    s.run_for(20);

    const auto sent = s.frames_of(FrameType::DataExpectingReply);
    ASSERT_EQ(sent.size(), resends + 1u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].octets, sent[0].octets);
      EXPECT_GE(sent[i].at_ms - sent[i - 1].at_ms, 250u) << "a full reply wait before each";
    }
    ASSERT_EQ(s.upcalls.size(), 1u);
    EXPECT_EQ(s.upcalls[0].status, UpcallNoReply);
    EXPECT_TRUE(s.upcalls[0].data_null);
    EXPECT_GE(s.upcalls[0].at_ms, sent.back().at_ms + 250);
    EXPECT_EQ(requests, 1) << "resends do not ask the layer above";
    EXPECT_FALSE(s.st().ResendPending);
    EXPECT_EQ(s.st().ResendCount, 0);
  }
}

TEST(MasterUseToken, ReplyToAResendEndsTheResends) {
  Station s(3, 15, 3);
  s.add_peer(master_peer(4, true));
  Peer& dest = s.add_peer(replying_peer(10));
  dest.replies = false;  // silent the first time
  s.st().MaxRequestResend.store(2);
  bool asked = false;
  s.on_token = [&](Station& st) {
    if (asked) return std::uint8_t{0};
    asked = true;
    return static_cast<std::uint8_t>(st.send_data(10, {0x01, 0x07}, true) == lnk::kSent);
  };
  auto answer_as_peers = s.line.on_frame;
  s.line.on_frame = [&](const WrittenFrame& f) {
    if (f.is(FrameType::DataExpectingReply, 10)) s.peer(10).replies = dest.requests_seen >= 1;
    answer_as_peers(f);
  };
  ASSERT_TRUE(s.run_until([&] { return !s.upcalls.empty(); }, 5000));
  s.run_for(600);
  EXPECT_EQ(s.frames_of(FrameType::DataExpectingReply).size(), 2u);
  ASSERT_EQ(s.upcalls.size(), 1u);
  EXPECT_EQ(s.upcalls[0].status, UpcallFrame);
  EXPECT_FALSE(s.st().ResendPending);
  EXPECT_EQ(s.st().ResendCount, 0);
}

// A station behind a slow adapter answers the token late: the station that
// passed it sees nothing within its usage time-out and passes it again,
// while we already wait for the reply to our first request.
TEST(MasterUseToken, TheTokenPassedAgainDuringTheReplyWaitIsTheOneWeHold) {
  struct Case {
    std::string name;
    std::uint8_t from;  // who sends the token in our reply wait
    int status;         // the request's outcome
    std::uint64_t again;
  };
  const Case cases[] = {
      {"by the station that passed it", 4, UpcallFrame, 1},
      // A token from anyone else is a second token on the line: the reply
      // wait ends and the station steps back, as before.
      {"by another station", 7, UpcallUnexpectedFrame, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(3, 15, 1);
    s.add_peer(master_peer(4, true));
    Peer& dest = s.add_peer(replying_peer(10));
    dest.reply_delay_ms = 20;
    bool asked = false;
    s.on_token = [&](Station& st) {
      if (asked) return std::uint8_t{0};
      asked = true;
      const std::uint8_t r = st.send_data(10, {0x01, 0x07}, true);
      st.line.feed_at(st.line.now_ms() + 8, make_frame(FrameType::Token, 3, c.from));
      return static_cast<std::uint8_t>(r == lnk::kSent);
    };
    ASSERT_TRUE(s.run_until([&] { return !s.upcalls.empty(); }, 5000));
    EXPECT_EQ(s.upcalls[0].status, c.status);
    EXPECT_EQ(s.st().RepeatedTokensDropped.load(), c.again);
    s.run_for(100);
    EXPECT_EQ(s.frames_of(FrameType::DataExpectingReply).size(), 1u) << "the request went out once";
    if (c.status == UpcallFrame) {
      // The visit goes on as if the token had come once: the token goes
      // back to station 4.
      const std::size_t request = index_of_first(s, FrameType::DataExpectingReply, 10);
      EXPECT_LT(index_of_first(s, FrameType::Token, 4, request), s.line.frames.size());
    }
  }
}

// --- Frames received in IDLE ---

TEST(MasterIdle, WhichReceivedFramesGoUp) {
  struct Case {
    std::string name;
    Octets frame;
    bool handed_up;
  };
  const Case cases[] = {
      {"broadcast answer", make_frame(FrameType::DataNotExpectingReply, 255, 4, {5, 6}), true},
      {"answer for us", make_frame(FrameType::DataNotExpectingReply, 3, 4, {5, 6}), true},
      {"broadcast request", make_frame(FrameType::DataExpectingReply, 255, 4, {5, 6}), false},
      {"broadcast token", make_frame(FrameType::Token, 255, 4), false},
      {"broadcast poll", make_frame(FrameType::PollForMaster, 255, 4), false},
      {"stray reply to a poll", make_frame(FrameType::ReplyToPollForMaster, 3, 4), false},
      {"test request", make_frame(FrameType::TestRequest, 3, 4), false},
      {"stray postponed reply", make_frame(FrameType::ReplyPostponed, 3, 4), false},
      {"undefined type", make_frame_code(9, 3, 4, {5, 6}), false},
      {"answer for another station", make_frame(FrameType::DataNotExpectingReply, 9, 4, {5}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(3);
    s.line.feed(c.frame);
    s.run_for(20);
    EXPECT_TRUE(s.line.frames.empty()) << "nothing is answered";
    EXPECT_FALSE(s.st().ReceivedValidFrame);
    EXPECT_EQ(s.st().master_state, MasterState::IDLE);
    ASSERT_EQ(s.upcalls.size(), c.handed_up ? 1u : 0u);
    if (c.handed_up) {
      EXPECT_EQ(s.upcalls[0].status, UpcallFrame);
      EXPECT_EQ(s.upcalls[0].source, 4);
      EXPECT_EQ(s.upcalls[0].data, (Octets{5, 6}));
    }
  }
}

TEST(MasterIdle, AnswerFromInsideTheUpcallWithinTheDeadline) {
  struct Case {
    std::uint32_t delay;
    bool answered;
    bool later_input_discarded;
  };
  for (const Case& c : {Case{0, true, false}, Case{44, true, false}, Case{46, false, true}}) {
    SCOPED_TRACE("answer after " + std::to_string(c.delay) + " ms");
    Station s(3);
    std::uint8_t result = 0xEE;
    s.on_upcall = [&](Station& st, const lnktest::UpcallRecord& r) {
      EXPECT_TRUE(st.st().Answering);
      st.line.advance(c.delay);
      result = st.send_data(static_cast<std::uint8_t>(r.source), {0x01, 0x82}, false);
      st.line.feed({0x13, 0x14});  // input arriving while the answer goes out
    };
    s.line.feed(make_frame(FrameType::DataExpectingReply, 3, 12, {0x01, 0x02}));
    ASSERT_TRUE(s.run_until([&] { return !s.upcalls.empty(); }, 100));

    EXPECT_EQ(result, c.answered ? lnk::kSent : lnk::kRefused);
    EXPECT_EQ(s.line.frames.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_TRUE(s.line.frames[0].is(FrameType::DataNotExpectingReply, 12));
    }
    EXPECT_EQ(s.line.pending_count(), c.later_input_discarded ? 0u : 2u);
    EXPECT_FALSE(s.st().Answering);
    EXPECT_EQ(s.st().AnswerTimer.load(), 0u);
  }
}

TEST(MasterIdle, TokenDropAnswersRequestsWithATestRequest) {
  struct Case {
    std::string name;
    std::uint8_t drop_address;
    std::uint8_t source;
    bool test_request;
  };
  const Case cases[] = {
      {"request from the dropped address", 10, 10, true},
      {"request from another address", 10, 11, false},
      {"hook off", 255, 10, false},
      {"hook off, request claiming source 255", 255, 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(3);
    s.port.control.TokenDropAddress.store(c.drop_address);
    // The request, and soon after an answer from someone else.
    s.line.feed(make_frame(FrameType::DataExpectingReply, 3, c.source, {0x01, 0x02}));
    s.line.feed_at(s.line.now_ms() + 20, make_frame(FrameType::DataNotExpectingReply, 3, 20, {3}));
    s.run_for(30);
    if (c.test_request) {
      ASSERT_EQ(s.line.frames.size(), 1u);
      EXPECT_TRUE(s.line.frames[0].is(FrameType::TestRequest, c.source));
      ASSERT_EQ(s.upcalls.size(), 1u) << "the request is never handed up";
      EXPECT_EQ(s.upcalls[0].source, 20);
    } else {
      EXPECT_TRUE(s.line.frames.empty());
      ASSERT_EQ(s.upcalls.size(), 2u);
      EXPECT_EQ(s.upcalls[0].source, c.source);
      EXPECT_EQ(s.upcalls[0].data, (Octets{0x01, 0x02}));
    }
  }
}

TEST(MasterIdle, MasterServicesDisabledStationOnlyAnswers) {
  Station s(3);
  s.port.control.MasterServicesDisabled.store(1);
  s.on_upcall = [](Station& st, const lnktest::UpcallRecord& r) {
    if (r.data == Octets{0x01, 0x02}) st.send_data(static_cast<std::uint8_t>(r.source), {9}, false);
  };

  s.line.feed(make_frame(FrameType::Token, 3, 4));
  s.run_for(200);
  EXPECT_TRUE(s.token_offers.empty());
  EXPECT_TRUE(s.line.frames.empty()) << "the token is neither used nor passed";
  EXPECT_EQ(s.st().master_state, MasterState::IDLE);

  s.line.feed(make_frame(FrameType::PollForMaster, 3, 4));
  s.run_for(20);
  ASSERT_EQ(s.line.frames.size(), 1u);
  EXPECT_TRUE(s.line.frames[0].is(FrameType::ReplyToPollForMaster, 4));

  s.line.feed(make_frame(FrameType::DataNotExpectingReply, 3, 4, {7}));
  s.line.feed(make_frame(FrameType::DataExpectingReply, 3, 4, {0x01, 0x02}));
  s.run_for(20);
  ASSERT_EQ(s.upcalls.size(), 2u);
  ASSERT_EQ(s.line.frames.size(), 2u);
  EXPECT_TRUE(s.line.frames[1].is(FrameType::DataNotExpectingReply, 4));

  s.run_for(3000);
  EXPECT_EQ(s.line.frames.size(), 2u) << "no token is ever generated";
  EXPECT_TRUE(s.token_offers.empty());
}

// --- Refusals and interoperation ---

TEST(MasterRefusal, RefusedOwnFrameStartsTheStationOver) {
  // Token generation while the line is jammed.
  Station s(3);
  s.port.control.Jamming.store(true);
  ASSERT_TRUE(s.run_until([&] { return s.st().master_state == MasterState::NO_TOKEN; }, 1000));
  const int discards = s.line.discard_input_count;
  ASSERT_TRUE(s.run_until([&] { return s.st().master_state == MasterState::IDLE; }, 100));
  EXPECT_TRUE(s.line.frames.empty());
  EXPECT_GT(s.line.discard_input_count, discards);
  EXPECT_EQ(s.st().NS, 3);
  EXPECT_EQ(s.st().PS, 3);
  EXPECT_EQ(s.st().TokenCount, lnk::kPollEvery);
  EXPECT_LT(s.st().SilenceTimer.load(), 10u);

  // A poll whose answer finds the next frame already on the line.
  Station p(3);
  Octets poll = make_frame(FrameType::PollForMaster, 3, 4);
  const Octets next = make_frame(FrameType::DataNotExpectingReply, 3, 9, {1});
  poll.insert(poll.end(), next.begin(), next.end());
  p.line.feed(poll);
  p.run_for(20);
  EXPECT_TRUE(p.line.frames.empty());
  EXPECT_TRUE(p.upcalls.empty()) << "what was behind the poll was discarded";
  EXPECT_EQ(p.st().master_state, MasterState::IDLE);
}

TEST(MasterInterop, PeerThatPadsItsFrames) {
  // Standard masters may send one 0xFF after each frame. The station must
  // still answer, take the token and pass it on.
  Station s(3);
  Peer p = master_peer(4, true);
  p.pad = true;
  s.add_peer(p);
  s.run_for(2000);
  EXPECT_GE(s.peer(4).tokens_seen, 20);
  EXPECT_GE(s.token_offers.size(), 20u);
  EXPECT_EQ(count(s, FrameType::PollForMaster, 4), 1u) << "never lost the successor";
}

TEST(MasterDelegates, MissingDelegatesAreNotCalled) {
  Station s(3);
  s.st().TokenObtained.store(nullptr);
  s.st().Upcall.store(nullptr);
  s.line.feed(make_frame(FrameType::DataNotExpectingReply, 3, 4, {1}));
  s.run_for(2000);  // generation, polls, sole master with no one to offer to
  EXPECT_TRUE(s.st().SoleMaster);
  EXPECT_TRUE(s.upcalls.empty());
  EXPECT_TRUE(s.token_offers.empty());
}

}  // namespace
