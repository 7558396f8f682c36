// The peer's master node state machine, transition by transition, on a
// clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/peer/mstp_node.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using peer::EventKind;
using peer::FrameType;
using peer::MasterState;

constexpr std::uint64_t kMs = 1000;

struct Sent {
  std::uint64_t t_us;         // when the node handed it over
  std::uint64_t not_before;   // earliest the node allowed it on the line
  std::uint64_t end_us;       // when its last octet left the line
  std::uint8_t type, dest, src;
  Octets data;
};

// A node on a clock of our own. Time moves in 1 ms steps, as the real run
// loop ticks, so a timer that fires early or late shows.
class Bench {
 public:
  explicit Bench(peer::NodeConfig config) {
    node.config = std::move(config);
    node.io.send = [this](std::span<const std::uint8_t> f, std::uint64_t not_before) -> std::optional<std::uint64_t> {
      const std::uint64_t start = std::max(now, not_before);
      const std::uint64_t end = start + f.size() * 10'000'000ULL / node.config.baud;
      Sent s{now, not_before, end, f[2], f[3], f[4], {}};
      if (f.size() > 8) s.data.assign(f.begin() + 8, f.end() - 2);
      sent.push_back(s);
      return end;
    };
    node.io.event = [this](const peer::Event& e) { events.push_back(e); };
    peer::node_start(node, now);
  }

  void run_until(std::uint64_t t) {
    while (now < t) {
      now = std::min(t, now + kMs);
      peer::node_tick(node, now);
    }
  }
  void run_for(std::uint64_t dt) { run_until(now + dt); }

  // A frame from another station, octets 260 us apart.
  void hear(FrameType type, std::uint8_t dest, std::uint8_t src, const Octets& data = {}) {
    for (std::uint8_t o : peer::encode_frame(static_cast<std::uint8_t>(type), dest, src, data)) {
      now += 260;
      peer::node_octet(node, o, now);
    }
    last_heard = now;
  }

  std::size_t count(EventKind k) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [k](const peer::Event& e) { return e.kind == k; }));
  }
  const peer::Event* last(EventKind k) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == k) return &*it;
    return nullptr;
  }
  std::vector<int> dests(FrameType type) const {
    std::vector<int> d;
    for (const Sent& s : sent)
      if (s.type == static_cast<std::uint8_t>(type)) d.push_back(s.dest);
    return d;
  }

  peer::Node node;
  std::uint64_t now = 0;
  std::uint64_t last_heard = 0;
  std::vector<Sent> sent;
  std::vector<peer::Event> events;
};

peer::NodeConfig station(std::uint8_t ts, std::uint8_t max_master) {
  peer::NodeConfig c;
  c.station = ts;
  c.max_master = max_master;
  return c;
}

constexpr auto kToken = FrameType::Token;
constexpr auto kPfm = FrameType::PollForMaster;
constexpr auto kReplyPfm = FrameType::ReplyToPollForMaster;

// Silence: the token is lost at Tno_token, and this station claims it at
// Tno_token + Tslot * TS by polling from TS+1 round to TS-1, each poll given
// Tusage_timeout; nobody answers, so it declares itself sole master.
TEST(MstpMaster, ClaimsTheTokenInItsSlotAndBecomesSoleMaster) {
  Bench b(station(3, 5));
  b.run_until(529 * kMs);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.count(EventKind::TokenLost), 1u);
  b.run_until(530 * kMs);
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0].type, 1);
  EXPECT_EQ(b.sent[0].dest, 4);
  EXPECT_EQ(b.sent[0].src, 3);

  b.run_for(1000 * kMs);
  const std::vector<int> polled = b.dests(kPfm);
  ASSERT_GE(polled.size(), 5u);
  EXPECT_EQ(std::vector<int>(polled.begin(), polled.begin() + 5), (std::vector<int>{4, 5, 0, 1, 2}));
  EXPECT_EQ(b.count(EventKind::SoleMaster), 1u);
  EXPECT_TRUE(b.node.sole_master);
  // Each poll waited Tusage_timeout after the previous one left the line.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_GE(b.sent[i].t_us, b.sent[i - 1].end_us + 50 * kMs) << i;
    EXPECT_LE(b.sent[i].t_us, b.sent[i - 1].end_us + 51 * kMs) << i;
  }
  EXPECT_TRUE(b.dests(kToken).empty());
}

