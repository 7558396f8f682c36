// Peers on a virtual line at 38400 baud: token passing between two
// stations, a station alone, requests and their answers, and the program
// itself with its JSON event lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/virtual_line.h"
#include "tests/peer/peer_run.h"

namespace {

using peer::EventKind;
using Octets = std::vector<std::uint8_t>;

constexpr auto kPatience = std::chrono::seconds(30);

// Events of one in-process peer, with a wait on a condition over them.
class EventLog {
 public:
  void add(const peer::Event& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool wait_for(const std::function<bool(const std::vector<peer::Event>&)>& done) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return done(events_); });
  }
  std::vector<peer::Event> snapshot() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<peer::Event> events_;
};

bool has(const std::vector<peer::Event>& events, EventKind kind, int from = -1, int to = -1) {
  return std::any_of(events.begin(), events.end(), [&](const peer::Event& e) {
    return e.kind == kind && (from < 0 || e.from == from) && (to < 0 || e.to == to);
  });
}

// Both stations' events, for the failure message.
std::string story(const std::vector<peer::Event>& a, const std::vector<peer::Event>& b) {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const auto& e : a) lines.emplace_back(e.t_us, peer::event_json(static_cast<std::uint8_t>(1), e, 0));
  for (const auto& e : b) lines.emplace_back(e.t_us, "    " + peer::event_json(static_cast<std::uint8_t>(2), e, 0));
  std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string s = "\n";
  for (const auto& l : lines) s += l.second + "\n";
  return s;
}

const peer::Event* find(const std::vector<peer::Event>& events, EventKind kind) {
  for (const auto& e : events)
    if (e.kind == kind) return &e;
  return nullptr;
}

// One station running on its own thread until stopped.
class RunningPeer {
 public:
  RunningPeer(const std::string& port, std::uint8_t station, std::uint8_t max_master,
              const std::function<void(peer::NodeConfig&)>& adjust = {}) {
    options_.port = port;
    options_.node.station = station;
    options_.node.max_master = max_master;
    if (adjust) adjust(options_.node);
    thread_ = std::thread([this] {
      status_ = peer::run_peer(options_, [this](const peer::Event& e) { log.add(e); }, &stop_, nullptr, &error_);
    });
  }
  ~RunningPeer() { stop(); }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  const std::string& error() const { return error_; }

  EventLog log;

 private:
  peer::PeerOptions options_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int status_ = -1;
  std::string error_;
};

// The cases of one test program may run at the same time in the same
// working directory, so every published link is named after its case.
std::string here(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string s = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  std::replace(s.begin(), s.end(), '/', '_');
  return "./" + s;
}

// A paced line with `n` ptys published as here("p0"), here("p1"), ... (a
// name without a slash would mean a device under /dev).
std::unique_ptr<sim::VirtualLine> make_line(int n) {
  auto line = std::make_unique<sim::VirtualLine>(sim::LineConfig{38400});
  for (int i = 0; i < n; ++i) {
    if (line->add_pty(here("p" + std::to_string(i))) != i) return nullptr;
  }
  if (!line->start()) return nullptr;
  return line;
}

TEST(PeersOnALine, TwoStationsPassTheTokenAndSeeEachOther) {
  auto line = make_line(2);
  ASSERT_TRUE(line);
  RunningPeer one(here("p0"), 1, 3);
  RunningPeer two(here("p1"), 2, 3);

  auto token_from = [](int other) {
    return [other](const std::vector<peer::Event>& ev) {
      return std::count_if(ev.begin(), ev.end(), [&](const peer::Event& e) {
               return e.kind == EventKind::TokenReceived && e.from == other;
             }) >= 20;
    };
  };
  const bool one_saw_two = one.log.wait_for(token_from(2));
  const bool two_saw_one = two.log.wait_for(token_from(1));
  EXPECT_EQ(one.stop(), peer::kExitOk) << one.error();
  EXPECT_EQ(two.stop(), peer::kExitOk) << two.error();
  const auto e1 = one.log.snapshot();
  const auto e2 = two.log.snapshot();
  SCOPED_TRACE(story(e1, e2));
  EXPECT_TRUE(one_saw_two);
  EXPECT_TRUE(two_saw_one);
  EXPECT_TRUE(has(e1, EventKind::TokenPassed, -1, 2));
  EXPECT_TRUE(has(e2, EventKind::TokenPassed, -1, 1));
  // Each found the other by polling.
  EXPECT_TRUE(has(e1, EventKind::PollAnsweredBy, 2) || has(e2, EventKind::PollAnsweredBy, 1));
}

