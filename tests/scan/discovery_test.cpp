// Finding controllers on a simulated line: the scan, the searches, waiting
// for a controller that still speaks Modbus, moving one, and the engine's
// scan job.
#include "services/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/link_status.h"
#include "upgrade/loader_engine.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "services/ports.h"
#include "sim/simulator.h"

namespace {

TEST(Zones, BusAddressesMapToTheNumbersTheOperatorSees) {
  const struct {
    int address, zone;
  } cases[] = {{0, 0}, {3, 3}, {4, 1}, {11, 8}, {12, 1}, {15, 4}, {16, 1}, {31, 16}, {127, 112}};
  for (const auto& c : cases) {
    EXPECT_EQ(svc::BusAddressToZone(static_cast<std::uint8_t>(c.address)), c.zone) << c.address;
  }
}

// The line of these tests: a supported controller at 5, an unsupported one
// at 20, one in its flash loader (hardware id 23) at 17, one still in Modbus
// mode whose application address is 30, and one at 22 that is moved about
// (zone writes can only name addresses from 16 on).
const char* kScenario = R"({
  "controllers": [
    {"name": "A", "address": 5,
     "identity": {"hardware_id": 28, "build": 160, "serial_number": 1001,
                  "model_number": "TQ10000-6000001", "device_name": "North"}},
    {"name": "B", "address": 20,
     "identity": {"hardware_id": 5, "serial_number": 1002,
                  "model_number": "ZZ10000-0000002", "device_name": "South"}},
    {"name": "L", "address": 24, "loader_address": 17, "mode": "loader",
     "identity": {"hardware_id": 23, "serial_number": 1003,
                  "model_number": "TQ10000-6000003", "device_name": "Boot"}},
    {"name": "M", "address": 30, "mode": "modbus",
     "identity": {"hardware_id": 28, "serial_number": 1004,
                  "model_number": "TQ10000-6000004", "device_name": "Modbus"}},
    {"name": "R", "address": 22,
     "identity": {"hardware_id": 28, "serial_number": 1005,
                  "model_number": "TQ10000-6000005", "device_name": "Roving"}}
  ]})";

// Port names must fit the port table (20 characters): a short directory.
std::string short_dir() {
  const std::string d = "/tmp/kts" + std::to_string(::getpid());
  std::filesystem::create_directories(d);
  return d;
}

class OnASimulatedLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new sim::Simulator(nlohmann::json::parse(kScenario));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    port_ = short_dir() + "/d0";
    ASSERT_TRUE(sim_->start({port_})) << sim_->error();
  }
  static void TearDownTestSuite() {
    sim_->stop();
    delete sim_;
    sim_ = nullptr;
    std::filesystem::remove_all(std::filesystem::path(port_).parent_path());
  }
  void SetUp() override { ASSERT_EQ(svc::OpenPort(port_), 0); }
  void TearDown() override { svc::ClosePort(port_); }

  static int controller_address(const std::string& name) {
    const nlohmann::json summary = sim_->summary();
    for (const auto& c : summary["controllers"]) {
      if (c["name"] == name) return c["address"].get<int>();
    }
    return -1;
  }

  static sim::Simulator* sim_;
  static std::string port_;
};
sim::Simulator* OnASimulatedLine::sim_ = nullptr;
std::string OnASimulatedLine::port_;

TEST_F(OnASimulatedLine, ScanListsControllersAndLoadersInAddressOrder) {
  std::array<svc::DeviceRecord, 8> list{};
  ASSERT_EQ(svc::ScanDevices(port_, 4, 21, list), 3);

  EXPECT_EQ(list[0].address, 5);
  EXPECT_EQ(list[0].inLoader, 0);
  EXPECT_EQ(list[0].hardwareId, 28);
  EXPECT_EQ(list[0].serialNumber, 1001);
  EXPECT_EQ(svc::text_of(list[0].modelNumber), "TQ10000-6000001");
  EXPECT_EQ(svc::text_of(list[0].deviceName), "North");
  EXPECT_EQ(svc::text_of(list[0].portName), port_);

  EXPECT_EQ(list[1].address, 17);
  EXPECT_EQ(list[1].inLoader, 1);
  EXPECT_EQ(list[1].hardwareId, 23);

  EXPECT_EQ(list[2].address, 20);
  EXPECT_EQ(list[2].hardwareId, 5);
}

