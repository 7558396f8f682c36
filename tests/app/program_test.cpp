// ktflash run as a technician runs it: a real process, its console on pipes,
// simulated serial lines in the port menu.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/catalogue.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "sim/sha256.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;

// The SHA-256 of the compiled-in image as one run of flash: what a
// simulated controller's flash must hold after an upgrade.
std::string ImageSha256(std::uint16_t blocks) {
  const std::int32_t id = 28;
  sim::Sha256 h;
  for (std::uint16_t n = 0; n < blocks; ++n) {
    const fw::ImageBlock* b = fw::ImageBlockAt(id, n);
    h.update(b->bytes());
  }
  return sim::to_hex(h.finish());
}

struct Ktflash {
  plat::Process p;
  // Upgrades against the simulator run without the fixed pauses a real
  // controller needs.
  bool fast = false;
  const char* program = KTFLASH_PATH;
  bool start(const std::vector<std::string>& args, const std::string& cwd,
             const std::string& ports = {}) {
    plat::ProcessOptions o;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env.emplace_back("KTFLASH_PORTS", ports);
    o.env.emplace_back("KTFLASH_STATE_DIR", cwd + "/state");
    o.env.emplace_back("LANG", "C");
    o.env.emplace_back("LC_ALL", "");
    o.env.emplace_back("LC_CTYPE", "");
    if (fast) o.env.emplace_back("KTFLASH_SIM_TIMING", "fast");
    return p.start(o);
  }
};

std::string scratch(const std::string& name) {
  const fs::path d = fs::current_path() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// The numbered menu lines "[ n] text" in the order printed.
std::vector<std::pair<int, std::string>> menu_lines(const std::string& out) {
  std::vector<std::pair<int, std::string>> lines;
  std::size_t pos = 0;
  while ((pos = out.find('[', pos)) != std::string::npos) {
    const std::size_t close = out.find("] ", pos);
    const std::size_t end = out.find("\r\n", pos);
    if (close == std::string::npos || end == std::string::npos || close > end) {
      ++pos;
      continue;
    }
    const std::string number = out.substr(pos + 1, close - pos - 1);
    const std::size_t digits = number.find_first_not_of(' ');
    if (digits != std::string::npos &&
        number.find_first_not_of("0123456789", digits) == std::string::npos) {
      lines.emplace_back(std::stoi(number.substr(digits)), out.substr(close + 2, end - close - 2));
    }
    pos = end;
  }
  return lines;
}

TEST(Program, BannerThenImagesThenThePortMenu) {
  plat::PtyEndpoint a, b;
  const std::string dir = scratch("writable");
  // Port paths short enough for the port table's 20 characters.
  const std::string ports = "/tmp/m" + std::to_string(::getpid() % 100000);
  fs::create_directories(ports);
  ASSERT_TRUE(a.create(ports + "/ttyKTa"));
  ASSERT_TRUE(b.create(ports + "/ttyKTb"));
  Ktflash run;
  ASSERT_TRUE(run.start({"-vYES"}, dir, a.path() + ":" + b.path()));
  ASSERT_TRUE(run.p.wait_for_output("Select a port: ", 10000)) << run.p.output();
  const std::string out = run.p.output();

  EXPECT_EQ(out.rfind("KT-LINE(R) Flash Loader PC Application 0.24.27\r\n", 0), 0u) << out;
  const auto images = out.find("Upgrades:  KT-LINE TQ to revision 13.00.170\r\n");
  const auto menu = out.find("Available Ports: \r\n");
  ASSERT_NE(images, std::string::npos);
  ASSERT_NE(menu, std::string::npos);
  EXPECT_LT(images, menu);

  // Ports numbered from 1 (this machine's own ports first), ours last, then
  // Rescan and Scan All.
  const auto lines = menu_lines(out.substr(menu));
  ASSERT_GE(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].first, static_cast<int>(i) + 1);
  const std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 4].second, "ttyKTa");
  EXPECT_EQ(lines[n - 3].second, "ttyKTb");
  EXPECT_EQ(lines[n - 2].second, "Rescan");
  EXPECT_EQ(lines[n - 1].second, "Scan All");

  // Rescan lists the ports again; the end of input then ends the dialogue.
  ASSERT_TRUE(run.p.write_input(std::to_string(n - 1) + "\n"));
  run.p.close_input();
  const auto exit = run.p.wait(20000);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  const std::string after = run.p.output().substr(menu + 1);
  EXPECT_NE(after.find("Available Ports: \r\n"), std::string::npos) << "no second menu";
  EXPECT_FALSE(fs::exists(dir + "/flashtest.txt"));
  a.close();
  b.close();
  fs::remove_all(ports);
}

