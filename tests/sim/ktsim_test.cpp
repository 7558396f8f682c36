// ktsim as a program, run as a script or a technician would, and the other
// master stations a scenario can put on the line.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "link/frame.h"
#include "tests/sim/case_dir.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "sim/frame_rx.h"
#include "sim/param_store.h"
#include "sim/simulator.h"

namespace {

using nlohmann::json;
using sim::Octets;
using Clock = std::chrono::steady_clock;

// Upper bound in milliseconds for every wait in this file: program output, process end, replies
// and summary files. Each wait returns as soon as its event happens, so the 20 s only matters when
// something hangs.
constexpr std::uint32_t kPatienceMs = 20'000;

// A file that cannot be opened gives an empty string, which json::parse with exceptions off turns
// into a discarded value that the callers assert against.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any existing file, so each write leaves exactly the given text.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Prefixes the name with the KT_SCENARIOS directory, so scenarios are found wherever the test
// runs.
std::string scenario(const char* name) { return std::string(KT_SCENARIOS) + "/" + name; }

// Sends one request frame from station 3 and returns the data of the first
// good frame addressed to station 3, if one comes in time.
std::optional<Octets> ask(plat::Serial& port, std::uint8_t dest, const Octets& adu, std::uint32_t timeout_ms) {
  std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
  lnk::EncodedFrame enc;
  // Frame type 5 from source 3 to dest; an encoding failure or the short write below yields
  // nullopt, the same as no reply.
  if (lnk::encode_frame(5, dest, 3, adu, false, false, buf, enc) != lnk::EncodeResult::Ok) return std::nullopt;
  if (port.write(buf.data(), enc.length) != static_cast<long>(enc.length)) return std::nullopt;
  // A fresh receiver per call keeps no partial frame from an earlier exchange.
  sim::FrameReceiver rx;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::array<std::uint8_t, 256> in{};
  while (Clock::now() < deadline) {
    // The read returns within the port's read timeout (10 ms in the tests) even with no data, so
    // the deadline is checked often; a negative count is a port error and ends the wait.
    const long n = port.read(in.data(), in.size());
    if (n < 0) return std::nullopt;
    for (long i = 0; i < n; ++i) {
      const auto f = rx.feed(in[static_cast<std::size_t>(i)], plat::monotonic_us());
      // The line can carry our own request back, but it is addressed to dest, not 3, so it is
      // skipped along with damaged frames.
      if (f && f->good() && f->destination == 3) return f->data;
    }
  }
  return std::nullopt;
}

// KTSIM_PATH becomes argv[0] and the given arguments follow in order.
plat::ProcessOptions ktsim(std::vector<std::string> args) {
  plat::ProcessOptions o;
  o.argv.push_back(KTSIM_PATH);
  for (std::string& a : args) o.argv.push_back(std::move(a));
  return o;
}

TEST(KtsimProgram, RunsTheDemoUntilTerminatedAndLeavesItsSummaryAndLog) {
  const simtest::CaseDir dir;
  plat::Process p;
  ASSERT_TRUE(p.start(ktsim({"--scenario", scenario("demo.json"), "--baud", "38400", "--endpoint", "./ttyKT0",
                             "--summary", "summary.json", "--log", "frames.log"})))
      << p.error();
  // The port is opened only after the ready line names the endpoint, so the path exists by then.
  ASSERT_TRUE(p.wait_for_output("ktsim: ready ttyKT0=./ttyKT0\n", kPatienceMs)) << p.output();

  plat::Serial port;
  ASSERT_EQ(port.open("./ttyKT0", 38400), plat::SerialError::None);
  ASSERT_TRUE(port.set_read_timeouts(plat::ReadTimeouts::total(10)));
  const auto pong = ask(port, 20, {1, 1}, kPatienceMs);
  ASSERT_TRUE(pong);
  EXPECT_EQ(sim::hex(*pong), "01010001");
  const auto model = ask(port, 20, {1, 3, 1, 1, 9, 1}, kPatienceMs);
  ASSERT_TRUE(model);
  // The model text is spelled as characters and hex-encoded, so a mismatch shows where the octets
  // differ.
  EXPECT_EQ(sim::hex(*model), "01030101090109" "10" + sim::hex(Octets{'T', 'Q', '3', '5', '2', '1', '0', '-', '6', '1', '0', '0', '0', '0', '0'}) + "00");
  port.close();

  // SIGTERM is the only way this run ends, because no --for is given.
  ASSERT_TRUE(p.send_signal(SIGTERM));
  const auto end = p.wait(kPatienceMs);
  ASSERT_TRUE(end);
  // Expects the process to end by the signal, not by an exit code.
  EXPECT_TRUE(end->signalled && end->signal == SIGTERM) << "ended as a terminated program does";
  EXPECT_EQ(p.output().find("Sanitizer"), std::string::npos) << p.output();

  // Parses with no callback and exceptions off, so bad JSON gives a discarded value instead of
  // throwing.
  const json s = json::parse(read_text("summary.json"), nullptr, false);
  ASSERT_FALSE(s.is_discarded()) << read_text("summary.json");
  const json& ctl = s["controllers"][0];
  // Requests are counted under the hex of their second octet: {1,1} under 0x01 and {1,3,...} under
  // 0x03.
  EXPECT_EQ(ctl["requests"]["0x01"], 1);
  EXPECT_EQ(ctl["requests"]["0x03"], 1);
  EXPECT_EQ(ctl["identity"]["build"], 160);
  EXPECT_EQ(s["line"]["baud"], 38400);
  EXPECT_EQ(s["endpoints"][0]["name"], "ttyKT0");

  // Every frame in the log: the two requests and the two replies.
  const std::string log = read_text("frames.log");
  std::istringstream lines(log);
  std::string line;
  int requests = 0, replies = 0;
  // A request line must name the frame kind, station 20 and an ok mark; a reply line names the
  // controller's reply kind and its name.
  while (std::getline(lines, line)) {
    if (line.find("DataExpectingReply") != std::string::npos && line.find(" 20 ") != std::string::npos &&
        line.find(" ok") != std::string::npos) {
      ++requests;
    }
    if (line.find("DataNotExpectingReply") != std::string::npos && line.find("Lobby AHU") != std::string::npos) {
      ++replies;
    }
  }
  EXPECT_EQ(requests, 2) << log;
  EXPECT_EQ(replies, 2) << log;
  // After exit the endpoint path no longer exists.
  EXPECT_FALSE(std::ifstream("ttyKT0").good()) << "the endpoint's link is gone with it";
}

// A script compares the stores before a run with those after it: the
// initial summary is there once the ready line is, and stays as the line
// started; SIGUSR1 asks for the summary as it is now while the line goes on.
TEST(KtsimProgram, WritesTheInitialSummaryBeforeReadyAndASummaryWhenAskedWithSigusr1) {
  const simtest::CaseDir dir;
  plat::Process p;
  ASSERT_TRUE(p.start(ktsim({"--scenario", scenario("demo.json"), "--endpoint", "./ttyKT0", "--initial-summary",
                             "initial.json", "--summary", "summary.json"})))
      << p.error();
  ASSERT_TRUE(p.wait_for_output("ktsim: ready", kPatienceMs)) << p.output();
  const json initial = json::parse(read_text("initial.json"), nullptr, false);
  ASSERT_FALSE(initial.is_discarded()) << read_text("initial.json");
  const json& before = initial["controllers"][0];
  EXPECT_EQ(before["identity"]["build"], 160);
  // Before any traffic the setpoint is 21 and no requests have been counted.
  EXPECT_EQ(before["store"]["3"]["1"]["1"]["value"], 21);
  EXPECT_TRUE(before["requests"].empty()) << before["requests"];

  // Setpoint class 3 member 1 instance 1 written with 25.
  plat::Serial port;
  ASSERT_EQ(port.open("./ttyKT0", 38400), plat::SerialError::None);
  ASSERT_TRUE(port.set_read_timeouts(plat::ReadTimeouts::total(10)));
  // Writes 25; the reply's last octet 0x19 is 25, so the new value is reported back.
  const auto echo = ask(port, 20, {1, 4, 3, 1, 1, 1, 25}, kPatienceMs);
  ASSERT_TRUE(echo);
  EXPECT_EQ(sim::hex(*echo), "0104030101" "0119");

  auto summary_after_report = [&]() -> json {
    // The old file is removed first, so its reappearance shows a fresh write for this signal.
    std::filesystem::remove("summary.json");
    if (!p.send_signal(SIGUSR1)) return {};
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (Clock::now() < deadline && !std::filesystem::exists("summary.json")) plat::sleep_ms(20);
    return json::parse(read_text("summary.json"), nullptr, false);
  };
  // Two reports in a row show that SIGUSR1 can be repeated and that a report neither changes the
  // store nor adds to the 0x04 count.
  for (int report = 0; report < 2; ++report) {
    const json now = summary_after_report();
    ASSERT_TRUE(now.is_object()) << "report " << report << ": " << read_text("summary.json");
    EXPECT_EQ(now["controllers"][0]["store"]["3"]["1"]["1"]["value"], 25) << report;
    EXPECT_EQ(now["controllers"][0]["requests"]["0x04"], 1) << report;
  }
  // wait(100) gives no result while the process is still running.
  EXPECT_FALSE(p.wait(100)) << "a report does not end the line: " << p.output();
  const auto again = ask(port, 20, {1, 1}, kPatienceMs);
  ASSERT_TRUE(again) << "the line still answers after the reports";
  port.close();

  ASSERT_TRUE(p.send_signal(SIGTERM));
  const auto end = p.wait(kPatienceMs);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->signalled && end->signal == SIGTERM) << p.output();
  const json last = json::parse(read_text("summary.json"), nullptr, false);
  ASSERT_FALSE(last.is_discarded());
  // The ping sent after the reports appears in the final summary that SIGTERM leaves.
  EXPECT_EQ(last["controllers"][0]["requests"]["0x01"], 1);
  // Comparing with the parse taken at start proves that neither signal rewrote the initial
  // summary.
  EXPECT_EQ(json::parse(read_text("initial.json"), nullptr, false), initial) << "written once, at the start";
}