TEST_F(OnASimulatedLine, ScanStopsWhenItsListIsFull) {
  std::array<svc::DeviceRecord, 1> list{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(svc::ScanDevices(port_, 4, 21, list), 1);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(list[0].address, 5);
  EXPECT_NE(said.find("stopped at bus address 17"), std::string::npos) << said;
}

TEST_F(OnASimulatedLine, SearchesFindOnlyTheRightKind) {
  EXPECT_EQ(svc::FindLoader(port_, 16, 18, 23), 17);
  EXPECT_EQ(svc::FindLoader(port_, 16, 18, 28), svc::kNotFound);
  EXPECT_EQ(svc::FindLoader(port_, 5, 5, 28), svc::kNotFound);  // a controller, not a loader
  EXPECT_EQ(svc::FindDevice(port_, 4, 6, "TQ10000-6000001", 1001), 5);
  EXPECT_EQ(svc::FindDevice(port_, 4, 6, "TQ10000-6000001", 1002), svc::kNotFound);
  EXPECT_EQ(svc::FindDevice(port_, 4, 6, "tq10000-6000001", 1001), svc::kNotFound);
  EXPECT_EQ(svc::FindDevice(port_, 17, 17, "TQ10000-6000003", 1003), svc::kNotFound);  // in its loader
}

TEST_F(OnASimulatedLine, WaitingSwitchesAModbusControllerToTheNativeBus) {
  const auto start = plat::monotonic_ms();
  EXPECT_EQ(svc::WaitForDevice(port_, 16, 29, 2492, "TQ10000-6000004", 1004, 30), 30);
  EXPECT_LT(plat::monotonic_ms() - start, 30000u);
  const nlohmann::json summary = sim_->summary();
  for (const auto& c : summary["controllers"]) {
    if (c["name"] == "M") {
      EXPECT_NE(c["mode"], "modbus") << c["modbus"].dump();
    }
  }
}

TEST_F(OnASimulatedLine, MovingAControllerToAFreeAddressWritesItsZone) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(svc::RelocateDevice(port_, 22, 25), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no prompt: 25 was free
  for (int i = 0; i < 100 && controller_address("R") != 25; ++i) plat::sleep_ms(20);
  EXPECT_EQ(controller_address("R"), 25);
  EXPECT_EQ(svc::FindDevice(port_, 25, 25, "TQ10000-6000005", 1005), 25);
  // And back, for the other cases.
  EXPECT_EQ(svc::RelocateDevice(port_, 25, 22), 1);
  for (int i = 0; i < 100 && controller_address("R") != 22; ++i) plat::sleep_ms(20);
  EXPECT_EQ(controller_address("R"), 22);
}

TEST_F(OnASimulatedLine, AnOccupiedDestinationWithNobodyAtTheKeyboardMovesNothing) {
  // Standard input at its end: nobody can press the key the prompt asks for.
  const int saved = ::dup(STDIN_FILENO);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ::dup2(null_fd, STDIN_FILENO);
  testing::internal::CaptureStdout();
  const int moved = svc::RelocateDevice(port_, 22, 20);
  const std::string said = testing::internal::GetCapturedStdout();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null_fd);

  EXPECT_EQ(moved, 0);
  EXPECT_NE(said.find("A device is present at the destination address"), std::string::npos);
  EXPECT_NE(said.find("Please move the device at address 5 to an unused address."),
            std::string::npos)
      << said;
  EXPECT_EQ(controller_address("R"), 22);
}

TEST_F(OnASimulatedLine, TheEngineScansAPortAndHandsBackWhatItFound) {
  svc::ClosePort(port_);  // the scan job opens and closes the port itself
  upg::EngineInit();
  upg::StartScan(port_, 4, 6);
  std::thread engine([] {
    for (int i = 0; i < 2000 && upg::loader_job().step.load() != 0; ++i) {
      upg::EngineStepOnce();
      plat::sleep_ms(10);
    }
  });
  int r = upg::kJobRunning;
  for (int i = 0; i < 200 && r == upg::kJobRunning; ++i) r = upg::WaitJob(250);
  engine.join();
  EXPECT_EQ(r, upg::kOutcomeOk);
  std::array<svc::DeviceRecord, 4> out{};
  ASSERT_EQ(upg::TakeScanResults(out), 1);
  EXPECT_EQ(out[0].address, 5);
  // The port was closed again by the job.
  EXPECT_EQ(svc::ClosePort(port_), -4);
  ASSERT_EQ(svc::OpenPort(port_), 0);  // for TearDown
}

// Ten controllers on a line that corrupts one octet in a thousand: a reply
// damaged on the way, an identity read that fails, or a ping lost on its way
// out must not make a controller vanish from the table. Twenty seeds, so
// that damage falls on pings, identity replies and requests alike; each seed
// is a test of its own so that they run side by side.
class NoisyLine : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NoisyLine, EveryControllerIsListed) {
  const std::uint64_t seed = GetParam();
  nlohmann::json scenario;
  scenario["controllers"] = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    scenario["controllers"].push_back(
        {{"name", "C" + std::to_string(i)},
         {"address", 5 + i},
         {"identity",
          {{"hardware_id", 28},
           {"build", 160},
           {"serial_number", 5000 + i},
           {"model_number", "TQ35210-6100000"},
           {"device_name", "Unit " + std::to_string(i)}}}});
  }
  const std::string port = short_dir() + "/n" + std::to_string(seed);
  sim::Simulator line(scenario);
  ASSERT_TRUE(line.ok()) << line.error();
  sim::StartOptions o;
  o.endpoints = {port};
  o.seed = seed;
  o.corrupt_rate = 1e-3;
  o.baud = 0;
  ASSERT_TRUE(line.start(o)) << line.error();
  ASSERT_EQ(svc::OpenPort(port), 0);
  std::array<svc::DeviceRecord, 16> list{};
  svc::ScanStats stats;
  const std::uint16_t n = svc::ScanDevices(port, 4, 16, list, &stats);
  svc::ClosePort(port);
  line.stop();
  EXPECT_EQ(n, 10) << stats.damaged << " damaged, " << stats.lost << " lost";
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(list[i].serialNumber, 5000 + static_cast<int>(list[i].address) - 5);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoisyLine, ::testing::Range<std::uint64_t>(1, 21));