TEST(Program, NoBannerWithoutTheSwitch) {
  const std::string dir = scratch("nobanner");
  Ktflash run;
  ASSERT_TRUE(run.start({"-vNO"}, dir));
  ASSERT_TRUE(run.p.wait_for_output("Available Ports: ", 10000)) << run.p.output();
  EXPECT_EQ(run.p.output().find("KT-LINE(R) Flash Loader PC Application"), std::string::npos);
  EXPECT_EQ(run.p.output().rfind("Upgrades:", 0), 0u);
  run.p.close_input();
  ASSERT_TRUE(run.p.wait(20000).has_value());
}

TEST(Program, AReadOnlyDirectoryEndsAfterOneKeyWithStatusOne) {
  // A directory where even root cannot create a file.
  const std::string dir = geteuid() == 0 ? "/proc" : scratch("readonly");
  if (geteuid() != 0) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  Ktflash run;
  ASSERT_TRUE(run.start({"-vYES"}, dir));
  ASSERT_TRUE(run.p.wait_for_output("Press any key to exit the program.", 10000));
  EXPECT_FALSE(run.p.wait(300).has_value()) << "must wait for a key";
  ASSERT_TRUE(run.p.write_input("x"));
  const auto exit = run.p.wait(10000);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(run.p.output(),
            "\n Please copy the flashloader application to a writable directory, and rerun.\n"
            " Press any key to exit the program.");
}

TEST(Program, LongOptionsAnswerAndEnd) {
  const std::string dir = scratch("long");
  struct Case {
    std::string word;
    int code;
    std::string says;
  } cases[] = {
      {"--version", 0, "ktflash 0.24.27"},
      {"--help", 0, "KTFLASH_PORTS"},
      {"--no-such-option", 2, "--no-such-option"},
  };
  for (const auto& c : cases) {
    Ktflash run;
    ASSERT_TRUE(run.start({c.word}, dir));
    const auto exit = run.p.wait(10000);
    ASSERT_TRUE(exit.has_value()) << c.word;
    EXPECT_EQ(exit->code, c.code) << c.word;
    EXPECT_NE(run.p.output().find(c.says), std::string::npos) << c.word << ": " << run.p.output();
    EXPECT_EQ(run.p.output().find("Available Ports"), std::string::npos) << c.word;
  }
}

// Start-up's writability test makes a file of its own: a "flashtest.txt"
// already in the directory, and the file a link of that name points to,
// are left as they were.
TEST(Program, TheWritabilityTestLeavesExistingFilesAlone) {
  const std::string dir = scratch("flashtest");
  const auto write = [](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  const auto read = [](const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
      std::fclose(f);
    }
    return text;
  };
  write(dir + "/notes.txt", "site notes");
  for (const bool link : {false, true}) {
    fs::remove(dir + "/flashtest.txt");
    if (link) {
      fs::create_symlink("notes.txt", dir + "/flashtest.txt");
    } else {
      write(dir + "/flashtest.txt", "a technician's file");
    }
    Ktflash run;
    ASSERT_TRUE(run.start({}, dir));
    ASSERT_TRUE(run.p.wait_for_output("Available Ports", 10000)) << run.p.output();
    run.p.close_input();
    ASSERT_TRUE(run.p.wait(20000).has_value());
    EXPECT_EQ(read(dir + "/notes.txt"), "site notes");
    if (!link) {
      EXPECT_EQ(read(dir + "/flashtest.txt"), "a technician's file");
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/flashtest.txt")));
    // Its own test file is gone again.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "notes.txt" || name == "flashtest.txt" || name == "state") << name;
    }
  }
}

