// The simulator on its pty endpoints, as a program on the line sees it: a
// scripted client sends frames and reads replies through plat::Serial; the
// Modbus switch is also made with libmodbus, a real Modbus RTU master.
#include "sim/simulator.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "tests/sim/case_dir.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "sim/frame_rx.h"
#include "sim/sha256.h"

namespace {

using nlohmann::json;
using sim::Octets;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kClient = 3;
constexpr std::uint8_t kDER = 5;
constexpr std::uint8_t kDNER = 6;

// A program on one endpoint that sends a frame when it likes (the simulated
// controllers are slaves: they answer any request addressed to them) and
// reads frames back.
class Client {
 public:
  bool open(const std::string& path, std::uint32_t baud = 38400) {
    if (port_.open(path, baud) != plat::SerialError::None) return false;
    return port_.set_read_timeouts(plat::ReadTimeouts::total(10));
  }
  void close() { port_.close(); }
  plat::Serial& port() { return port_; }

  bool send(std::uint8_t type, std::uint8_t dest, const Octets& data) {
    std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
    lnk::EncodedFrame enc;
    if (lnk::encode_frame(type, dest, kClient, data, false, false, buf, enc) != lnk::EncodeResult::Ok) return false;
    return port_.write(buf.data(), enc.length) == static_cast<long>(enc.length);
  }

  // The next frame addressed to this client, or nothing after timeout_ms.
  // Frames with bad checks count in bad_frames and are passed over.
  std::optional<sim::HeardFrame> receive(std::uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::array<std::uint8_t, 256> buf{};
    while (Clock::now() < deadline) {
      const long n = port_.read(buf.data(), buf.size());
      if (n < 0) return std::nullopt;
      for (long i = 0; i < n; ++i) {
        auto f = rx_.feed(buf[static_cast<std::size_t>(i)], plat::monotonic_us());
        if (!f) continue;
        if (!f->good()) {
          ++bad_frames;
          continue;
        }
        if (f->destination == kClient) return f;
      }
    }
    return std::nullopt;
  }

  // One request expecting a reply; the reply's message, or nothing.
  std::optional<Octets> ask(std::uint8_t dest, const Octets& adu, std::uint32_t timeout_ms = 2000) {
    if (!send(kDER, dest, adu)) return std::nullopt;
    const auto f = receive(timeout_ms);
    if (!f) return std::nullopt;
    last_reply = *f;
    return f->data;
  }

  // Pings until `dest` answers (a controller starting up, a switch taking
  // effect): the reply, or nothing when the patience ran out.
  std::optional<Octets> wait_for(std::uint8_t dest, std::uint32_t patience_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(patience_ms);
    while (Clock::now() < deadline) {
      if (auto r = ask(dest, {1, 1}, 300)) return r;
    }
    return std::nullopt;
  }

  sim::HeardFrame last_reply;
  int bad_frames = 0;

 private:
  plat::Serial port_;
  sim::FrameReceiver rx_{100'000};
};

std::string show(const std::optional<Octets>& o) { return o ? sim::hex(*o) : "(none)"; }

json one_controller(json extra = json::object(), std::uint32_t baud = 38400) {
  json c = {{"name", "TQ"},
            {"address", 20},
            {"identity", {{"hardware_id", 28}, {"serial_number", 40123}, {"model_number", "TQ12345-6000000"}}},
            {"timing", {{"loader_entry_ms", 200}, {"leave_ms", 300}, {"restart_ms", 1000}}}};
  c.update(extra, true);
  return {{"line", {{"baud", baud}}}, {"controllers", json::array({c})}};
}

TEST(Simulator, AScriptedClientGetsEachServicesReplyOverThePty) {
  const simtest::CaseDir dir;
  sim::Simulator s(one_controller());
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.start({"./ttyKT0"})) << s.error();
  EXPECT_EQ(s.ready_line(), "ktsim: ready ttyKT0=./ttyKT0");
  Client c;
  ASSERT_TRUE(c.open("./ttyKT0"));

