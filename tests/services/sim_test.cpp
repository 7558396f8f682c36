// The services on the real link and real threads, against simulated
// controllers on a paced virtual line (sim::Simulator, in this process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/include/corbuslink.h"
#include "platform/sync.h"
#include "services/params.h"
#include "services/ports.h"
#include "sim/simulator.h"

namespace {

using nlohmann::json;

constexpr std::uint8_t kController = 20;  // hardware id 28, application
constexpr std::uint8_t kRefusing = 22;    // hardware id 30, refuses every write
constexpr std::uint8_t kLoader = 16;      // hardware id 23, in its flash loader
constexpr std::uint8_t kSilent = 30;      // nobody

json Identity(int hardwareId, int serial, const char* model, const char* name, int numberType) {
  return json{{"hardware_id", hardwareId}, {"software_id", 3},     {"release", 13},
              {"prototype", 1},            {"build", 160},         {"serial_number", serial},
              {"model_number", model},     {"device_name", name},  {"number_type", numberType}};
}

json Scenario(json masters = json::array()) {
  const json setpoints = json::array({json{
      {"class", 3},
      {"instances", json::array({json{{"instance", 1},
                                      {"members", json::array({
                                                      json{{"member", 1}, {"type", 1}, {"value", 21}},
                                                      json{{"member", 8}, {"type", 9}, {"value", "Lobby"}},
                                                  })}}})}}});
  return json{
      {"line", {{"baud", 38400}, {"seed", 7}}},
      {"masters", masters},
      {"controllers",
       json::array({
           json{{"name", "Lobby AHU"},
                {"address", kController},
                {"identity", Identity(28, 4102117, "TQ35210-6100000", "Lobby AHU", 5)},
                {"classes", setpoints},
                {"timing", {{"settle_ms", 1000}}}},
           json{{"name", "Locked"},
                {"address", kRefusing},
                {"identity", Identity(30, 77, "TQ30000-1", "Locked", 6)},
                {"classes", setpoints},
                {"faults", {{"refuse_writes", true}}}},
           json{{"name", "In loader"},
                {"address", 40},
                {"mode", "loader"},
                {"identity", Identity(23, 5150, "TR23-LOADER", "Loader", 5)}},
       })},
  };
}

// On a loaded machine a simulated station now and then misses its time on
// the line, and the link reports a failed exchange, as it would on a noisy
// bus; the technician's program tries again. What these tests check is
// what the services make of an exchange that did happen, so an operation
// that ended in a failed exchange is tried again, a few times.
constexpr int kTries = 4;

template <typename Op, typename Failed>
auto Retrying(Op op, Failed failedExchange) {
  auto r = op();
  for (int i = 1; i < kTries && failedExchange(r); ++i) r = op();
  return r;
}

bool NoAnswer(int pingResult) { return pingResult == svc::kPingNoAnswer; }
bool LinkFailure(int readResult) { return readResult >= 1 && readResult <= 4; }
bool WriteFailure(int writeResult) { return writeResult == svc::kWriteFailedExchange; }
bool NotRead(int identityResult) { return identityResult == 0; }

// One simulator and the program's port on its line, per test.
class OnTheLine : public ::testing::Test {
 protected:
  // `busy`: wait until the other masters pass the token before opening.
  void StartLine(const json& scenario, bool busy = false) {
    // A name of its own per test process: cases may run side by side.
    port_ = "./kt" + std::to_string(::getpid());
    sim_ = std::make_unique<sim::Simulator>(scenario);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(sim_->start(std::vector<std::string>{port_})) << sim_->error();
    if (busy) {
      for (int i = 0; i < 1000 && sim_->frames_heard() < 20; ++i) plat::sleep_ms(10);
      ASSERT_GE(sim_->frames_heard(), 20u) << "the masters never passed the token";
    }
    ASSERT_EQ(svc::OpenPort(port_), 0);
  }
  void SetUp() override { StartLine(Scenario()); }
  void TearDown() override {
    if (!port_.empty()) {
      EXPECT_EQ(svc::ClosePort(port_), 0);
    }
    if (sim_) sim_->stop();
  }