// A port name the program cannot hold is refused where it enters; a port
// that cannot be opened ends the direct selection with its own status, not
// with "not found".
TEST(Program, PortsThatCannotBeUsedAreRefusedWithTheirReason) {
  const std::string dir = scratch("ports");
  {
    Ktflash run;
    ASSERT_TRUE(run.start({"-c/dev/serial/by-id/usb-FTDI_FT232R-if00", "-a17"}, dir));
    const auto exit = run.p.wait(10000);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 2);
    EXPECT_NE(run.p.output().find("longer than 20 characters"), std::string::npos) << run.p.output();
    EXPECT_EQ(run.p.output().find("Available Ports"), std::string::npos);
  }
  {
    Ktflash run;
    ASSERT_TRUE(run.start({"-c/tmp/no-such-tty", "-a17"}, dir));
    const auto exit = run.p.wait(20000);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 3);
    const std::string out = run.p.output();
    EXPECT_NE(out.find("/tmp/no-such-tty could not be opened"), std::string::npos) << out;
    EXPECT_EQ(out.find("No supported controller"), std::string::npos) << out;
  }
}

// Ports that cannot be offered are named above the menu with the reason:
// one held by another program, one whose name is too long.
TEST(Program, PortsMissingFromTheMenuAreNamedWithTheReason) {
  const std::string dir = scratch("menu");
  const std::string ports = "/tmp/b" + std::to_string(::getpid() % 100000);
  fs::create_directories(ports);
  plat::PtyEndpoint held, free_, far;
  ASSERT_TRUE(held.create(ports + "/ttyH"));
  ASSERT_TRUE(free_.create(ports + "/ttyF"));
  ASSERT_TRUE(far.create(ports + "/a-name-far-too-long-for-the-table"));
  plat::Serial other;  // another program holding the port
  ASSERT_EQ(other.open(held.path(), 38400), plat::SerialError::None);

  Ktflash run;
  ASSERT_TRUE(run.start({}, dir, held.path() + ":" + free_.path() + ":" + far.path()));
  ASSERT_TRUE(run.p.wait_for_output("Select a port: ", 10000)) << run.p.output();
  const std::string out = run.p.output();
  const auto menu = out.find("Available Ports: ");
  EXPECT_LT(out.find("ttyH is in use by another program.\r\n"), menu) << out;
  EXPECT_LT(out.find("a-name-far-too-long-for-the-table is not listed"), menu) << out;
  const auto lines = menu_lines(out.substr(menu));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].second, "ttyF");
  run.p.close_input();
  ASSERT_TRUE(run.p.wait(20000).has_value());
  fs::remove_all(ports);
}

// A simulated line for the scan tests: a controller that needs the upgrade
// at 5, one that is up to date at 6, and one of a type without an image at 7.
const char* kLine = R"({
  "controllers": [
    {"name": "old", "address": 5,
     "identity": {"hardware_id": 28, "release": 13, "prototype": 0, "build": 160,
                  "serial_number": 4102117, "model_number": "TQ35210-6100000",
                  "device_name": "Lobby AHU"}},
    {"name": "new", "address": 6,
     "identity": {"hardware_id": 28, "release": 13, "prototype": 0, "build": 170,
                  "serial_number": 77, "model_number": "TQ35210-6100001",
                  "device_name": "Roof"}},
    {"name": "other", "address": 7,
     "identity": {"hardware_id": 5, "serial_number": 78, "model_number": "ZZ1",
                  "device_name": "Boiler"}}
  ]})";