  struct Case {
    Octets request;
    std::string reply;
  };
  const Case cases[] = {
      {{1, 1}, "01010001"},
      {{1, 2, 2}, "010202080103050b10111516"},
      {{1, 2, 3, 3}, "0102030302" "0102"},
      {{1, 3, 1, 3, 3, 1}, "01030103030103" "01c2"},
      {{1, 4, 3, 1, 1, 1, 22}, "01040301010116"},
      {{1, 4, 3, 9, 1, 3, 0, 1}, "0184030901"},
      {{1, 5, 21, 1}, "0105150102" "010101" "02032580"},
      {{1, 0x0A, 21, 1, 1, 1, 1, 4}, "010a150101"},
      {{1, 0x11, 3, 2, 0x0C, 1, 0, 2, 0xAB, 0xCD}, "011103020c02000000"},
      {{1, 0x11, 4, 2, 0x0C}, "011104020c00000002abcd"},
      {{1, 3, 1, 21, 1, 1}, "01030115010101" "04"},
  };
  for (const Case& k : cases) {
    const auto r = c.ask(20, k.request);
    EXPECT_EQ(show(r), k.reply) << sim::hex(k.request);
    if (r) {
      EXPECT_EQ(c.last_reply.type, kDNER);
      EXPECT_EQ(c.last_reply.source, 20);
    }
  }
  // Nobody answers at an empty address, nor a request expecting no reply.
  EXPECT_FALSE(c.ask(21, {1, 1}, 400));
  ASSERT_TRUE(c.send(kDNER, 20, {1, 1}));
  EXPECT_FALSE(c.receive(400));

  // Restart: the answer, a silence, then the controller again.
  EXPECT_EQ(show(c.ask(20, {1, 0xEF, 0x6B, 0x2E, 0xD1, 0x94})), "01ef");
  EXPECT_FALSE(c.ask(20, {1, 1}, 100));
  EXPECT_TRUE(c.wait_for(20, 20000));
  EXPECT_EQ(c.bad_frames, 0);

