// A ktflash station and the independent standard MS/TP master (mstp_peer,
// run as its own program) on one virtual line: each finds the other by
// polling, the token goes both ways, and each answers the other's request.
// What the peer saw is read from its JSON event lines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "link/include/corbuslink.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "sim/virtual_line.h"
#include "tests/link/live_station.h"

namespace {

using namespace livetest;
using nlohmann::json;
using Octets = std::vector<std::uint8_t>;

// The peer's Tframe_abort, at the standard's upper limit: a loaded test
// machine can hold the line's relay or the peer up for more than a few
// milliseconds in the middle of a frame.
constexpr std::uint64_t kPeerFrameAbortMs = 100;

// The peer program with its event lines.
class PeerProgram {
 public:
  bool start(const std::string& port, int station, const std::vector<std::string>& extra) {
    plat::ProcessOptions o;
    o.argv = {MSTP_PEER_EXE, "--port", port, "--station", std::to_string(station),
              "--max-master", "15", "--frame-abort-ms", std::to_string(kPeerFrameAbortMs)};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.merge_stderr = false;
    return process_.start(o);
  }

  // Every complete event line so far.
  std::vector<json> events() {
    process_.poll_output();
    std::vector<json> out;
    std::stringstream lines(process_.output());
    for (std::string l; std::getline(lines, l);) {
      if (lines.eof()) break;  // a line still being written
      const json e = json::parse(l, nullptr, false);
      if (!e.is_discarded()) out.push_back(e);
    }
    return out;
  }

  bool wait_until(const std::function<bool(const std::vector<json>&)>& done) {
    const std::uint64_t deadline = plat::monotonic_ms() + kPatience.count();
    for (;;) {
      if (done(events())) return true;
      if (plat::monotonic_ms() > deadline) return false;
      plat::sleep_ms(20);
    }
  }

  const std::string& output() const { return process_.output(); }

 private:
  plat::Process process_;
};

bool has(const std::vector<json>& events, const std::string& name, const char* key = nullptr,
         int value = -1) {
  for (const json& e : events) {
    if (e.value("event", "") != name) continue;
    if (key == nullptr || e.value(key, -1) == value) return true;
  }
  return false;
}

// A peer that starts while the station is sending may open its port in the
// middle of a frame: only bad frames after the first exchange count.
// Whether `name` was logged after the first `first`: until both stations
// take part in one token ring, each believes it is alone and their frames may
// meet on the line, so a lost frame then is the protocol at work, not a fault.
// `excused` leaves out events that are not ktflash's doing.
bool event_after_first(const std::vector<json>& events, const std::string& name,
                       const std::string& first,
                       const std::function<bool(const json&)>& excused = {}) {
  double since = -1;
  for (const json& e : events) {
    const std::string event = e.value("event", "");
    if (since < 0 && event == first) since = e.value("t_ms", 0.0);
    if (since >= 0 && event == name && e.value("t_ms", 0.0) > since && !(excused && excused(e))) {
      return true;
    }
  }
  return false;
}

std::size_t count_of(const std::vector<json>& events, const std::string& name) {
  std::size_t n = 0;
  for (const json& e : events) n += e.value("event", "") == name ? 1 : 0;
  return n;
}

// One ktflash port and one peer on a paced line.
class WithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ours_ = port_path("kt");
    theirs_ = port_path("peer");
    ASSERT_NE(line_.add_pty(ours_), sim::kNoEndpoint);
    ASSERT_NE(line_.add_pty(theirs_), sim::kNoEndpoint);
    ASSERT_TRUE(line_.start());
    probe_ = StationProbe::make(ours_);
  }
  void TearDown() override {
    CorbusLink_UnInit(ours_.c_str());
    line_.stop();
  }

  // A bad frame the peer saw that is ktflash's doing. A frame abort is not
  // when the simulated line's relay was itself held up for longer than the
  // peer's Tframe_abort (a loaded machine, under a sanitizer): the pause in
  // the middle of the frame was the simulator's, which a real wire never has.
  bool bad_frame_after_first(const std::vector<json>& events, const std::string& first) const {
    const bool line_stalled = line_.counters().longest_late_us >= kPeerFrameAbortMs * 1000;
    return event_after_first(events, "bad_frame", first, [line_stalled](const json& e) {
      return line_stalled && e.value("reason", "") == "frame_abort";
    });
  }

  std::string ours_, theirs_;
  sim::VirtualLine line_{sim::LineConfig{38400}};
  std::shared_ptr<StationProbe> probe_;
  PeerProgram peer_;
};