class WithALine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port names must fit the port table (20 characters).
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    port_ = "/tmp/ktp" + std::to_string(::getpid()) + name.substr(0, 3);
    sim_ = std::make_unique<sim::Simulator>(nlohmann::json::parse(kLine));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(sim_->start({port_})) << sim_->error();
    dir_ = scratch(name);
  }
  void TearDown() override { sim_->stop(); }

  std::unique_ptr<sim::Simulator> sim_;
  std::string port_;
  std::string dir_;
};

TEST_F(WithALine, TheDeviceTableOffersSupportedControllersWithTheirVersions) {
  Ktflash run;
  ASSERT_TRUE(run.start({"--capture=line.pcap"}, dir_, port_));
  ASSERT_TRUE(run.p.wait_for_output("Select a port: ", 10000)) << run.p.output();
  const auto lines = menu_lines(run.p.output());
  ASSERT_GE(lines.size(), 3u);
  const int ours = lines[lines.size() - 3].first;
  ASSERT_EQ(lines[lines.size() - 3].second, fs::path(port_).filename().string());
  ASSERT_TRUE(run.p.write_input(std::to_string(ours) + "\n"));

  ASSERT_TRUE(run.p.wait_for_output("Select: ", 60000)) << run.p.output();
  const std::string out = run.p.output();
  EXPECT_NE(out.find("Discovering Devices @ " + port_ + " .."), std::string::npos);
  EXPECT_NE(out.find("     ZONE              Name      Model Number          SN    Version Port\r\n"
                     "     --------------------------------------------------------------------\r\n"),
            std::string::npos)
      << out;
  const std::string short_name = fs::path(port_).filename().string();
  EXPECT_NE(out.find("[ 1]    2         Lobby AHU   TQ35210-6100000     4102117  13.00.160^ " +
                     short_name + "\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[ 2]    3              Roof   TQ35210-6100001          77  13.00.170  " +
                     short_name + "\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Boiler"), std::string::npos);  // no image for its type
  EXPECT_NE(out.find("[ 3] All\r\n[ 4] Upgrade Only\r\n[ 5] Rescan\r\n[ 6] Scan Next Port\r\n"),
            std::string::npos);
  EXPECT_NE(out.find(std::string(62, ' ') + "(^) Upgrade.\r\n"), std::string::npos) << out;

  ASSERT_TRUE(run.p.write_input("9\n"));
  const auto exit = run.p.wait(20000);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(run.p.output().find("Invalid Choice\r\n"), std::string::npos);

  // Every controller found was remembered, the unsupported one included.
  EXPECT_TRUE(fs::exists(dir_ + "/state/device-records.sqlite"));
  // The capture holds the scan's frames.
  ASSERT_TRUE(fs::exists(dir_ + "/line.pcap"));
  EXPECT_GT(fs::file_size(dir_ + "/line.pcap"), 24u + 100u * 16u);
}

// On a pipe (a log, a script) the progress comes as a line at each ten per
// cent. The short image: the whole one is upgraded in the terminal tests.
TEST_F(WithALine, DirectSelectionGoesStraightToTheChosenController) {
  Ktflash run;
  run.fast = true;
  run.program = KTFLASH_SHORT_PATH;
  ASSERT_TRUE(run.start({"-c" + port_, "-a5", "-bno"}, dir_));
  const auto exit = run.p.wait(240000);
  ASSERT_TRUE(exit.has_value()) << run.p.output();
  EXPECT_EQ(exit->code, 0) << run.p.output();
  const std::string out = run.p.output();
  EXPECT_EQ(out.find("Available Ports"), std::string::npos);
  EXPECT_EQ(out.find("     ZONE"), std::string::npos);
  EXPECT_NE(out.find("ZONE: 2\r\n"), std::string::npos) << out;
  // One line per ten per cent reached (a fast upgrade may pass some between
  // two looks), from 0 to 100, and no other.
  std::vector<int> shown;
  for (std::size_t at = out.find("Programming: "); at != std::string::npos;
       at = out.find("Programming: ", at + 1)) {
    const std::size_t end = out.find("%\r\n", at);
    ASSERT_NE(end, std::string::npos) << out;
    shown.push_back(std::stoi(out.substr(at + 13, end - at - 13)));
  }
  ASSERT_GE(shown.size(), 2u) << out;
  EXPECT_EQ(shown.front(), 0);
  EXPECT_EQ(shown.back(), 100);
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i] / 10, shown[i - 1] / 10) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  const nlohmann::json summary = sim_->summary();
  for (const auto& c : summary["controllers"]) {
    if (c["name"] == "old") {
      EXPECT_EQ(c["upgrades"], 1);
      EXPECT_EQ(c["flash"]["sha256"], ImageSha256(60));
    } else {
      EXPECT_TRUE(c["flash"].is_null()) << c["name"];
    }
  }
}

