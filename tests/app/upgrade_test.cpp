// Whole upgrades as a technician runs them: ktflash on a terminal of its
// own (a pseudo-terminal), choosing from its menus, against controllers on a
// simulated line; each upgrade checked through the simulator's summary.
//
// Most cases run ktflash_short, the same program with the first 60 blocks
// of the synthetic image compiled in, so that an upgrade takes seconds; one
// runs the real ktflash with the whole image.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/catalogue.h"
#include "platform/process.h"
#include "sim/sha256.h"
#include "sim/simulator.h"
#include "tests/app/terminal_model.h"

namespace {

namespace fs = std::filesystem;

constexpr int kShortBlocks = 60;

// The SHA-256 of the first `blocks` blocks of the compiled-in image, as one
// run of flash.
std::string ImageSha256(int blocks) {
  sim::Sha256 h;
  for (int n = 0; n < blocks; ++n) h.update(fw::ImageBlockAt(28, static_cast<std::uint16_t>(n))->bytes());
  return sim::to_hex(h.finish());
}

nlohmann::json Unit(const std::string& name, int address, int build, int serial,
                    const nlohmann::json& extra = nullptr) {
  nlohmann::json c = {{"name", name},
                      {"address", address},
                      {"identity",
                       {{"hardware_id", 28},
                        {"release", 13},
                        {"prototype", 0},
                        {"build", build},
                        {"serial_number", serial},
                        {"model_number", "TQ35210-6100000"},
                        {"device_name", name}}},
                      {"after_upgrade", {{"version", {{"release", 13}, {"prototype", 0}, {"build", 170}}}}}};
  if (extra.is_object()) c.update(extra);
  return c;
}

// A controller's settings as the summary shows them, without what an
// upgrade changes on purpose: the identity's version, the settle indicator
// (class 16), the commit command (class 17 member 51, last written by the
// program), and member 7 of class 3 (the unit's own calibration, which a
// restore leaves out).
nlohmann::json Settings(nlohmann::json store) {
  store.erase("16");
  if (store.contains("17") && store["17"].contains("1")) store["17"]["1"].erase("51");
  if (store.contains("1") && store["1"].contains("1")) {
    for (const char* m : {"3", "4", "5"}) store["1"]["1"].erase(m);
  }
  if (store.contains("3")) {
    for (auto& [instance, members] : store["3"].items()) members.erase("7");
  }
  return store;
}

// The demo's controller: several classes of settings, one of them with
// member 7; factory settings after the upgrade.
nlohmann::json DemoController(const std::string& name, int address, int serial) {
  std::ifstream f(KT_DEMO_SCENARIO);
  nlohmann::json c = nlohmann::json::parse(f)["controllers"][0];
  c["name"] = name;
  c["address"] = address;
  c["identity"]["serial_number"] = serial;
  c["identity"]["device_name"] = name;
  c["timing"] = {{"loader_entry_ms", 300}, {"leave_ms", 300}, {"restart_ms", 300}};
  return c;
}

class Upgrade : public ::testing::Test {
 protected:
  void TearDown() override {
    if (line_) line_->stop();
    fs::remove_all(ports_);
  }

  // A simulated line with these controllers, its frames logged.
  void Line(const std::vector<nlohmann::json>& controllers) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ports_ = "/tmp/ku" + std::to_string(::getpid() % 100000);
    fs::create_directories(ports_);
    port_ = ports_ + "/" + test.substr(0, 6);
    dir_ = (fs::current_path() / test).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    nlohmann::json scenario;
    scenario["controllers"] = nlohmann::json::array();
    for (const nlohmann::json& c : controllers) scenario["controllers"].push_back(c);
    line_ = std::make_unique<sim::Simulator>(scenario);
    ASSERT_TRUE(line_->ok()) << line_->error();
    sim::StartOptions o;
    o.endpoints = {port_};
    o.baud = 0;
    o.log_path = dir_ + "/frames.log";
    ASSERT_TRUE(line_->start(o)) << line_->error();
  }

