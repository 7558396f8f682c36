// An upgrade by direct selection (-c, -a) interrupted while the controller
// is in its flash loader, then run again for the address the loader answers
// at: the controller, unable to say who it is there, is known by what the
// first run remembered of it, programmed, and given its settings back from
// the backup file the first run left. (The menus' way is among the process
// tests of whole upgrades.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/catalogue.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "sim/sha256.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;

constexpr int kShortBlocks = 60;
constexpr const char* kBackup = "TQ35210-61000004102117-31.cbi";

std::string ImageSha256(int blocks) {
  sim::Sha256 h;
  for (int n = 0; n < blocks; ++n) h.update(fw::ImageBlockAt(28, static_cast<std::uint16_t>(n))->bytes());
  return sim::to_hex(h.finish());
}

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = "/tmp/ki" + std::to_string(::getpid() % 100000);
    fs::create_directories(ports_);
    port_ = ports_ + "/ttyKT0";
    dir_ = (fs::current_path() / "interrupted").string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const nlohmann::json controller = {
        {"name", "Lobby"},
        {"address", 20},
        {"identity",
         {{"hardware_id", 28},
          {"release", 13},
          {"prototype", 0},
          {"build", 160},
          {"serial_number", 4102117},
          {"model_number", "TQ35210-6100000"},
          {"device_name", "Lobby"}}},
        {"timing",
         {{"loader_entry_ms", 300}, {"leave_ms", 300}, {"restart_ms", 300}, {"settle_ms", 200}}},
        {"after_upgrade", {{"version", {{"release", 13}, {"prototype", 0}, {"build", 170}}}}}};
    line_ = std::make_unique<sim::Simulator>(nlohmann::json{{"controllers", {controller}}});
    ASSERT_TRUE(line_->ok()) << line_->error();
    sim::StartOptions o;
    o.endpoints = {port_};
    o.baud = 38400;  // paced, so that the programming takes long enough to be interrupted
    o.log_path = dir_ + "/frames.log";
    ASSERT_TRUE(line_->start(o)) << line_->error();
  }
  void TearDown() override {
    if (line_) line_->stop();
    fs::remove_all(ports_);
  }

  void Start(plat::Process& p, const std::vector<std::string>& args) {
    plat::ProcessOptions o;
    o.argv.push_back(KTFLASH_SHORT_PATH);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_;
    o.env = {{"KTFLASH_PORTS", port_},
             {"KTFLASH_STATE_DIR", dir_ + "/state"},
             {"KTFLASH_SIM_TIMING", "fast"},
             {"LANG", "C"},
             {"LC_ALL", ""},
             {"LC_CTYPE", ""}};
    ASSERT_TRUE(p.start(o)) << p.error();
  }
  nlohmann::json Controller() { return line_->summary()["controllers"][0]; }

  std::unique_ptr<sim::Simulator> line_;
  std::string ports_;
  std::string port_;
  std::string dir_;
};

TEST_F(Interrupted, InItsLoaderTheControllerIsKnownAgainAndGetsItsSettingsBack) {
  const nlohmann::json before = Controller();

  plat::Process first;
  Start(first, {"-c" + port_, "-a20"});
  ASSERT_TRUE(first.wait_for_output("Programming:", 120000)) << first.output();
  // Interrupted once some blocks are written: in its loader, flash half done.
  for (int i = 0; i < 6000 && Controller()["blocks_written"].get<int>() < 10; ++i) plat::sleep_ms(10);
  ASSERT_GE(Controller()["blocks_written"].get<int>(), 10);
  ASSERT_TRUE(first.send_signal(SIGINT));
  const auto firstEnd = first.wait(20000);
  ASSERT_TRUE(firstEnd) << first.output();
  EXPECT_TRUE(firstEnd->signalled && firstEnd->signal == SIGINT) << first.output();
  ASSERT_EQ(Controller()["mode"], "loader");
  ASSERT_TRUE(fs::exists(dir_ + "/" + kBackup)) << "the backup is made before programming";

  // Run again for the controller where it answers now: its loader's address.
  plat::Process again;
  Start(again, {"-c" + port_, "-a16"});
  const auto end = again.wait(240000);
  ASSERT_TRUE(end) << again.output();
  EXPECT_TRUE(end->exited && end->code == 0) << again.output();
  const std::string out = again.output();
  EXPECT_NE(out.find("   1  Lobby"), std::string::npos) << "reported by its name\n" << out;
  EXPECT_NE(out.find("4102117"), std::string::npos) << out;
  EXPECT_NE(out.find("Restoring Device Settings"), std::string::npos) << out;

  // Restarted at the end: back once its restart time is over.
  for (int i = 0; i < 500 && Controller()["mode"] == "starting"; ++i) plat::sleep_ms(10);
  const nlohmann::json after = Controller();
  EXPECT_EQ(after["flash"]["sha256"], ImageSha256(kShortBlocks));
  EXPECT_EQ(after["mode"], "application");
  EXPECT_EQ(after["address"], 20);
  EXPECT_EQ(after["identity"]["build"], 170);
  // The settings are back: a setpoint and a bus setting as they were.
  EXPECT_EQ(after["store"]["3"]["1"]["1"], before["store"]["3"]["1"]["1"]);
  EXPECT_EQ(after["store"]["17"]["1"]["2"], before["store"]["17"]["1"]["2"]);
  EXPECT_EQ(after["store"]["22"]["1"]["1"], before["store"]["22"]["1"]["1"]);
  EXPECT_FALSE(fs::exists(dir_ + "/" + kBackup)) << "deleted once written back";
}

}  // namespace