// Another station talking while this one waits for its slot sends it back
// to IDLE without generating a token.
TEST(MstpMaster, TrafficInNoTokenGivesWay) {
  Bench b(station(3, 5));
  b.run_until(505 * kMs);
  EXPECT_EQ(b.node.state, MasterState::NoToken);
  b.hear(kPfm, 2, 1);
  b.run_for(1);
  EXPECT_EQ(b.node.state, MasterState::Idle);
  b.run_until(b.last_heard + 499 * kMs);
  EXPECT_TRUE(b.sent.empty());
}

// A poll addressed here is answered; a token addressed here, with no
// successor known yet, starts a search from TS+1.
TEST(MstpMaster, AnswersAPollAndSearchesASuccessorWithItsFirstToken) {
  Bench b(station(3, 5));
  b.run_for(100 * kMs);
  b.hear(kPfm, 3, 1);
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0].type, static_cast<std::uint8_t>(kReplyPfm));
  EXPECT_EQ(b.sent[0].dest, 1);
  // 40 bit times of turnaround after the poll's last octet.
  EXPECT_EQ(b.sent[0].not_before, b.last_heard + 1041);

  b.run_for(5 * kMs);
  b.hear(kToken, 3, 1);
  EXPECT_EQ(b.count(EventKind::TokenReceived), 1u);
  ASSERT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(b.sent[1].type, static_cast<std::uint8_t>(kPfm));
  EXPECT_EQ(b.sent[1].dest, 4);

  // Station 4 answers: the token goes to it.
  b.run_for(2 * kMs);
  b.hear(kReplyPfm, 3, 4);
  EXPECT_EQ(b.node.ns, 4);
  EXPECT_EQ(b.sent.back().type, static_cast<std::uint8_t>(kToken));
  EXPECT_EQ(b.sent.back().dest, 4);
  EXPECT_EQ(b.node.state, MasterState::PassToken);
}

// Bring a station 3 to the point where it has just passed the token to
// station 4.
void pass_to_four(Bench& b) {
  b.run_for(10 * kMs);
  b.hear(kToken, 3, 1);
  b.run_for(2 * kMs);
  b.hear(kReplyPfm, 3, 4);
  ASSERT_EQ(b.node.state, MasterState::PassToken);
  b.sent.clear();
}

// A successor that stays silent gets the token once more after
// Tusage_timeout, then the station polls for a new one from NS+1.
TEST(MstpMaster, SilentSuccessorGetsOneRetryThenIsReplaced) {
  Bench b(station(3, 5));
  pass_to_four(b);
  const std::uint64_t passed = b.node.tx_end_us;
  b.run_until(passed + 49 * kMs);
  EXPECT_TRUE(b.sent.empty());
  b.run_until(passed + 51 * kMs);
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0].type, static_cast<std::uint8_t>(kToken));
  EXPECT_EQ(b.sent[0].dest, 4);
  EXPECT_TRUE(b.last(EventKind::TokenPassed)->retry);

  b.run_until(b.sent[0].end_us + 49 * kMs);
  EXPECT_EQ(b.sent.size(), 1u);
  b.run_until(b.sent[0].end_us + 51 * kMs);
  ASSERT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(b.sent[1].type, static_cast<std::uint8_t>(kPfm));
  EXPECT_EQ(b.sent[1].dest, 5);
  EXPECT_EQ(b.node.ns, 3);
  EXPECT_EQ(b.node.state, MasterState::PollForMaster);
}

// A successor that starts using the token within Tusage_timeout is left
// alone.
TEST(MstpMaster, BusySuccessorIsNotDisturbed) {
  Bench b(station(3, 5));
  pass_to_four(b);
  b.run_for(5 * kMs);
  b.hear(kPfm, 5, 4);
  b.run_for(40 * kMs);
  EXPECT_EQ(b.node.state, MasterState::Idle);
  EXPECT_TRUE(b.sent.empty());
}

