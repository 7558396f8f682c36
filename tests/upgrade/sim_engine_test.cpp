// The programming job with the real link, its threads and the engine thread,
// against simulated controllers whose loaders misbehave the way real ones
// do: each fault must be ridden out, and the flash must end up holding the
// image, byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link/link_status.h"
#include "options/options.h"
#include "platform/sync.h"
#include "services/params.h"
#include "services/ports.h"
#include "sim/sha256.h"
#include "sim/simulator.h"
#include "upgrade/loader_engine.h"

namespace {

constexpr std::int32_t kId = 28;

// The first 60 blocks of the compiled-in image: enough for every fault, and
// a job of seconds rather than minutes.
const fw::ImageCatalogue& ShortCatalogue() {
  static const fw::ImageRecord record = [] {
    const fw::ImageRecord* full = fw::FindImage(kId);
    return fw::ImageRecord{full->hardwareId, full->release, full->prototype, full->build,
                           "first 60 blocks", 60, full->blocks};
  }();
  static const fw::ImageCatalogue catalogue{1, &record};
  return catalogue;
}

std::string Sha256Of(const fw::ImageCatalogue& catalogue) {
  sim::Sha256 h;
  for (std::uint16_t n = 0; n < fw::ImageBlockCount(catalogue, kId); ++n) {
    h.update(fw::ImageBlockAt(catalogue, kId, n)->bytes());
  }
  return sim::to_hex(h.finish());
}

// One controller at bus address 20, with what the case adds to it
// ("faults", "after_upgrade", "timing").
nlohmann::json Controller(const nlohmann::json& extra) {
  nlohmann::json c = {{"name", "unit"},
                      {"address", 20},
                      {"identity",
                       {{"hardware_id", kId},
                        {"release", 13},
                        {"prototype", 0},
                        {"build", 160},
                        {"serial_number", 4102117},
                        {"model_number", "TQ35210-6100000"},
                        {"device_name", "Lobby AHU"}}},
                      // Quick to start, leave and restart: the searches, not
                      // the waiting, are what these cases are about.
                      {"timing", {{"loader_entry_ms", 300}, {"leave_ms", 300}, {"restart_ms", 300}}}};
  if (extra.is_object()) c.update(extra);
  return c;
}

struct FaultCase {
  const char* name;
  nlohmann::json extra;
  std::int32_t outcome = upg::kOutcomeOk;
  const char* applied = nullptr;  // the summary's count that shows it happened
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class OnTheLine : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    opt::Install(opt::Settings{});
    upg::EngineTiming quick;
    quick.entryPauseMs = 100;
    quick.preparePauseMs = 100;
    quick.settlePauseMs = 100;
    quick.entryRetryMs = 8000;
    upg::EngineInit(quick, ShortCatalogue());
    ASSERT_TRUE(upg::StartEngineThread());
  }

  // Runs one job to its end, watching the progress rise.
  std::int32_t Program(svc::DeviceRecord& record, std::vector<int>& progress) {
    upg::StartFlash(record);
    for (int i = 0; i < 2400; ++i) {
      const int r = upg::WaitJob(100);
      progress.push_back(upg::ProgressPercent());
      if (r != upg::kJobRunning) return r;
    }
    ADD_FAILURE() << "the job did not end in 4 minutes";
    return -1;
  }
};

TEST_P(OnTheLine, TheFaultIsRiddenOutAndTheFlashHoldsTheImage) {
  const FaultCase& c = GetParam();
  const std::string dir = "/tmp/kg" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string port = dir + "/" + c.name;
  ASSERT_LE(port.size(), svc::kPortNameMax);

  nlohmann::json scenario;
  scenario["controllers"] = nlohmann::json::array({Controller(c.extra)});
  sim::Simulator line(scenario);
  ASSERT_TRUE(line.ok()) << line.error();
  sim::StartOptions o;
  o.endpoints = {port};
  o.baud = 0;
  ASSERT_TRUE(line.start(o)) << line.error();
  ASSERT_EQ(svc::OpenPort(port), 0);

  svc::DeviceRecord record;
  svc::set_text(record.portName, port);
  record.address = 20;
  record.hardwareId = kId;
  record.serialNumber = 4102117;
  svc::set_text(record.modelNumber, "TQ35210-6100000");
  std::vector<int> progress;
  const std::int32_t outcome = Program(record, progress);
  svc::ClosePort(port);
  const nlohmann::json summary = line.summary();
  line.stop();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(summary["controllers"].size(), 1u);
  const nlohmann::json& unit = summary["controllers"][0];
  EXPECT_EQ(outcome, c.outcome) << upg::OutcomeText(outcome);
  if (c.applied != nullptr) {
    const nlohmann::json& applied = unit.contains("faults_applied") && unit["faults_applied"].contains(c.applied)
                                        ? unit["faults_applied"][c.applied]
                                        : unit["after_upgrade_applied"][c.applied];
    EXPECT_GE(applied.get<int>(), 1) << unit.dump();
  }
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  if (c.outcome == upg::kOutcomeOk) {
    EXPECT_EQ(unit["flash"]["sha256"], Sha256Of(ShortCatalogue())) << unit["flash"].dump();
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(unit["upgrades"], 1);
    EXPECT_NE(unit["mode"], "loader");
  } else {
    EXPECT_NE(unit["flash"]["sha256"], Sha256Of(ShortCatalogue()));
  }
}