  // Starts ktflash on a terminal of its own in the case's directory (or,
  // without one, on pipes, as a script runs it).
  void Start(const std::vector<std::string>& args, const char* program = KTFLASH_SHORT_PATH,
             bool terminal = true) {
    ASSERT_TRUE(fs::exists(port_)) << port_;
    plat::ProcessOptions o;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_;
    o.terminal = terminal;
    o.env = {{"KTFLASH_PORTS", port_},
             {"KTFLASH_STATE_DIR", dir_ + "/state"},
             {"KTFLASH_SIM_TIMING", "fast"},
             {"LANG", "C"},
             {"LC_ALL", ""},
             {"LC_CTYPE", ""}};
    proc_ = std::make_unique<plat::Process>();  // a run of its own each time
    ASSERT_TRUE(run().start(o)) << run().error();
  }

  plat::Process& run() { return *proc_; }

  // Chooses our port in the port menu, then `choice` in the device table
  // ("All", "Upgrade Only" or a controller's number).
  void Choose(const std::string& choice) {
    ASSERT_TRUE(run().wait_for_output("Select a port: ", 20000)) << run().output();
    const std::string name = fs::path(port_).filename().string();
    int number = -1;
    for (const std::string& l : Screen().Lines()) {
      if (l.size() > 5 && l[0] == '[' && l.substr(5) == name) number = std::stoi(l.substr(1, 3));
    }
    ASSERT_GT(number, 0) << run().output();
    ASSERT_TRUE(run().write_input(std::to_string(number) + "\n"));
    ASSERT_TRUE(run().wait_for_output("Select: ", 90000)) << run().output();
    int pick = -1;
    for (const std::string& l : Screen().Lines()) {
      if (l.size() > 5 && l[0] == '[' && l.substr(5) == choice) pick = std::stoi(l.substr(1, 3));
    }
    if (pick < 0) pick = std::stoi(choice);
    ASSERT_TRUE(run().write_input(std::to_string(pick) + "\n"));
  }