TEST_F(WithPeer, KtflashPollsThePeerAndTheTokenGoesBothWays) {
  const CorbusLinkConfig c = probe_->config(3);
  ASSERT_EQ(CorbusLink_Init(&c), 0);
  // Alone on the line, the station gives itself the token.
  ASSERT_TRUE(probe_->wait_until([&] { return probe_->tokens() > 0; }));

  ASSERT_TRUE(peer_.start(theirs_, 4, {}));
  ASSERT_TRUE(peer_.wait_until([](const std::vector<json>& ev) {
    return has(ev, "reply_to_poll_sent", "to", 3) && has(ev, "token_received", "from", 3) &&
           count_of(ev, "token_passed") >= 10;
  })) << peer_.output();
  const auto ev = peer_.events();
  EXPECT_TRUE(has(ev, "token_passed", "to", 3)) << peer_.output();
  EXPECT_FALSE(bad_frame_after_first(ev, "reply_to_poll_sent")) << peer_.output();
  // The token the peer passes is used by the station.
  const std::size_t tokens = probe_->tokens();
  ASSERT_TRUE(probe_->wait_until([&] { return probe_->tokens() > tokens + 5; }));
}

TEST_F(WithPeer, ThePeerPollsKtflashAndKtflashFindsItsSuccessor) {
  ASSERT_TRUE(peer_.start(theirs_, 1, {}));
  ASSERT_TRUE(peer_.wait_until([](const std::vector<json>& ev) { return has(ev, "poll_sent", "to", 2); }))
      << peer_.output();

  const CorbusLinkConfig c = probe_->config(3);
  ASSERT_EQ(CorbusLink_Init(&c), 0);
  ASSERT_TRUE(peer_.wait_until([](const std::vector<json>& ev) {
    return has(ev, "poll_answered_by", "from", 3) && has(ev, "token_passed", "to", 3) &&
           count_of(ev, "token_received") >= 10;
  })) << peer_.output();
  const auto ev = peer_.events();
  // Station 3 looked for its successor and found the peer at 1.
  EXPECT_TRUE(has(ev, "reply_to_poll_sent", "to", 3)) << peer_.output();
  EXPECT_TRUE(has(ev, "token_received", "from", 3)) << peer_.output();
  EXPECT_FALSE(bad_frame_after_first(ev, "started")) << peer_.output();
  EXPECT_GT(probe_->tokens(), 0u);
}

TEST_F(WithPeer, EachAnswersTheOthersRequest) {
  const Octets ours = {0x01, 0x05, 0x01, 0x01, 0x09};
  const Octets our_answer = {0x01, 0x82, 0x11, 0x22};
  std::atomic<bool> peer_in_ring{false};
  std::atomic<bool> asked{false};
  probe_->on_token([&](const char* port) -> std::uint8_t {
    if (!peer_in_ring.load() || asked.exchange(true)) return 0;
    return CorbusLink_SendFrame(port, 4, ours.data(), static_cast<std::uint16_t>(ours.size()), 1) == 0
               ? 1
               : 0;
  });
  std::atomic<int> answered{0};
  probe_->on_upcall([&](const char* port, const Upcall& u) {
    if (u.status == UpcallFrame && u.source == 4 && u.data == Octets{0x01, 0x02, 0xAA, 0xBB}) {
      if (CorbusLink_SendFrame(port, 4, our_answer.data(), 4, 0) == 0) ++answered;
    }
  });
  const CorbusLinkConfig c = probe_->config(3);
  ASSERT_EQ(CorbusLink_Init(&c), 0);
  ASSERT_TRUE(peer_.start(theirs_, 4, {"--request", "3:0102aabb", "--request-every", "5"}));
  // Our request goes out once the peer takes part in the token ring.
  ASSERT_TRUE(peer_.wait_until([](const std::vector<json>& ev) {
    return has(ev, "token_received", "from", 3);
  })) << peer_.output();
  peer_in_ring = true;

  // The peer's request, answered by ktflash from inside its upcall.
  ASSERT_TRUE(peer_.wait_until([](const std::vector<json>& ev) {
    return has(ev, "reply_received", "from", 3);
  })) << peer_.output();
  // Our request, echoed by the peer.
  ASSERT_TRUE(probe_->wait_until([&] {
    for (const Upcall& u : probe_->upcalls()) {
      if (u.source == 4 && u.data == ours) return true;
    }
    return false;
  })) << peer_.output();

  const auto ev = peer_.events();
  for (const json& e : ev) {
    if (e.value("event", "") == "reply_received") {
      EXPECT_EQ(e.value("data", ""), "01821122") << e.dump();
    }
  }
  EXPECT_TRUE(has(ev, "data_received", "from", 3)) << peer_.output();
  EXPECT_TRUE(has(ev, "reply_sent", "to", 3)) << peer_.output();
  // Before the ring formed, both stations held a token of their own, and the
  // peer's first request could meet one of ours on the line; after it, every
  // request is answered in time.
  EXPECT_FALSE(event_after_first(ev, "reply_timeout", "token_received")) << peer_.output();
  EXPECT_FALSE(bad_frame_after_first(ev, "reply_to_poll_sent")) << peer_.output();
  EXPECT_GE(answered.load(), 1);
  for (const Upcall& u : probe_->upcalls()) {
    EXPECT_EQ(u.status, UpcallFrame) << "a request or answer was lost";
  }
}

}  // namespace