// 40 blocks of the compiled-in image around the first whose request holds
// the octets 55 FF: heard back, they look like the start of another frame.
const fw::ImageCatalogue& EchoCatalogue() {
  static const fw::ImageRecord record = [] {
    const fw::ImageRecord* full = fw::FindImage(kId);
    std::uint16_t first = 0;
    for (std::uint16_t n = 0; n < full->blockCount && first == 0; ++n) {
      const fw::ImageBlock& b = full->blocks[n];
      std::vector<std::uint8_t> request = {0x01, 0xED, static_cast<std::uint8_t>(b.flashAddress >> 24),
                                           static_cast<std::uint8_t>(b.flashAddress >> 16),
                                           static_cast<std::uint8_t>(b.flashAddress >> 8),
                                           static_cast<std::uint8_t>(b.flashAddress), 0x00, b.length};
      request.insert(request.end(), b.data, b.data + b.length);
      for (std::size_t i = 0; i + 1 < request.size(); ++i) {
        if (request[i] == 0x55 && request[i + 1] == 0xFF) first = n;
      }
    }
    EXPECT_GE(first, 20) << "the image has no block whose request holds 55 FF";
    const std::uint16_t from = first >= 20 ? static_cast<std::uint16_t>(first - 20) : 0;
    return fw::ImageRecord{full->hardwareId, full->release, full->prototype, full->build,
                           "40 blocks around one holding 55 FF", 40, full->blocks + from};
  }();
  static const fw::ImageCatalogue catalogue{1, &record};
  return catalogue;
}

// Behind an adapter that echoes (late, in pieces, as a USB adapter hands it
// over), the link hears every request it sends, one of them with what looks
// like a frame's start in its data: the whole job ends with the image in
// the flash, each block sent once.
TEST_F(OnTheLine, BehindAnEchoingAdapterEachBlockGoesOutOnce) {
  const std::string dir = "/tmp/kg" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string port = dir + "/echo";
  nlohmann::json scenario;
  scenario["controllers"] = nlohmann::json::array({Controller(nullptr)});
  sim::Simulator line(scenario);
  ASSERT_TRUE(line.ok()) << line.error();
  sim::StartOptions o;
  o.endpoints = {port};
  o.baud = 38400;
  o.echo = true;
  o.latency_ms = 4;
  ASSERT_TRUE(line.start(o)) << line.error();
  ASSERT_EQ(svc::OpenPort(port), 0);

  svc::DeviceRecord record;
  svc::set_text(record.portName, port);
  record.address = 20;
  record.hardwareId = kId;
  record.serialNumber = 4102117;
  svc::set_text(record.modelNumber, "TQ35210-6100000");
  upg::EngineTiming quick;
  quick.entryPauseMs = 100;
  quick.preparePauseMs = 100;
  quick.settlePauseMs = 100;
  quick.entryRetryMs = 8000;
  upg::EngineInit(quick, EchoCatalogue());
  const std::uint32_t requests_before = upg::loader_job().blockRequests.load();
  std::vector<int> progress;
  const std::int32_t outcome = Program(record, progress);
  upg::EngineInit(quick, ShortCatalogue());
  const std::uint32_t requests = upg::loader_job().blockRequests.load() - requests_before;
  lnk::LinkPortCounters counters;
  const bool counted = lnk::link_port_counters(port, counters);
  svc::ClosePort(port);
  const nlohmann::json summary = line.summary();
  line.stop();
  std::filesystem::remove_all(dir);

  EXPECT_EQ(outcome, upg::kOutcomeOk) << upg::OutcomeText(outcome);
  const nlohmann::json& unit = summary["controllers"][0];
  EXPECT_EQ(unit["flash"]["sha256"], Sha256Of(EchoCatalogue())) << unit["flash"].dump();
  const std::uint16_t blocks = fw::ImageBlockCount(EchoCatalogue(), kId);
  EXPECT_EQ(requests, blocks) << "a block sent twice";
  ASSERT_TRUE(counted);
  EXPECT_GE(counters.echoes_dropped, blocks) << "its own requests came back and were dropped";
}

// The loader faults a programming job recovers from, as the simulator makes
// them.
nlohmann::json Faults(const char* name, int n) { return {{"faults", {{name, n}}}}; }
nlohmann::json After(const char* name, const nlohmann::json& v) { return {{"after_upgrade", {{name, v}}}}; }