  // The backup files in the case's directory: final names and partial ones.
  std::vector<std::string> BackupFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.find(".cbi") != std::string::npos) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool WaitForPartialFile(std::uint32_t ms) {
    for (std::uint32_t waited = 0; waited < ms; waited += 20) {
      for (const std::string& n : BackupFiles()) {
        if (n.size() > 5 && n.substr(n.size() - 5) == ".part") return true;
      }
      ::usleep(20000);
    }
    return false;
  }
  // Waits until the output holds `text` `n` times.
  bool WaitForNth(const std::string& text, int n, std::uint32_t ms) {
    for (std::uint32_t waited = 0;; waited += 50) {
      run().poll_output();
      int count = 0;
      for (std::size_t at = run().output().find(text); at != std::string::npos;
           at = run().output().find(text, at + 1)) {
        ++count;
      }
      if (count >= n) return true;
      if (waited >= ms) return false;
      ::usleep(50000);
    }
  }
  // Interrupts the program with `sig` and waits for it to end.
  void Interrupt(int sig) {
    ASSERT_TRUE(run().send_signal(sig));
    const auto exit = run().wait(30000);
    std::ofstream(dir_ + "/terminal-interrupted.out", std::ios::binary) << run().output();
    ASSERT_TRUE(exit.has_value()) << "still running after the signal:\n" << Text();
    EXPECT_TRUE(!exit->exited || exit->code != 0) << "an interrupted run reported success";
  }

  // Waits for the end; the exit status. What the terminal got is kept in
  // the case's directory (terminal.out) for a look when a case fails.
  int End(std::uint32_t ms = 240000) {
    const auto exit = run().wait(ms);
    std::ofstream(dir_ + "/terminal.out", std::ios::binary) << run().output();
    EXPECT_TRUE(exit.has_value()) << "still running; it shows:\n" << Text();
    if (!exit) return -1;
    EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
    return exit->code;
  }

  termtest::TerminalModel Screen() {
    termtest::TerminalModel t;
    run().poll_output();
    t.Feed(run().output());
    return t;
  }
  std::string Text() {
    std::string all;
    for (const std::string& l : Screen().Lines()) all += l + "\n";
    return all;
  }
  nlohmann::json Controller(const std::string& name) {
    const nlohmann::json summary = line_->summary();
    for (const auto& c : summary["controllers"]) {
      if (c["name"] == name) return c;
    }
    ADD_FAILURE() << "no controller " << name;
    return {};
  }
  std::string Frames() {
    std::ifstream f(dir_ + "/frames.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The report file ktflash keeps in its working directory.
  std::string ReportFile() {
    std::ifstream f(dir_ + "/ktflash-report.txt");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The report's line for a controller: the first line that names it.
  std::string ReportLine(const std::string& name) {
    std::istringstream in(ReportFile());
    for (std::string l; std::getline(in, l);) {
      if (l.find(" " + name + " ") != std::string::npos) return l;
    }
    return {};
  }
  // Whether the log holds a request with these data octets sent to this
  // station address.
  bool RequestSentTo(int address, const std::string& data) {
    const std::regex line("DataExpectingReply +" + std::to_string(address) + " +[0-9]+ +[0-9]+ +" + data);
    return std::regex_search(Frames(), line);
  }
  void ExpectUpgraded(const std::string& name, int blocks = kShortBlocks, bool newVersion = true) {
    const nlohmann::json c = Controller(name);
    EXPECT_EQ(c["upgrades"], 1) << name;
    EXPECT_EQ(c["flash"]["sha256"], ImageSha256(blocks)) << name;
    if (newVersion) {
      EXPECT_EQ(c["identity"]["build"], 170) << name;
    }
    EXPECT_GE(c["restarts"].get<int>(), 1) << name;
  }

  std::unique_ptr<sim::Simulator> line_;
  std::unique_ptr<plat::Process> proc_;
  std::string ports_;
  std::string port_;
  std::string dir_;
};

// The default upgrade: backed up, programmed, restored, restarted; the
// controller's settings afterwards are those it had, store for store.
TEST_F(Upgrade, OneControllerFromTheTable) {
  Line({DemoController("Lobby", 20, 4102117)});
  const nlohmann::json before = Settings(Controller("Lobby")["store"]);
  Start({});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  EXPECT_EQ(Settings(Controller("Lobby")["store"]), before);
  EXPECT_TRUE(Screen().HasLine("Backing up Device Settings")) << Text();
  EXPECT_TRUE(Screen().HasLine("Restoring Device Settings")) << Text();
  EXPECT_FALSE(fs::exists(dir_ + "/TQ35210-61000004102117-31.cbi")) << "deleted after the restore";
  // The report, on the screen and in its file.
  EXPECT_TRUE(Screen().HasLine("Every controller ended as asked.")) << Text();
  const std::string report = ReportFile();
  EXPECT_NE(report.find("Lobby"), std::string::npos) << report;
  EXPECT_NE(report.find("complete  programmed   complete"), std::string::npos) << report;
  const auto screen = Screen();
  EXPECT_TRUE(screen.HasLine("ZONE: 5")) << Text();
  // The digits were written over in place: one progress line, at 100.
  int progressLines = 0;
  for (const std::string& l : screen.Lines()) {
    if (l.rfind("Programming:", 0) == 0) {
      ++progressLines;
      EXPECT_EQ(l, "Programming: 100%");
    }
  }
  EXPECT_EQ(progressLines, 1) << Text();
  EXPECT_FALSE(screen.HasLine("FAILED")) << Text();
  ExpectUpgraded("Lobby");
  // The final write went out, then the restart.
  const std::string frames = Frames();
  EXPECT_NE(frames.find("0104010d0107011f"), std::string::npos);
  EXPECT_NE(frames.find("01ef6b2ed194"), std::string::npos);
  EXPECT_TRUE(RequestSentTo(16, "010301010101")) << "loading address checked";
}

// A late answer met the next question once, in a soak: a settle reading,
// answered after its time-out, reached the line while the restore asked the
// controller's serial number, and was taken for it. The restore then looked
// for a backup file named after a serial number of 2^27, failed, and the
// controller was left with its factory settings. Here the controller sends
// that late settle reading on cue, right before it answers the restore's
// serial number read: the late answer is set aside, the serial number read,
// and the settings written back from the file the backup saved.
TEST_F(Upgrade, ALateAnswerIsNotTakenForTheSerialNumberTheRestoreAsks) {
  nlohmann::json unit = DemoController("Lobby", 20, 4100037);
  unit["faults"]["late_reply"] = {
      {"of", "010301100901"}, {"before", "010301010701"}, {"after_upgrade", true}};
  Line({unit});
  const nlohmann::json before = Settings(Controller("Lobby")["store"]);
  Start({});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  EXPECT_EQ(Controller("Lobby")["faults_applied"]["late_reply"], 1) << "the cue came";
  EXPECT_FALSE(Screen().HasLine("Failed to Open Restore File")) << Text();
  EXPECT_TRUE(Screen().HasLine("Every controller ended as asked.")) << Text();
  EXPECT_EQ(Settings(Controller("Lobby")["store"]), before);
  EXPECT_TRUE(BackupFiles().empty()) << "deleted after the restore";
  EXPECT_NE(ReportLine("Lobby").find("complete  programmed   complete"), std::string::npos)
      << ReportFile();
  EXPECT_NE(ReportFile().find("came too late"), std::string::npos) << ReportFile();
  ExpectUpgraded("Lobby");
}

// Three controllers, one of them at the loading address: it is moved out of
// the way while each of the others is programmed, and back after each.
TEST_F(Upgrade, AllThreeWithOneAtTheLoadingAddress) {
  Line({DemoController("First", 16, 501), DemoController("Second", 20, 502),
        DemoController("Third", 21, 503)});
  const nlohmann::json before = Settings(Controller("Second")["store"]);
  Start({});
  Choose("All");
  EXPECT_EQ(End(360000), 0) << Text();
  for (const char* name : {"First", "Second", "Third"}) {
    nlohmann::json settings = Settings(Controller(name)["store"]);
    nlohmann::json expected = before;
    // Each its own panel label (class 1 instance 2); the rest alike.
    settings.erase("1");
    expected.erase("1");
    EXPECT_EQ(settings, expected) << name;
  }
  const auto screen = Screen();
  for (const char* zone : {"ZONE: 1", "ZONE: 5", "ZONE: 6"}) EXPECT_TRUE(screen.HasLine(zone)) << zone;
  EXPECT_FALSE(screen.HasLine("FAILED")) << Text();
  EXPECT_FALSE(screen.HasLine("Failed to change")) << Text();
  for (const char* name : {"First", "Second", "Third"}) ExpectUpgraded(name, kShortBlocks, false);
  for (const char* name : {"First", "Second", "Third"}) {
    EXPECT_NE(ReportLine(name).find("complete  programmed   complete"), std::string::npos)
        << ReportFile();
  }
  const nlohmann::json first = Controller("First");
  EXPECT_EQ(first["address"], 16) << "put back after the last one";
  EXPECT_EQ(first["address_changes"], 4) << "away and back for Second, and for Third";
}

TEST_F(Upgrade, UpgradeOnlySkipsAnUpToDateController) {
  Line({Unit("Old", 20, 160, 601), Unit("New", 21, 170, 602)});
  Start({"-bno"});
  Choose("Upgrade Only");
  EXPECT_EQ(End(), 0) << Text();
  ExpectUpgraded("Old");
  const nlohmann::json fresh = Controller("New");
  EXPECT_EQ(fresh["upgrades"], 0);
  EXPECT_TRUE(fresh["flash"].is_null());
  EXPECT_TRUE(Screen().HasLine("ZONE: 5"));
  EXPECT_FALSE(Screen().HasLine("ZONE: 6"));
}

// -p no: no waiting for the controller, no identity repair and no restore
// after programming (its backup stays for the technician); -f no: no final
// write and no check of the loading address.
TEST_F(Upgrade, NoReconnectAndNoFinalWrite) {
  Line({Unit("Plant", 20, 160, 701)});
  Start({"-pno", "-fno"});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  EXPECT_TRUE(Screen().HasLine("Backing up Device Settings")) << Text();
  EXPECT_FALSE(Screen().HasLine("Restoring Device Settings")) << Text();
  EXPECT_TRUE(fs::exists(dir_ + "/TQ35210-6100000701-31.cbi")) << "not restored: kept";
  EXPECT_NE(ReportLine("Plant").find("complete  programmed   skipped"), std::string::npos)
      << ReportFile();
  EXPECT_NE(ReportFile().find("backup file kept: TQ35210-6100000701-31.cbi"), std::string::npos)
      << ReportFile();
  const nlohmann::json c = Controller("Plant");
  EXPECT_EQ(c["upgrades"], 1);
  EXPECT_EQ(c["flash"]["sha256"], ImageSha256(kShortBlocks));
  const std::string frames = Frames();
  EXPECT_EQ(frames.find("0104010d0107011f"), std::string::npos) << "final write sent";
  EXPECT_FALSE(RequestSentTo(16, "010301010101")) << "loading address checked";
  EXPECT_NE(frames.find("01ef6b2ed194"), std::string::npos) << "no restart";
}

// A controller that comes back from its loader speaking Modbus RTU is
// switched back to the native bus and found.
TEST_F(Upgrade, AControllerThatComesBackInModbusModeIsSwitchedBack) {
  Line({Unit("Modbus", 20, 160, 801, {{"after_upgrade",
                                        {{"modbus", true},
                                         {"version", {{"release", 13}, {"prototype", 0}, {"build", 170}}}}}})});
  Start({"-bno"});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  ExpectUpgraded("Modbus");
  const nlohmann::json c = Controller("Modbus");
  EXPECT_GE(c["modbus"]["switches"].get<int>(), 1);
  EXPECT_FALSE(Screen().HasLine("FAILED")) << Text();
}

// The real ktflash, the whole image, no menus: -c and -a, with the settings
// backed up and restored.
TEST_F(Upgrade, DirectSelectionWithTheWholeImage) {
  Line({DemoController("Direct", 20, 901), Unit("Other", 21, 160, 902)});
  const nlohmann::json before = Settings(Controller("Direct")["store"]);
  Start({"-c" + port_, "-a20"}, KTFLASH_PATH);
  EXPECT_EQ(End(360000), 0) << Text();
  EXPECT_EQ(Settings(Controller("Direct")["store"]), before);
  EXPECT_TRUE(Screen().HasLine("Restoring Device Settings....")) << Text();
  const auto screen = Screen();
  EXPECT_FALSE(screen.HasLine("Available Ports")) << Text();
  EXPECT_TRUE(screen.HasLine("Programming: 100%")) << Text();
  ExpectUpgraded("Direct", 1850);
  EXPECT_FALSE(fs::exists(dir_ + "/TQ35210-6100000901-31.cbi"));
  EXPECT_EQ(Controller("Other")["upgrades"], 0);
}

// Interruptions. The controller answers slowly so the program can be caught
// in the middle of its backup. After each, the same upgrade run again must
// end with the controller upgraded and its settings as they were.
nlohmann::json SlowController(const std::string& name, int address, int serial) {
  nlohmann::json c = DemoController(name, address, serial);
  c["faults"] = {{"delay_ms", 120}};
  return c;
}

// Ctrl+C while the backup file is being written: the partial file is
// deleted, both messages are shown, and no file is left under the final
// name for a later run to trust.
TEST_F(Upgrade, InterruptedDuringTheBackupLeavesNoFile) {
  Line({SlowController("Slow", 20, 1101)});
  const nlohmann::json before = Settings(Controller("Slow")["store"]);
  Start({});
  Choose("1");
  ASSERT_TRUE(WaitForPartialFile(90000)) << Text();
  Interrupt(SIGINT);
  EXPECT_TRUE(Screen().HasLine("Program terminated during backup file creation.")) << Text();
  EXPECT_TRUE(Screen().HasLine("Partial backup file successfully deleted.")) << Text();
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{});
  EXPECT_EQ(Controller("Slow")["upgrades"], 0);

  Start({});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  EXPECT_FALSE(Screen().HasLine("Using Existing Backup File")) << Text();
  EXPECT_EQ(Settings(Controller("Slow")["store"]), before);
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{});
}