TEST(PeersOnALine, AStationAloneBecomesSoleMasterAfterPollingEveryAddress) {
  auto line = make_line(2);  // the second pty has nobody on it
  ASSERT_TRUE(line);
  RunningPeer alone(here("p0"), 5, 7);
  EXPECT_TRUE(alone.log.wait_for([](const auto& ev) { return has(ev, EventKind::SoleMaster); }));
  EXPECT_EQ(alone.stop(), peer::kExitOk) << alone.error();

  std::vector<int> polled;
  for (const auto& e : alone.log.snapshot()) {
    if (e.kind == EventKind::SoleMaster) break;
    if (e.kind == EventKind::PollSent) polled.push_back(e.to);
  }
  EXPECT_EQ(polled, (std::vector<int>{6, 7, 0, 1, 2, 3, 4}));
}

// Station 1 sends a request when it holds the token; station 2 answers it
// in each of its modes.
TEST(PeersOnALine, RequestAndAnswerModes) {
  struct Case {
    const char* name;
    peer::AnswerMode mode;
    EventKind outcome;
    Octets reply;
  };
  const Octets request{0xCA, 0xFE, 0x01};
  const std::vector<Case> cases{
      {"echo", peer::AnswerMode::Echo, EventKind::ReplyReceived, request},
      {"fixed", peer::AnswerMode::Fixed, EventKind::ReplyReceived, {0xBE, 0xEF}},
      {"postpone", peer::AnswerMode::Postpone, EventKind::ReplyPostponedReceived, {}},
      {"silent", peer::AnswerMode::Silent, EventKind::ReplyTimeout, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = make_line(2);
    ASSERT_TRUE(line);
    // Asked at every token visit, so that one exchange spoilt by a stalled
    // test machine is followed by another.
    RunningPeer asker(here("p0"), 1, 2, [&](peer::NodeConfig& n) { n.request = peer::Request{2, request, 1}; });
    RunningPeer answerer(here("p1"), 2, 2, [&](peer::NodeConfig& n) {
      n.answer = c.mode;
      n.fixed_answer = {0xBE, 0xEF};
    });
    const bool ended = asker.log.wait_for([&](const auto& ev) { return has(ev, c.outcome); });
    asker.stop();
    answerer.stop();
    const auto asked = asker.log.snapshot();
    const auto answered = answerer.log.snapshot();
    SCOPED_TRACE(story(asked, answered));
    ASSERT_TRUE(ended);

    const peer::Event* sent = find(asked, EventKind::RequestSent);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->to, 2);
    EXPECT_EQ(sent->data, request);
    const peer::Event* got = find(answered, EventKind::DataReceived);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->from, 1);
    EXPECT_EQ(got->data, request);

    const peer::Event* outcome = find(asked, c.outcome);
    if (c.outcome == EventKind::ReplyReceived) {
      EXPECT_EQ(outcome->from, 2);
      EXPECT_EQ(outcome->data, c.reply);
      EXPECT_TRUE(has(answered, EventKind::ReplySent, -1, 1));
    } else if (c.outcome == EventKind::ReplyTimeout) {
      EXPECT_EQ(outcome->to, 2);
      EXPECT_TRUE(has(answered, EventKind::NoReplySent, -1, 1));
      EXPECT_FALSE(has(answered, EventKind::ReplySent));
    } else {
      EXPECT_EQ(outcome->from, 2);
      EXPECT_TRUE(has(answered, EventKind::ReplyPostponedSent, -1, 1));
      EXPECT_FALSE(has(answered, EventKind::ReplySent));
    }
  }
}