// Station 1 with successor 3: every Npoll token visits it polls the gap
// (station 2), one address per visit. With successor 2 there is no gap and
// it never polls.
TEST(MstpMaster, MaintenancePollEveryNpollVisits) {
  for (std::uint8_t successor : {std::uint8_t{3}, std::uint8_t{2}}) {
    SCOPED_TRACE("successor " + std::to_string(successor));
    Bench b(station(1, 3));
    b.run_for(10 * kMs);
    b.hear(kToken, 1, successor);  // first visit: NS unknown, polls 2 (and 3)
    for (int i = 0; i < 3 && b.node.ns == 1; ++i) {
      if (b.sent.back().dest == successor) {
        b.run_for(2 * kMs);
        b.hear(kReplyPfm, 1, successor);
      } else {
        b.run_for(60 * kMs);
      }
    }
    ASSERT_EQ(b.node.ns, successor);
    std::vector<int> poll_visits;
    for (int visit = 1; visit <= 120; ++visit) {
      b.sent.clear();
      b.run_for(3 * kMs);
      b.hear(kToken, 1, successor);
      if (!b.sent.empty() && b.sent[0].type == static_cast<std::uint8_t>(kPfm)) {
        EXPECT_EQ(b.sent[0].dest, 2);
        poll_visits.push_back(visit);
        b.run_for(60 * kMs);  // nobody at 2: the token goes on to NS
      }
      ASSERT_EQ(b.sent.back().type, static_cast<std::uint8_t>(kToken)) << visit;
      ASSERT_EQ(b.sent.back().dest, successor);
    }
    if (successor == 3) {
      EXPECT_EQ(poll_visits, (std::vector<int>{50, 100}));
    } else {
      EXPECT_TRUE(poll_visits.empty());
    }
  }
}

// The configured request goes out with the token; its outcome is reported
// and the token moves on.
TEST(MstpMaster, RequestOutcomes) {
  struct Case {
    const char* name;
    FrameType answer;  // Token: no answer at all
    EventKind expected;
  };
  const std::vector<Case> cases{
      {"reply", FrameType::DataNotExpectingReply, EventKind::ReplyReceived},
      {"postponed", FrameType::ReplyPostponed, EventKind::ReplyPostponedReceived},
      {"silence", FrameType::Token, EventKind::ReplyTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(station(3, 4));
    pass_to_four(b);
    b.node.config.request = peer::Request{4, {0xCA, 0xFE}, 0};
    b.run_for(5 * kMs);
    b.hear(kToken, 3, 4);
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].type, static_cast<std::uint8_t>(FrameType::DataExpectingReply));
    EXPECT_EQ(b.sent[0].dest, 4);
    EXPECT_EQ(b.sent[0].data, (Octets{0xCA, 0xFE}));
    EXPECT_EQ(b.node.state, MasterState::WaitForReply);
    const std::uint64_t request_end = b.sent[0].end_us;

    if (c.answer == FrameType::Token) {
      b.run_until(request_end + 254 * kMs);
      EXPECT_EQ(b.node.state, MasterState::WaitForReply);
      b.run_until(request_end + 256 * kMs);
    } else {
      b.run_for(20 * kMs);
      b.hear(c.answer, 3, 4, c.answer == FrameType::ReplyPostponed ? Octets{} : Octets{0xBE, 0xEF});
    }
    EXPECT_EQ(b.count(c.expected), 1u);
    if (c.expected == EventKind::ReplyReceived) {
      EXPECT_EQ(b.last(EventKind::ReplyReceived)->data, (Octets{0xBE, 0xEF}));
      EXPECT_EQ(b.last(EventKind::ReplyReceived)->from, 4);
    }
    ASSERT_EQ(b.sent.size(), 2u);
    EXPECT_EQ(b.sent[1].type, static_cast<std::uint8_t>(kToken));
    EXPECT_EQ(b.sent[1].dest, 4);

    // Once only: the next visit sends no request.
    b.run_for(5 * kMs);
    b.hear(kToken, 3, 4);
    EXPECT_EQ(b.sent.back().type, static_cast<std::uint8_t>(kToken));
    EXPECT_EQ(b.count(EventKind::RequestSent), 1u);
  }
}