// A kill (or a power cut) cannot be caught: the partial file stays under its
// temporary name, and the next run backs up afresh rather than restore it.
TEST_F(Upgrade, KilledDuringTheBackupBacksUpAfreshNextTime) {
  Line({SlowController("Killed", 20, 1102)});
  const nlohmann::json before = Settings(Controller("Killed")["store"]);
  Start({});
  Choose("1");
  ASSERT_TRUE(WaitForPartialFile(90000)) << Text();
  Interrupt(SIGKILL);
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{"TQ35210-61000001102-31.cbi.part"});

  Start({});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  EXPECT_FALSE(Screen().HasLine("Using Existing Backup File")) << Text();
  EXPECT_EQ(Settings(Controller("Killed")["store"]), before);
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{});
}

// Ctrl+C while programming: the backup is whole and kept, and the message
// says there was nothing to clean up. The controller is left in its loader;
// the next run finds it there, programs it, and restores its settings from
// the kept file.
TEST_F(Upgrade, InterruptedWhileProgrammingIsFinishedByTheNextRun) {
  Line({DemoController("Halfway", 20, 1103)});
  const nlohmann::json before = Settings(Controller("Halfway")["store"]);
  Start({});
  Choose("1");
  ASSERT_TRUE(run().wait_for_output("Programming:", 120000)) << Text();
  ::usleep(300000);
  Interrupt(SIGINT);
  EXPECT_TRUE(Screen().HasLine("No partial backup files to clean up.")) << Text();
  EXPECT_FALSE(Screen().HasLine("Deleting file")) << Text();
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{"TQ35210-61000001103-31.cbi"});

  Start({});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  ExpectUpgraded("Halfway", kShortBlocks, false);
  EXPECT_EQ(Settings(Controller("Halfway")["store"]), before);
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{});
}