TEST(KtsimProgram, EndsByItselfAfterForAndPrintsTheSummary) {
  const simtest::CaseDir dir;
  plat::Process p;
  // No scenario is given, so a default controller serves two endpoints in ./eps; the run stops
  // itself after 0.3 s. A bare --latency sets every endpoint, and 1=4 and --echo=1 then override
  // endpoint 1, which is the second one.
  ASSERT_TRUE(p.start(ktsim({"--dir", "./eps", "--endpoints", "2", "--for", "0.3", "--latency", "16",
                             "--latency", "1=4", "--echo=1"})))
      << p.error();
  const auto end = p.wait(kPatienceMs);
  ASSERT_TRUE(end) << p.output();
  EXPECT_TRUE(end->exited && end->code == 0) << p.output();
  const std::string out = p.output();
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_NE(out.find("ktsim: ready ttyKT0=./eps/ttyKT0 ttyKT1=./eps/ttyKT1\n"), std::string::npos) << out;
  // The summary is printed after the ready line, so parsing starts at the first brace.
  const json s = json::parse(out.substr(out.find('{')), nullptr, false);
  ASSERT_FALSE(s.is_discarded()) << out;
  EXPECT_EQ(s["controllers"][0]["address"], 20) << "the default controller";
  EXPECT_EQ(s["controllers"][0]["hardware_id"], 28);
  // The adapters asked for: 16 ms for every endpoint, 4 ms and echo for the second.
  EXPECT_EQ(s["endpoints"][0]["adapter"], (json{{"latency_ms", 16}, {"buffer_octets", 62}, {"echo", false}}));
  EXPECT_EQ(s["endpoints"][1]["adapter"], (json{{"latency_ms", 4}, {"buffer_octets", 62}, {"echo", true}}));
}