  std::unique_ptr<sim::Simulator> sim_;
  std::string port_;
};

TEST_F(OnTheLine, PingTellsControllersLoadersAndSilence) {
  EXPECT_EQ(Retrying([&] { return svc::PingDevice(port_, kController); }, NoAnswer),
            svc::kPingController);
  EXPECT_EQ(Retrying([&] { return svc::PingDevice(port_, kLoader); }, NoAnswer),
            svc::kPingLoader);
  const std::uint32_t start = plat::monotonic_ms();
  EXPECT_EQ(svc::PingDevice(port_, kSilent), svc::kPingNoAnswer);
  // The link's reply time-out (250 ms) is what a silent address costs.
  EXPECT_GE(plat::monotonic_ms() - start, 200u);
}

TEST_F(OnTheLine, ReadsAndWritesMembers) {
  svc::Value v;
  const auto read = [&](std::uint8_t station, std::uint8_t member, svc::Value& into) {
    return Retrying([&] { return svc::ReadMember(port_, station, 3, member, 1, into); },
                    LinkFailure);
  };
  ASSERT_EQ(read(kController, 1, v), 0);
  EXPECT_EQ(v.type, 1);
  EXPECT_EQ(svc::Slot(v) >> 24, 21u);

  svc::Value w;
  w.type = 1;
  svc::SetSlot(w, 25u << 24);
  const auto write = [&](std::uint8_t station) {
    return Retrying([&] { return svc::WriteMember(port_, station, 3, 1, 1, w); }, WriteFailure);
  };
  EXPECT_EQ(write(kController), 0);
  ASSERT_EQ(read(kController, 1, v), 0);
  EXPECT_EQ(svc::Slot(v) >> 24, 25u);

  std::array<char, 32> text{};
  svc::Value t;
  t.textBuffer = text;
  ASSERT_EQ(read(kController, 8, t), 0);
  EXPECT_EQ(t.text, "Lobby");

  EXPECT_EQ(write(kRefusing), svc::kWriteRefused);
  EXPECT_EQ(svc::WriteMember(port_, kSilent, 3, 1, 1, w), svc::kWriteFailedExchange);
  EXPECT_EQ(read(kController, 99, v), svc::kReadNoValue) << "no such member: refused";
}

TEST_F(OnTheLine, ReadsTheIdentityOfAControllerAndOfALoader) {
  const auto identity = [&](std::uint8_t station, svc::DeviceRecord& into) {
    return Retrying([&] { return svc::ReadIdentity(port_, station, 1, into); }, NotRead);
  };
  svc::DeviceRecord d;
  ASSERT_EQ(identity(kController, d), 1);
  EXPECT_EQ(d.hardwareId, 28);
  EXPECT_EQ(d.softwareId, 3);
  EXPECT_EQ(d.release, 13);
  EXPECT_EQ(d.prototype, 1);
  EXPECT_EQ(d.build, 160);
  EXPECT_EQ(d.serialNumber, 4102117);
  EXPECT_EQ(svc::text_of(d.modelNumber), "TQ35210-6100000");
  EXPECT_EQ(svc::text_of(d.deviceName), "Lobby AHU");

  svc::DeviceRecord other;
  ASSERT_EQ(identity(kRefusing, other), 1);
  EXPECT_EQ(other.hardwareId, 30) << "numbers sent as type 6";
  EXPECT_EQ(other.serialNumber, 77);

  svc::DeviceRecord loader;
  ASSERT_EQ(Retrying([&] { return svc::ReadLoaderIdentity(port_, kLoader, loader); }, NotRead),
            1);
  EXPECT_EQ(loader.hardwareId, 23);
  EXPECT_EQ(svc::text_of(loader.modelNumber), "TR23-LOADER");

  svc::DeviceRecord none;
  EXPECT_EQ(svc::ReadIdentity(port_, kSilent, 1, none), 0);
}

TEST_F(OnTheLine, CommitSettingsWaitsUntilTheControllerHasSettled) {
  // The indicator changes at every reading for a second after the commit;
  // the first reading, five seconds on, finds it settled.
  EXPECT_EQ(Retrying([&] { return svc::CommitSettings(port_, kController); }, NotRead), 1);
  const json s = sim_->summary();
  ASSERT_TRUE(s.contains("controllers"));
  EXPECT_GE(s["controllers"][0]["commits"].get<int>(), 1) << s["controllers"][0].dump();
}

TEST_F(OnTheLine, RequestsFromTwoThreadsGetTheirOwnReplies) {
  constexpr int kRounds = 15;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  auto reader = [&](std::uint8_t station, std::uint32_t hardwareId) {
    for (int r = 0; r < kRounds; ++r) {
      svc::Value v;
      const int rc = svc::ReadMember(port_, station, 1, 1, 1, v);
      if (LinkFailure(rc)) continue;  // no reply at all is not a wrong one
      ++answered;
      if (rc != 0 || svc::Slot(v) != hardwareId) ++wrong;
    }
  };
  std::thread a(reader, kController, 28u);
  std::thread b(reader, kRefusing, 30u);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0) << "a reply went to the other thread";
  EXPECT_GT(answered.load(), kRounds);