// The controller refuses the settings written back: the program says so,
// keeps the backup file and names it, the report shows the failed restore,
// and the exit status says not every controller ended as asked.
TEST_F(Upgrade, ARefusedRestoreKeepsTheBackupAndTheReportSaysSo) {
  nlohmann::json c = DemoController("Refuser", 20, 1201);
  c["faults"] = {{"refuse_writes", true}};
  Line({c});
  Start({});
  Choose("1");
  EXPECT_EQ(End(), 4) << Text();
  const auto screen = Screen();
  EXPECT_TRUE(screen.HasLine("Restoring Class 3 Instance 1 Refused")) << Text();
  // The dots before it come with the waiting, so a loaded machine may print
  // one or none: "Failed" ends the restore's line all the same.
  EXPECT_TRUE(screen.HasLine("Failed")) << Text();
  EXPECT_TRUE(std::regex_search(ReportLine("Refuser"), std::regex("complete +FAILED +FAILED")))
      << ReportFile();
  EXPECT_TRUE(screen.HasLine("The backup file TQ35210-61000001201-31.cbi is kept")) << Text();
  EXPECT_TRUE(screen.HasLine("backup file kept: TQ35210-61000001201-31.cbi")) << Text();
  EXPECT_FALSE(screen.HasLine("Every controller ended as asked.")) << Text();
  EXPECT_EQ(BackupFiles(), std::vector<std::string>{"TQ35210-61000001201-31.cbi"});
}