  const json sum = s.summary();
  const json& ctl = sum["controllers"][0];
  EXPECT_EQ(ctl["requests"]["0x03"], 2);
  EXPECT_EQ(ctl["restarts"], 1);
  EXPECT_EQ(ctl["store"]["3"]["1"]["1"]["value"], 22);
  EXPECT_EQ(ctl["store"]["21"]["1"]["1"]["value"], 4);
  EXPECT_EQ(ctl["bad_frames"], 0);
  EXPECT_GE(sum["line"]["frames"].get<int>(), 2 * 14);
  EXPECT_EQ(sum["line"]["bad_frames"], 0);
}

Octets block_request(std::uint32_t address, std::size_t n) {
  Octets b{1, 0xED, static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
           static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0, 128};
  for (std::size_t k = 0; k < 128; ++k) b.push_back(static_cast<std::uint8_t>((n * 131 + k * 7) ^ (n >> 3)));
  return b;
}

TEST(Simulator, TheLoaderStoresTheBlocksAndTheSummaryNamesTheirDigest) {
  const simtest::CaseDir dir;
  sim::Simulator s(one_controller({{"after_upgrade", {{"version", {{"release", 13}, {"build", 170}}}}}}, 0));
  ASSERT_TRUE(s.start({"./ttyKT0"})) << s.error();
  Client c;
  ASSERT_TRUE(c.open("./ttyKT0"));

  ASSERT_TRUE(c.send(kDNER, 20, {1, 0xEA, 0x3C, 0x5A, 0xA5, 0xC3}));
  const auto ping = c.wait_for(16, 20000);
  ASSERT_TRUE(ping) << "the loader answers at the loading address";
  EXPECT_EQ(sim::hex(*ping), "010100");
  EXPECT_FALSE(c.ask(20, {1, 1}, 300)) << "and nothing at the old address";
  EXPECT_EQ(show(c.ask(16, {1, 0xEB})), "01eb1c" + sim::hex(Octets{'T', 'Q', '1', '2', '3', '4', '5', '-', '6', '0', '0', '0', '0', '0', '0'}) + "00");
  EXPECT_EQ(show(c.ask(16, {1, 0xEC})), "01ec");
  EXPECT_EQ(show(c.ask(16, {1, 0xEE})), "01ed");

  constexpr std::size_t kBlocks = 300;
  sim::Sha256 image;
  for (std::size_t n = 0; n < kBlocks; ++n) {
    const std::uint32_t a = 0x08003000u + static_cast<std::uint32_t>(128 * n);
    const Octets b = block_request(a, n);
    image.update(std::span<const std::uint8_t>(b).subspan(8));
    ASSERT_EQ(show(c.ask(16, b)), "01ed" + sim::hex(std::span<const std::uint8_t>(b).subspan(2, 4))) << n;
  }
  EXPECT_EQ(show(c.ask(16, {1, 0xEF})), "01ef");
  const auto back = c.wait_for(20, 20000);
  ASSERT_TRUE(back);
  EXPECT_EQ(sim::hex(*back), "01010001") << "the application again";

  const json ctl = s.summary()["controllers"][0];
  EXPECT_EQ(ctl["flash"]["sha256"], sim::to_hex(image.finish()));
  EXPECT_EQ(ctl["flash"]["first"], "0x08003000");
  EXPECT_EQ(ctl["flash"]["end"], "0x0800C600");
  EXPECT_EQ(ctl["blocks_written"], kBlocks);
  EXPECT_EQ(ctl["identity"]["build"], 170);
  EXPECT_EQ(ctl["mode"], "application");
}

// What the summary is for: a test backs the settings up, upgrades, finds
// them reset, writes them back, and compares the store before and after.
TEST(Simulator, TheSummaryShowsAnUpgradeResetTheSettingsAndARestoreBringThemBack) {
  const simtest::CaseDir dir;
  sim::Simulator s(one_controller({{"after_upgrade", {{"version", {{"release", 13}, {"build", 170}}}}}}, 0));
  ASSERT_TRUE(s.start({"./ttyKT0"})) << s.error();
  Client c;
  ASSERT_TRUE(c.open("./ttyKT0"));
  const json before = s.summary()["controllers"][0]["store"];

  // Back up every instance of every class but 16, as read-all bodies.
  std::vector<Octets> records;
  const auto classes = c.ask(20, {1, 2, 2});
  ASSERT_TRUE(classes);
  for (std::size_t i = 0; i < (*classes)[3]; ++i) {
    const std::uint8_t cls = (*classes)[4 + i];
    if (cls == 16) continue;
    const auto instances = c.ask(20, {1, 2, 3, cls});
    ASSERT_TRUE(instances);
    for (std::size_t k = 0; k < (*instances)[4]; ++k) {
      const auto body = c.ask(20, {1, 5, cls, (*instances)[5 + k]});
      ASSERT_TRUE(body);
      records.emplace_back(body->begin() + 2, body->end());
    }
  }
  ASSERT_GE(records.size(), 9u);

  // Upgrade.
  ASSERT_TRUE(c.send(kDNER, 20, {1, 0xEA, 0x3C, 0x5A, 0xA5, 0xC3}));
  ASSERT_TRUE(c.wait_for(16, 20000));
  ASSERT_EQ(show(c.ask(16, {1, 0xEE})), "01ed");
  for (std::size_t n = 0; n < 8; ++n) ASSERT_TRUE(c.ask(16, block_request(0x08003000u + 128u * static_cast<std::uint32_t>(n), n)));
  ASSERT_EQ(show(c.ask(16, {1, 0xEF})), "01ef");
  ASSERT_TRUE(c.wait_for(20, 20000));
  const json reset = s.summary()["controllers"][0]["store"];
  EXPECT_NE(reset["3"], before["3"]) << "the settings are the factory's now";

  // Restore, record by record.
  for (const Octets& body : records) {
    Octets request{1, 0x0A};
    request.insert(request.end(), body.begin(), body.end());
    const auto ack = c.ask(20, request);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)[1], 0x0A) << sim::hex(request);
  }
  json after = s.summary()["controllers"][0]["store"];
  // Only the firmware's own version differs.
  EXPECT_EQ(after["1"]["1"]["5"]["value"], 170);
  json expected = before;
  expected["1"]["1"]["5"] = after["1"]["1"]["5"];
  EXPECT_EQ(after, expected);
}