std::vector<nlohmann::json> read_json_lines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    // Every line must be one whole JSON object.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    EXPECT_TRUE(j.is_object()) << text;
    if (j.is_object()) lines.push_back(std::move(j));
  }
  return lines;
}

// The program as integration tests run it: station 2 answers a request
// from an in-process station 1 and says so on standard output.
TEST(PeerProgram, AnswersOnTheLineAndReportsInJsonLines) {
  auto line = make_line(2);
  ASSERT_TRUE(line);
  const std::string command = std::string("'") + MSTP_PEER_EXE +
                              "' --port '" + here("p1") + "' --station 2 --max-master 2 --answer echo --for 4"
                              " >peer2.jsonl 2>peer2.err";
  std::thread program([&] { (void)std::system(command.c_str()); });
  RunningPeer asker(here("p0"), 1, 2, [](peer::NodeConfig& n) { n.request = peer::Request{2, {0x12, 0x34}, 1}; });
  const bool replied = asker.log.wait_for([](const auto& ev) { return has(ev, EventKind::ReplyReceived, 2); });
  program.join();
  asker.stop();
  EXPECT_TRUE(replied);

  const auto lines = read_json_lines("peer2.jsonl");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().value("event", ""), "started");
  EXPECT_EQ(lines.back().value("event", ""), "stopped");
  EXPECT_EQ(lines.back().value("status", -1), 0);
  auto seen = [&](const std::string& event, const char* key, int value) {
    return std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& j) {
      return j.value("event", "") == event && j.value(key, -1) == value && j.value("station", -1) == 2;
    });
  };
  EXPECT_TRUE(seen("token_received", "from", 1));
  EXPECT_TRUE(seen("data_received", "from", 1));
  EXPECT_TRUE(seen("reply_sent", "to", 1));
  for (const auto& j : lines) {
    if (j.value("event", "") == "data_received") {
      EXPECT_EQ(j.value("data", ""), "1234");
    }
    ASSERT_TRUE(j.contains("t_ms"));
    EXPECT_TRUE(j["t_ms"].is_number());
  }
}

// Event lines and escaped texts read back as the JSON they claim to be.
TEST(PeerProgram, EventLinesAreJson) {
  peer::Event e;
  e.t_us = 1'512'250;
  e.kind = EventKind::DataReceived;
  e.from = 7;
  e.to = 255;
  e.frame_type = 5;
  e.data = {0x00, 0xAB, 0xFF};
  const nlohmann::json j = nlohmann::json::parse(peer::event_json(3, e, 1'000'000));
  EXPECT_DOUBLE_EQ(j.at("t_ms").get<double>(), 512.25);
  EXPECT_EQ(j.at("station"), 3);
  EXPECT_EQ(j.at("event"), "data_received");
  EXPECT_EQ(j.at("from"), 7);
  EXPECT_EQ(j.at("to"), 255);
  EXPECT_EQ(j.at("frame_type"), "data_expecting_reply");
  EXPECT_EQ(j.at("data"), "00abff");

  peer::Event bad;
  bad.kind = EventKind::BadFrame;
  bad.reason = peer::BadFrame::DataCrc;
  const nlohmann::json k = nlohmann::json::parse(peer::event_json(3, bad, 0));
  EXPECT_EQ(k.at("reason"), "data_crc");
  EXPECT_FALSE(k.contains("from"));

  const std::string odd = "/tmp/a \"b\"\\c\n\x01";
  const nlohmann::json p = nlohmann::json::parse("{\"p\":\"" + peer::json_escape(odd) + "\"}");
  EXPECT_EQ(p.at("p"), odd);
}

TEST(PeerProgram, PortThatCannotBeOpenedIsReported) {
  peer::PeerOptions o;
  o.port = "no_such_port";
  o.node.station = 1;
  std::string error;
  EXPECT_EQ(peer::run_peer(o, {}, nullptr, nullptr, &error), peer::kExitPort);
  EXPECT_NE(error.find("no_such_port"), std::string::npos) << error;
}