// A technician's laptop is rarely idle: with both cores kept busy by other
// processes, the link's reply and poll windows must still hold on a line
// paced at 38400 baud, and every controller is listed.
TEST(BusyMachine, TheScanListsEveryControllerWhileBothCoresAreBusy) {
  nlohmann::json scenario;
  scenario["controllers"] = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) {
    scenario["controllers"].push_back(
        {{"name", "B" + std::to_string(i)},
         {"address", 5 + 2 * i},
         {"identity",
          {{"hardware_id", 28}, {"serial_number", 7000 + i}, {"model_number", "TQ35210-6100000"}}}});
  }
  std::vector<std::unique_ptr<plat::Process>> hogs;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_unique<plat::Process>();
    plat::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "while :; do :; done"};
    ASSERT_TRUE(p->start(o)) << p->error();
    hogs.push_back(std::move(p));
  }
  const std::string port = short_dir() + "/busy";
  sim::Simulator line(scenario);
  ASSERT_TRUE(line.ok()) << line.error();
  sim::StartOptions o;
  o.endpoints = {port};
  o.baud = 38400;
  ASSERT_TRUE(line.start(o)) << line.error();
  ASSERT_EQ(svc::OpenPort(port), 0);
  std::array<svc::DeviceRecord, 16> list{};
  svc::ScanStats stats;
  const std::uint16_t n = svc::ScanDevices(port, 4, 14, list, &stats);
  svc::ClosePort(port);
  line.stop();
  hogs.clear();  // killed
  ASSERT_EQ(n, 5) << stats.damaged << " damaged, " << stats.lost << " lost";
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(list[i].address, 5 + 2 * i);
}

// Behind an adapter that echoes, the link hears each of its own requests
// before the answer: a scan lists every controller all the same, with no
// answer taken for damaged.
TEST(EchoingAdapter, TheScanListsEveryControllerAndNoAnswerIsDamaged) {
  nlohmann::json scenario;
  scenario["controllers"] = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) {
    scenario["controllers"].push_back(
        {{"name", "E" + std::to_string(i)},
         {"address", 5 + 3 * i},
         {"identity",
          {{"hardware_id", 28}, {"serial_number", 8000 + i}, {"model_number", "TQ35210-6100000"}}}});
  }
  for (const std::uint32_t latency : {0u, 16u}) {
    SCOPED_TRACE("latency " + std::to_string(latency) + " ms");
    const std::string port = short_dir() + "/echo" + std::to_string(latency);
    sim::Simulator line(scenario);
    ASSERT_TRUE(line.ok()) << line.error();
    sim::StartOptions o;
    o.endpoints = {port};
    o.baud = 38400;
    o.echo = true;
    o.latency_ms = latency;
    ASSERT_TRUE(line.start(o)) << line.error();
    ASSERT_EQ(svc::OpenPort(port), 0);
    std::array<svc::DeviceRecord, 16> list{};
    svc::ScanStats stats;
    const std::uint16_t n = svc::ScanDevices(port, 4, 12, list, &stats);
    lnk::LinkPortCounters counters;
    ASSERT_TRUE(lnk::link_port_counters(port, counters));
    svc::ClosePort(port);
    line.stop();
    ASSERT_EQ(n, 3) << stats.damaged << " damaged, " << stats.lost << " lost";
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(list[i].serialNumber, 8000 + static_cast<int>(i));
    EXPECT_EQ(stats.damaged, 0u);
    // Every address asked at least once, and the polls and tokens besides.
    EXPECT_GE(counters.echoes_dropped, 9u) << "its own frames came back and were dropped";
  }
}

TEST(Engine, AScanOfAPortThatDoesNotOpenEndsAtOnceWithNothing) {
  upg::EngineInit();
  upg::StartScan("/tmp/no-such-tty", 4, 64);
  upg::EngineStepOnce();
  EXPECT_EQ(upg::WaitJob(0), upg::kOutcomePortNotOpened);
  EXPECT_EQ(upg::loader_job().step.load(), static_cast<int>(upg::EngineStep::ScanParked));
  std::array<svc::DeviceRecord, 4> out{};
  EXPECT_EQ(upg::TakeScanResults(out), 0);
  upg::EngineStepOnce();  // parked: nothing more happens
  EXPECT_EQ(upg::WaitJob(0), upg::kJobRunning);
}

}  // namespace