// A Modbus controller on the line; the switch request comes from the client
// in two ways: as the program makes it, and from libmodbus.
class ModbusSwitch : public ::testing::TestWithParam<bool> {};

TEST_P(ModbusSwitch, TheSwitchRequestAtNineSixHundredBringsTheControllerToTheNativeBus) {
  const simtest::CaseDir dir;
  const bool with_libmodbus = GetParam();
  sim::Simulator s(one_controller({{"mode", "modbus"}, {"address", 22}}));
  ASSERT_TRUE(s.start({"./ttyKT0"})) << s.error();
  Client c;
  ASSERT_TRUE(c.open("./ttyKT0"));
  EXPECT_FALSE(c.ask(22, {1, 1}, 400)) << "silent on the native bus";
  c.close();

  if (with_libmodbus) {
    modbus_t* ctx = modbus_new_rtu("./ttyKT0", 9600, 'N', 8, 1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(modbus_set_slave(ctx, 1), 0);
    modbus_set_response_timeout(ctx, 5, 0);
    ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    // As a Modbus master does, a request that timed out is sent again: on
    // a loaded machine the line can fall a reply window behind.
    int wrote = -1;
    int err = 0;
    for (int attempt = 0; attempt < 3 && wrote != 1; ++attempt) {
      wrote = modbus_write_register(ctx, 2492, 1286);
      err = errno;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    ASSERT_EQ(wrote, 1) << modbus_strerror(err);
  } else {
    plat::Serial m;
    ASSERT_EQ(m.open("./ttyKT0", 9600), plat::SerialError::None);
    ASSERT_TRUE(m.set_read_timeouts(plat::ReadTimeouts::interval_total(50, 1000, 1)));
    const Octets request{0x01, 0x06, 0x09, 0xBC, 0x05, 0x06, 0xC8, 0xE0};
    ASSERT_EQ(m.write(request.data(), request.size()), 8);
    Octets echo(8);
    ASSERT_EQ(m.read(echo.data(), echo.size()), 8);
    EXPECT_EQ(echo, request);
    m.close();
  }

  ASSERT_TRUE(c.open("./ttyKT0"));
  const auto r = c.wait_for(22, 20000);
  ASSERT_TRUE(r) << "answers on the native bus after the switch";
  const json ctl = s.summary()["controllers"][0];
  EXPECT_EQ(ctl["mode"], "application");
  EXPECT_EQ(ctl["modbus"]["switches"], 1);
}

INSTANTIATE_TEST_SUITE_P(Clients, ModbusSwitch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "libmodbus" : "AsTheProgramSendsIt"; });

TEST(Simulator, PacingGivesTheWireTimeOfTheFrames) {
  const simtest::CaseDir dir;
  sim::Simulator s(one_controller({{"mode", "loader"}}, 38400));
  ASSERT_TRUE(s.start({"./ttyKT0"})) << s.error();
  Client c;
  ASSERT_TRUE(c.open("./ttyKT0"));
  ASSERT_EQ(show(c.ask(16, {1, 0xEE})), "01ed");
  // Each round trip: a 136-octet request in a 146-octet frame, a 16-octet
  // reply frame, 162 octets of 10 bits at 38400 baud, and the 2 ms turnaround.
  constexpr int kTrips = 20;
  constexpr double kWireMs = kTrips * 162 * 10 * 1000.0 / 38400.0;
  constexpr double kTurnaroundMs = kTrips * 2.0;
  const auto t0 = Clock::now();
  for (int n = 0; n < kTrips; ++n) {
    ASSERT_TRUE(c.ask(16, block_request(0x08003000u + 128u * static_cast<std::uint32_t>(n), 0)));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("[ figure   ] %d block round trips at 38400 baud: %.1f ms (wire %.1f ms + turnarounds %.1f ms)\n",
              kTrips, ms, kWireMs, kTurnaroundMs);
  EXPECT_GE(ms, 0.97 * kWireMs) << "faster than the wire";
  EXPECT_LE(ms, 2.0 * (kWireMs + kTurnaroundMs)) << "far slower than the wire";
}

// The same requests on a line with every kind of random fault, twice with
// the same seed: the same summary.
json faulty_run(std::uint64_t seed) {
  json sc = one_controller({{"faults", {{"drop_replies", 0.08}}}}, 0);
  sc["line"]["corrupt_rate"] = 0.004;
  sc["line"]["drop_frame_rate"] = 0.03;
  sc["line"]["seed"] = seed;
  sim::Simulator s(sc);
  EXPECT_TRUE(s.start({"./ttyKT0"})) << s.error();
  Client c;
  EXPECT_TRUE(c.open("./ttyKT0"));
  for (int n = 0; n < 30; ++n) {
    const auto m = static_cast<std::uint8_t>(1 + n % 8);
    if (n % 3 == 0) {
      c.ask(20, {1, 4, 3, 1, 1, 1, static_cast<std::uint8_t>(n)}, 300);
    } else {
      c.ask(20, {1, 3, 1, 3, m, 1}, 300);
    }
  }
  s.stop();
  json sum = s.summary();
  sum.erase("endpoints");
  return sum;
}

TEST(Simulator, ASeededFaultRunIsRepeatable) {
  const simtest::CaseDir dir;
  const json a = faulty_run(11);
  const json b = faulty_run(11);
  const json c = faulty_run(12);
  EXPECT_EQ(a, b) << sim::summary_text(a) << sim::summary_text(b);
  EXPECT_NE(a["line"], c["line"]) << "another seed, other faults";
  // The faults did happen.
  EXPECT_GT(a["line"]["corrupted_octets"].get<int>(), 0);
  EXPECT_GT(a["line"]["dropped_frames"].get<int>(), 0);
  EXPECT_GT(a["controllers"][0]["replies"]["dropped"].get<int>(), 0);
}

TEST(Simulator, StartRefusesWhatItCannotDo) {
  const simtest::CaseDir dir;
  {
    sim::Simulator s(json{{"controllers", {{{"address", 300}}}}});
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.start({"./ttyKT0"}));
  }
  {
    std::FILE* f = std::fopen("not_a_dir", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    sim::Simulator s(one_controller());
    EXPECT_FALSE(s.start({"./not_a_dir/ttyKT0"}));
    EXPECT_NE(s.error().find("not_a_dir"), std::string::npos) << s.error();
  }
  {
    sim::Simulator s(one_controller());
    EXPECT_FALSE(s.start({"./ttyKT0", "./ttyKT0"}));
    EXPECT_NE(s.error().find("given twice"), std::string::npos) << s.error();
  }
  {
    sim::Simulator s(one_controller());
    ASSERT_TRUE(s.start({"./ttyKT0"}));
    s.stop();
    EXPECT_FALSE(s.start({"./ttyKT0"})) << "a simulator runs once";
    EXPECT_EQ(s.summary()["controllers"].size(), 1u) << "its summary stays";
  }
}

}  // namespace