TEST_F(WithALine, DirectSelectionOfAnAddressWithoutASupportedControllerEnds) {
  Ktflash run;
  ASSERT_TRUE(run.start({"-c" + port_, "-a7"}, dir_));
  const auto exit = run.p.wait(60000);
  ASSERT_TRUE(exit.has_value()) << run.p.output();
  EXPECT_EQ(exit->code, 0);
  const std::string out = run.p.output();
  EXPECT_NE(out.find("No supported controller answers at bus address 7 on " + port_),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Programming"), std::string::npos);
}

// Controller texts holding escape sequences, carriage returns, backspaces,
// DEL and C1 controls reach the terminal harmless, and the table stays
// straight.
TEST(Program, HostileControllerTextsCannotDriveTheTerminal) {
  const char* line = R"({
    "controllers": [
      {"name": "evil", "address": 5,
       "identity": {"hardware_id": 28, "release": 13, "prototype": 0, "build": 160,
                    "serial_number": 4102117,
                    "model_number": "\u001b[2J\u001b[H\u009b31m",
                    "device_name": "\u001b]0;owned\u0007\r\b\u007f"}},
      {"name": "plain", "address": 6,
       "identity": {"hardware_id": 28, "release": 13, "prototype": 0, "build": 160,
                    "serial_number": 4102118, "model_number": "TQ35210-6100000",
                    "device_name": "Roof"}}
    ]})";
  const std::string port = "/tmp/h" + std::to_string(::getpid() % 100000);
  sim::Simulator simulator(nlohmann::json::parse(line));
  ASSERT_TRUE(simulator.ok()) << simulator.error();
  ASSERT_TRUE(simulator.start({port})) << simulator.error();
  const std::string dir = scratch("hostile");
  Ktflash menu;
  ASSERT_TRUE(menu.start({}, dir, port));
  ASSERT_TRUE(menu.p.wait_for_output("Select a port: ", 10000)) << menu.p.output();
  const auto lines = menu_lines(menu.p.output());
  ASSERT_GE(lines.size(), 3u);
  ASSERT_TRUE(menu.p.write_input(std::to_string(lines[lines.size() - 3].first) + "\n"));
  ASSERT_TRUE(menu.p.wait_for_output("Select: ", 60000)) << menu.p.output();
  menu.p.close_input();
  ASSERT_TRUE(menu.p.wait(20000).has_value());
  simulator.stop();

  const std::string out = menu.p.output();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const bool line_end = (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') ||
                          (c == '\n' && i > 0 && out[i - 1] == '\r');
    if (line_end || c == '\n') continue;
    EXPECT_FALSE(c < 0x20 || c == 0x7F || c >= 0x80) << "octet " << int{c} << " at " << i;
  }
  // Both rows put the serial number in the same column.
  const auto evil = out.find("4102117");
  const auto plain = out.find("4102118");
  ASSERT_NE(evil, std::string::npos);
  ASSERT_NE(plain, std::string::npos);
  EXPECT_EQ(evil - out.rfind("\n", evil), plain - out.rfind("\n", plain)) << out;
}

}  // namespace