// A stranger's frame while waiting for the reply: maybe a second token, so
// the station drops back to IDLE instead of using the token further.
TEST(MstpMaster, UnexpectedFrameWhileWaitingGoesIdle) {
  Bench b(station(3, 4));
  pass_to_four(b);
  b.node.config.request = peer::Request{4, {0x01}, 0};
  b.run_for(5 * kMs);
  b.hear(kToken, 3, 4);
  ASSERT_EQ(b.node.state, MasterState::WaitForReply);
  b.run_for(3 * kMs);
  b.hear(kToken, 3, 1);
  // The token to us from station 1 counts as the unexpected frame.
  EXPECT_EQ(b.count(EventKind::UnexpectedFrame), 1u);
  EXPECT_EQ(b.node.state, MasterState::Idle);
  EXPECT_EQ(b.sent.size(), 1u);
}

// How a Data Expecting Reply (or Test_Request) addressed here is answered.
TEST(MstpMaster, AnswerModes) {
  struct Case {
    const char* name;
    peer::AnswerMode mode;
    std::uint64_t prepare_ms;
    FrameType request;
    int reply_type;  // -1: nothing sent
    Octets reply_data;
    std::uint64_t at_ms;  // after the request ended
  };
  const Octets req{0x11, 0x22, 0x33};
  const std::vector<Case> cases{
      {"echo", peer::AnswerMode::Echo, 0, FrameType::DataExpectingReply, 6, req, 0},
      {"fixed", peer::AnswerMode::Fixed, 0, FrameType::DataExpectingReply, 6, {0xAB}, 0},
      {"postpone", peer::AnswerMode::Postpone, 0, FrameType::DataExpectingReply, 7, {}, 0},
      {"silent", peer::AnswerMode::Silent, 0, FrameType::DataExpectingReply, -1, {}, 0},
      {"slow but in time", peer::AnswerMode::Echo, 100, FrameType::DataExpectingReply, 6, req, 100},
      {"too slow: postponed at Treply_delay", peer::AnswerMode::Echo, 300, FrameType::DataExpectingReply, 7, {}, 250},
      {"test request echoed", peer::AnswerMode::Fixed, 0, FrameType::TestRequest, 4, req, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::NodeConfig cfg = station(3, 4);
    cfg.answer = c.mode;
    cfg.fixed_answer = {0xAB};
    cfg.answer_after_us = c.prepare_ms * kMs;
    Bench b(cfg);
    b.run_for(20 * kMs);
    b.hear(c.request, 3, 1, req);
    const std::uint64_t heard = b.last_heard;
    EXPECT_EQ(b.count(EventKind::DataReceived), 1u);
    b.run_until(heard + 400 * kMs);
    if (c.reply_type < 0) {
      EXPECT_TRUE(b.sent.empty());
      EXPECT_EQ(b.count(EventKind::NoReplySent), 1u);
      continue;
    }
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].type, c.reply_type);
    EXPECT_EQ(b.sent[0].dest, 1);
    EXPECT_EQ(b.sent[0].data, c.reply_data);
    EXPECT_GE(b.sent[0].t_us, heard + c.at_ms * kMs);
    EXPECT_LE(b.sent[0].t_us, heard + c.at_ms * kMs + kMs);
    EXPECT_GE(b.sent[0].not_before, heard + 1041);
    EXPECT_EQ(b.node.state, MasterState::Idle);
  }
}

// Frames that must not be answered: a request broadcast, an answer to a
// poll this station never sent, a token for the broadcast address.
TEST(MstpMaster, IgnoresWhatIsNotItsToAnswer) {
  Bench b(station(3, 4));
  b.run_for(20 * kMs);
  b.hear(FrameType::DataExpectingReply, 255, 1, {0x01});
  b.run_for(2 * kMs);
  b.hear(kReplyPfm, 3, 1);
  b.run_for(2 * kMs);
  b.hear(kToken, 255, 1);
  b.run_for(300 * kMs);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.count(EventKind::IgnoredFrame), 3u);
  EXPECT_EQ(b.node.state, MasterState::Idle);
}

}  // namespace