// A model number made to climb out of the working directory: the backup
// file is made inside it all the same (-p no keeps it there to be seen),
// under a name with the path characters replaced.
TEST_F(Upgrade, AHostileModelNumberKeepsTheBackupInTheDirectory) {
  nlohmann::json c = DemoController("Hostile", 20, 1202);
  c["identity"]["model_number"] = "../../x/\\..\x1b[2J";
  Line({c});
  Start({"-pno"});
  Choose("1");
  EXPECT_EQ(End(), 0) << Text();
  EXPECT_TRUE(Screen().HasLine("Backing up Device Settings")) << Text();
  const std::vector<std::string> files = BackupFiles();
  ASSERT_EQ(files.size(), 1u) << Text();
  EXPECT_NE(files[0].find("1202-31.cbi"), std::string::npos) << files[0];
  EXPECT_EQ(files[0].find(".."), std::string::npos) << files[0];
  EXPECT_EQ(files[0].find('\x1b'), std::string::npos) << files[0];
  EXPECT_GT(fs::file_size(fs::path(dir_) / files[0]), 0u);
  // Nothing was made above the case's directory.
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "x"));
}

// Files planted at controllers' backup names before "All": no such file is
// taken for a backup. The technician's default answer leaves its controller
// untouched, with its settings, and the dialogue goes on with the next; a
// yes programs it, and the report does not call that a success. The file is
// left as it was in both cases.
TEST_F(Upgrade, AFileAtTheBackupsNameThatIsNoBackupProgramsNothingWithoutTheTechniciansWord) {
  Line({DemoController("Keep", 20, 2201), DemoController("Anyway", 21, 2202),
        DemoController("Clean", 22, 2203)});
  const nlohmann::json keep = Settings(Controller("Keep")["store"]);
  const nlohmann::json clean = Settings(Controller("Clean")["store"]);
  for (const char* name : {"TQ35210-61000002201-31.cbi", "TQ35210-61000002202-31.cbi"}) {
    std::ofstream(dir_ + "/" + name);  // empty
  }
  Start({});
  Choose("All");
  const std::string question = "Program it anyway? Its settings will be lost. [y/N]: ";
  ASSERT_TRUE(WaitForNth(question, 1, 120000)) << Text();
  ASSERT_TRUE(run().write_input("\n"));  // the default
  ASSERT_TRUE(WaitForNth(question, 2, 120000)) << Text();
  ASSERT_TRUE(run().write_input("y\n"));
  EXPECT_EQ(End(360000), 4) << Text();

  const auto screen = Screen();
  // (The line is wider than the terminal: its two parts.)
  EXPECT_TRUE(screen.HasLine("TQ35210-61000002201-31.cbi is already in this directory, but it is"))
      << Text();
  EXPECT_TRUE(screen.HasLine("a whole backup of this controller: it is empty. It is left as it is."))
      << Text();
  EXPECT_TRUE(screen.HasLine("The controller is not programmed: it keeps its settings.")) << Text();
  EXPECT_FALSE(screen.HasLine("Using Existing Backup File")) << Text();
  EXPECT_TRUE(screen.HasLine("Not every controller ended as asked")) << Text();
  EXPECT_FALSE(screen.HasLine("Every controller ended as asked.")) << Text();

  // Untouched, with its settings.
  const nlohmann::json kept = Controller("Keep");
  EXPECT_EQ(kept["upgrades"], 0);
  EXPECT_TRUE(kept["flash"].is_null());
  EXPECT_EQ(Settings(kept["store"]), keep);
  EXPECT_TRUE(std::regex_search(ReportLine("Keep"), std::regex("FAILED +skipped +-"))) << ReportFile();
  EXPECT_NE(ReportFile().find("not programmed: its settings are not saved"), std::string::npos)
      << ReportFile();
  EXPECT_NE(ReportFile().find("backup: TQ35210-61000002201-31.cbi is already in this directory"),
            std::string::npos)
      << ReportFile();
  // Programmed on the technician's word: its settings could not come back,
  // and the report says so.
  ExpectUpgraded("Anyway", kShortBlocks, false);
  EXPECT_TRUE(std::regex_search(ReportLine("Anyway"), std::regex("FAILED +programmed +FAILED")))
      << ReportFile();
  // The others are not held up.
  ExpectUpgraded("Clean", kShortBlocks, false);
  EXPECT_EQ(Settings(Controller("Clean")["store"]), clean);
  EXPECT_NE(ReportLine("Clean").find("complete  programmed   complete"), std::string::npos)
      << ReportFile();
  // The planted files as they were; nothing else left.
  EXPECT_EQ(BackupFiles(),
            (std::vector<std::string>{"TQ35210-61000002201-31.cbi", "TQ35210-61000002202-31.cbi"}));
  EXPECT_EQ(fs::file_size(dir_ + "/TQ35210-61000002201-31.cbi"), 0u);
  EXPECT_EQ(fs::file_size(dir_ + "/TQ35210-61000002202-31.cbi"), 0u);
}