// Command lines the program must refuse with a reason, and ones it takes.
TEST(PeerProgram, CommandLine) {
  struct Case {
    std::vector<std::string_view> args;
    peer::ParseOutcome outcome;
    const char* message_part;
  };
  const std::vector<Case> cases{
      {{"--port", "p", "--station", "3"}, peer::ParseOutcome::Run, ""},
      {{"--help"}, peer::ParseOutcome::Help, ""},
      {{"--station", "3"}, peer::ParseOutcome::Error, "required"},
      {{"--port", "p"}, peer::ParseOutcome::Error, "required"},
      {{"--port", "p", "--station", "128"}, peer::ParseOutcome::Error, "--station"},
      {{"--port", "p", "--station", "3x"}, peer::ParseOutcome::Error, "--station"},
      {{"--port", "p", "--station", "-1"}, peer::ParseOutcome::Error, "--station"},
      {{"--port", "p", "--station", "9", "--max-master", "8"}, peer::ParseOutcome::Error, "--max-master"},
      {{"--port", "p", "--station", "3", "--max-info-frames", "0"}, peer::ParseOutcome::Error, "--max-info-frames"},
      {{"--port", "p", "--station", "3", "--answer", "loud"}, peer::ParseOutcome::Error, "--answer"},
      {{"--port", "p", "--station", "3", "--answer", "hex:abc"}, peer::ParseOutcome::Error, "--answer"},
      {{"--port", "p", "--station", "3", "--request", "4"}, peer::ParseOutcome::Error, "--request"},
      {{"--port", "p", "--station", "3", "--request", "255:01"}, peer::ParseOutcome::Error, "--request"},
      {{"--port", "p", "--station", "3", "--request", "4:0g"}, peer::ParseOutcome::Error, "--request"},
      {{"--port", "p", "--station", "3", "--request-every", "5"}, peer::ParseOutcome::Error, "--request"},
      {{"--port", "p", "--station", "3", "--usage-timeout-ms", "10"}, peer::ParseOutcome::Error, "--usage"},
      {{"--port", "p", "--station", "3", "--baud", "57600"}, peer::ParseOutcome::Error, "--baud"},
      {{"--port", "p", "--station", "3", "--for", "0"}, peer::ParseOutcome::Error, "--for"},
      {{"--port", "p", "--station", "3", "--for", "1e9"}, peer::ParseOutcome::Error, "--for"},
      {{"--port", "p", "--station", "3", "--station"}, peer::ParseOutcome::Error, "needs a value"},
      {{"--port", "p", "--station", "3", "--colour", "red"}, peer::ParseOutcome::Error, "unknown option"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    peer::PeerOptions o;
    std::string message;
    EXPECT_EQ(peer::parse_peer_args(c.args, o, message), c.outcome);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }

  // A full command line ends up in the station's settings.
  const std::vector<std::string_view> full{
      "--port", "/tmp/x", "--station", "4", "--max-master", "9", "--max-info-frames", "3",
      "--answer", "hex:0aFF", "--reply-delay-ms", "20", "--request", "7:c0de", "--request-every", "10",
      "--usage-timeout-ms", "30", "--frame-abort-ms", "5", "--for", "2.5"};
  peer::PeerOptions o;
  std::string message;
  ASSERT_EQ(peer::parse_peer_args(full, o, message), peer::ParseOutcome::Run) << message;
  EXPECT_EQ(o.port, "/tmp/x");
  EXPECT_EQ(o.node.station, 4);
  EXPECT_EQ(o.node.max_master, 9);
  EXPECT_EQ(o.node.max_info_frames, 3);
  EXPECT_EQ(o.node.answer, peer::AnswerMode::Fixed);
  EXPECT_EQ(o.node.fixed_answer, (Octets{0x0A, 0xFF}));
  EXPECT_EQ(o.node.answer_after_us, 20'000u);
  ASSERT_TRUE(o.node.request);
  EXPECT_EQ(o.node.request->destination, 7);
  EXPECT_EQ(o.node.request->data, (Octets{0xC0, 0xDE}));
  EXPECT_EQ(o.node.request->every, 10u);
  EXPECT_EQ(o.node.timing.usage_timeout, 30'000u);
  EXPECT_EQ(o.node.timing.frame_abort, 5'000u);
  EXPECT_DOUBLE_EQ(o.for_seconds, 2.5);
}

}  // namespace