TEST(KtsimProgram, StrangeOptionsAndScenariosGetAClearAnswer) {
  const simtest::CaseDir dir;
  // The scenario is valid JSON but has an unknown fault key, so the error must come from scenario
  // checking, not from parsing.
  write_text("broken.json", R"({"controllers": [{"address": 20, "faults": {"drop": 1}}]})");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Exit codes are 0 for help and version, 2 for bad command-line options, and 1 when options
  // parse but the scenario, an adapter or a summary file fails.
  const Case cases[] = {
      {{"--help"}, 0, "Scenario file"},
      {{"--version"}, 0, "ktsim "},
      {{"--bogus"}, 2, "unknown option '--bogus'"},
      {{"--baud", "12"}, 2, "--baud needs a baud rate"},
      {{"--corrupt", "2"}, 2, "--corrupt needs a rate from 0 to 1"},
      {{"--latency", "300"}, 2, "--latency needs a latency from 0 to 255 ms"},
      {{"--latency", "x=16"}, 2, "--latency needs a latency from 0 to 255 ms"},
      {{"--echo=one"}, 2, "--echo=N needs an endpoint number"},
      {{"--endpoint", "./ttyKT0", "--latency", "1=16"}, 1, "an adapter is set for endpoint 1, but the line has 1"},
      {{"--endpoint"}, 2, "--endpoint needs a path"},
      {{"--endpoint", "./a", "--endpoints", "2"}, 2, "either --endpoint or --endpoints"},
      {{"--scenario", "missing.json"}, 1, "cannot read the scenario missing.json"},
      {{"--scenario", "broken.json"}, 1, "controllers[0].faults: unknown key \"drop\""},
      {{"--initial-summary"}, 2, "--initial-summary needs a file"},
      {{"--endpoint", "./ttyKT0", "--initial-summary", "no/such/dir/initial.json"},
       1,
       "cannot write the summary to no/such/dir/initial.json"},
  };
  for (const Case& c : cases) {
    plat::Process p;
    ASSERT_TRUE(p.start(ktsim(c.args))) << p.error();
    const auto end = p.wait(kPatienceMs);
    ASSERT_TRUE(end);
    // args[0] names the failing case in the message.
    EXPECT_TRUE(end->exited) << c.args[0];
    EXPECT_EQ(end->code, c.code) << c.args[0] << ": " << p.output();
    EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
  }
}