// A direct selection run by a script (no terminal to ask) with a link at the
// backup's name: the link is not followed, and the controller is not
// programmed. The exit status says it did not end as asked.
TEST_F(Upgrade, WithoutATerminalAControllerWhoseSettingsAreNotSavedIsNotProgrammed) {
  Line({DemoController("Linked", 20, 2204)});
  const nlohmann::json before = Settings(Controller("Linked")["store"]);
  const std::string outside = ports_ + "/outside.cbi";  // outside the working directory
  std::ofstream(outside, std::ios::binary) << "settings of some other place";
  fs::create_symlink(outside, dir_ + "/TQ35210-61000002204-31.cbi");
  Start({"-c" + port_, "-a20"}, KTFLASH_SHORT_PATH, false);
  EXPECT_EQ(End(), 4) << run().output();
  const std::string out = run().output();
  EXPECT_NE(out.find("it is a symbolic link, which is never followed"), std::string::npos) << out;
  EXPECT_NE(out.find("there is no terminal to ask whether to program it anyway: it is not "
                     "programmed (-bno programs without a backup)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Programming:"), std::string::npos) << out;
  const nlohmann::json c = Controller("Linked");
  EXPECT_EQ(c["upgrades"], 0);
  EXPECT_TRUE(c["flash"].is_null());
  EXPECT_EQ(Settings(c["store"]), before);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/TQ35210-61000002204-31.cbi"));
  std::ifstream f(outside, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "settings of some other place");
  EXPECT_TRUE(std::regex_search(ReportLine("Linked"), std::regex("FAILED +skipped"))) << ReportFile();
}

}  // namespace