  // Posted requests complete in the order they were queued, each with the
  // answer of the station it went to.
  struct Done {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::uint8_t> sources;
    std::vector<std::uint8_t> statuses;
  } done;
  struct Posted {
    Done* done;
    int index;
  };
  auto callback = [](const char*, std::size_t, const std::uint8_t*, std::uint8_t source,
                     std::uint16_t, std::uint8_t status, void* context) {
    auto* p = static_cast<Posted*>(context);
    std::lock_guard<std::mutex> lock(p->done->m);
    p->done->order.push_back(p->index);
    p->done->sources.push_back(source);
    p->done->statuses.push_back(status);
  };
  const std::array<std::uint8_t, 4> stations{kController, kLoader, kSilent, kRefusing};
  std::array<Posted, 4> posted{};
  const std::array<std::uint8_t, 2> ping{0x01, 0x01};
  for (int i = 0; i < 4; ++i) {
    posted[static_cast<std::size_t>(i)] = Posted{&done, i};
    ASSERT_EQ(svc::PostRequest(port_, stations[static_cast<std::size_t>(i)], ping, 1, callback,
                               &posted[static_cast<std::size_t>(i)]),
              0);
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(done.m);
        if (done.order.size() == 4) return true;
      }
      plat::sleep_ms(10);
    }
    return false;
  }());
  EXPECT_THAT(done.order, ::testing::ElementsAre(0, 1, 2, 3));
  for (std::size_t i = 0; i < 4; ++i) {
    if (done.statuses[i] == 0) {
      EXPECT_EQ(done.sources[i], stations[i]) << i;
    }
  }
  EXPECT_EQ(done.statuses[2], UpcallNoReply) << "the silent address";
}

class WithOtherMasters : public OnTheLine {
 protected:
  void SetUp() override {
    StartLine(Scenario(json::array({json{{"address", 0}, {"hold_ms", 2}},
                                    json{{"address", 1}, {"hold_ms", 2}}})),
              /*busy=*/true);
  }
};

TEST_F(WithOtherMasters, OpenPortTakesTheFirstFreeStationAddress) {
  // A probe starved of the processor for 200 ms hears a silent line; on a
  // loaded machine it listens again.
  for (int i = 1; i < kTries && CorbusLink_GetAddress(port_.c_str()) != 2; ++i) {
    ASSERT_EQ(svc::ClosePort(port_), 0);
    ASSERT_EQ(svc::OpenPort(port_), 0);
  }
  EXPECT_EQ(CorbusLink_GetAddress(port_.c_str()), 2);
  // And works in their token ring.
  EXPECT_EQ(Retrying([&] { return svc::PingDevice(port_, kController); }, NoAnswer),
            svc::kPingController);
}

}  // namespace