// Other masters on the line pass the token among themselves, are seen by a
// port probe, and let a new master into their ring.
TEST(SimulatedMasters, PassTheTokenAndTakeInANewMaster) {
  const simtest::CaseDir dir;
  // Runs in-process with two other masters at addresses 0 and 1 on a 38400 baud line, and no
  // controller.
  sim::Simulator s(json{{"line", {{"baud", 38400}}}, {"masters", {{{"address", 0}}, {{"address", 1}}}}});
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.start({"./ttyKT0"})) << s.error();
  plat::Serial port;
  ASSERT_EQ(port.open("./ttyKT0", 38400), plat::SerialError::None);
  // A 5 ms read timeout keeps the loop close to the line's timing so the poll can be answered
  // quickly.
  ASSERT_TRUE(port.set_read_timeouts(plat::ReadTimeouts::total(5)));

  // Counts of good frames by destination: type 0 frames are counted as tokens and type 1 as polls.
  std::map<int, int> tokens_to;
  std::map<int, int> polls_to;
  bool token_for_me = false;
  sim::FrameReceiver rx;
  std::array<std::uint8_t, 256> in{};
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  // Stops at the first token sent to station 2, or at the deadline.
  while (Clock::now() < deadline && !token_for_me) {
    const long n = port.read(in.data(), in.size());
    ASSERT_GE(n, 0);
    for (long i = 0; i < n; ++i) {
      const auto f = rx.feed(in[static_cast<std::size_t>(i)], plat::monotonic_us());
      if (!f || !f->good()) continue;
      if (f->type == 0) ++tokens_to[f->destination];
      if (f->type == 1) {
        ++polls_to[f->destination];
        // Answers only after each master has passed the token at least four times, so the ring is
        // running before station 2 appears.
        if (f->destination == 2 && tokens_to[0] >= 4 && tokens_to[1] >= 4) {
          // Having listened as a port probe does, answer the poll as a new
          // station 2 would.
          std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
          lnk::EncodedFrame enc;
          // Replies to the poller with type 2 from source 2 and no data.
          ASSERT_EQ(lnk::encode_frame(2, f->source, 2, {}, false, false, buf, enc), lnk::EncodeResult::Ok);
          ASSERT_EQ(port.write(buf.data(), enc.length), static_cast<long>(enc.length));
        }
      }
      if (f->type == 0 && f->destination == 2) token_for_me = true;
    }
  }
  EXPECT_GE(tokens_to[0], 4);
  EXPECT_GE(tokens_to[1], 4);
  EXPECT_GE(polls_to[2], 1) << "the masters look for more masters";
  EXPECT_TRUE(token_for_me) << "a master that answered the poll gets the token";
  const json sum = s.summary();
  // Each master's token_visits count shows in the simulator's own summary.
  EXPECT_GT(sum["masters"][0]["token_visits"].get<int>(), 0);
  // No count of damaged frames is asserted: on a loaded machine a master's
  // thread may answer late and collide with another's retry, as a slow
  // station would on a real line.
}

}  // namespace