const FaultCase kFaults[] = {
    {"none", nullptr},
    {"misack", Faults("misack_block", 10), upg::kOutcomeOk, "misack_block"},
    {"droprep", Faults("drop_block_reply", 10), upg::kOutcomeOk, "drop_block_reply"},
    {"damrep", Faults("damage_block_reply", 10), upg::kOutcomeOk, "damage_block_reply"},
    {"reboot", Faults("reboot_after_block", 20), upg::kOutcomeOk, "reboot_after_block"},
    {"handshk", Faults("wrong_handshakes", 2), upg::kOutcomeOk, "wrong_handshakes"},
    {"prepare", Faults("wrong_prepares", 1), upg::kOutcomeOk, "wrong_prepares"},
    {"refuse", Faults("refuse_block", 5), upg::kOutcomeBlockRefused, "refuse_block"},
    {"leaves", Faults("leaves_ignored", 2), upg::kOutcomeOk, "leaves_ignored"},
    {"entry", Faults("ignore_entries", 1), upg::kOutcomeOk, "ignore_entries"},
    {"slow", {{"timing", {{"loader_entry_ms", 6000}, {"leave_ms", 300}, {"restart_ms", 300}}}}},
    {"blank", After("blank_identity", true), upg::kOutcomeOk, "blank_identity"},
    {"modbus", After("modbus", true), upg::kOutcomeOk, "modbus"},
    {"loading", After("address", "loading"), upg::kOutcomeOk, "address"},
    // Answers that come after their time-out and meet the next request.
    {"late", {{"faults", {{"late_replies", 0.2}}}}, upg::kOutcomeOk, "late_replies"},
};

INSTANTIATE_TEST_SUITE_P(Loader, OnTheLine, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                           return std::string(p.param.name);
                         });

// A controller whose job was given up after its loader entry comes back in
// its loader at the loading address later, by itself. The next controller on
// that line must not be sent into its loader there: both loaders would take
// every block. Nobody is at the keyboard to clear the address, so the next
// controller is left as it was.
class GivenUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    opt::Install(opt::Settings{});
    upg::EngineTiming quick;
    quick.entryPauseMs = 100;
    quick.preparePauseMs = 100;
    quick.settlePauseMs = 100;
    quick.entryRetryMs = 1000;  // no loader a second after the entry:
    quick.maxEntries = 1;       // given up at once
    upg::EngineInit(quick, ShortCatalogue());
    ASSERT_TRUE(upg::StartEngineThread());
  }
  static std::int32_t Run(svc::DeviceRecord& record) {
    upg::StartFlash(record);
    for (int i = 0; i < 1200; ++i) {
      const int r = upg::WaitJob(100);
      if (r != upg::kJobRunning) return r;
    }
    ADD_FAILURE() << "the job did not end in 2 minutes";
    return -1;
  }
};

TEST_F(GivenUp, AControllerBackInItsLoaderKeepsTheNextOneOutOfItsLoader) {
  const std::string dir = "/tmp/kg" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string port = dir + "/given";
  // The first takes 12 s to start its loader: long after its job gave up.
  nlohmann::json slow = Controller({{"timing", {{"loader_entry_ms", 12000}}}});
  nlohmann::json next = Controller(nullptr);
  next["name"] = "next";
  next["address"] = 21;
  next["identity"]["serial_number"] = 4102118;
  nlohmann::json scenario;
  scenario["controllers"] = nlohmann::json::array({slow, next});
  sim::Simulator line(scenario);
  ASSERT_TRUE(line.ok()) << line.error();
  sim::StartOptions o;
  o.endpoints = {port};
  o.baud = 0;
  ASSERT_TRUE(line.start(o)) << line.error();
  ASSERT_EQ(svc::OpenPort(port), 0);
  // Nobody at the keyboard: the prompt's key cannot be read.
  const int saved = ::dup(STDIN_FILENO);
  const int none = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(none, 0);
  ::dup2(none, STDIN_FILENO);

  svc::DeviceRecord first;
  svc::set_text(first.portName, port);
  first.address = 20;
  first.hardwareId = kId;
  first.serialNumber = 4102117;
  svc::set_text(first.modelNumber, "TQ35210-6100000");
  EXPECT_EQ(Run(first), upg::kOutcomeNoLoader);

  // It comes back in its loader at the loading address, by itself.
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = svc::PingDevice(port, 16) == svc::kPingLoader;
    if (!back) plat::sleep_ms(200);
  }
  ASSERT_TRUE(back) << "the first controller's loader never answered at 16";

  svc::DeviceRecord second = first;
  second.address = 21;
  second.serialNumber = 4102118;
  EXPECT_EQ(Run(second), upg::kOutcomeLoadingAddressHeld);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(none);
  svc::ClosePort(port);
  const nlohmann::json summary = line.summary();
  line.stop();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(summary["controllers"].size(), 2u);
  const nlohmann::json& stuck = summary["controllers"][0];
  const nlohmann::json& untouched = summary["controllers"][1];
  EXPECT_EQ(stuck["mode"], "loader");
  EXPECT_EQ(untouched["mode"], "application") << "never sent into its loader";
  EXPECT_TRUE(untouched["flash"].is_null()) << untouched["flash"].dump();
  EXPECT_EQ(untouched["blocks_written"], 0);
  EXPECT_EQ(stuck["blocks_written"], 0) << "no block went to the loader left there";
}

}  // namespace
