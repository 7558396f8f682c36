// ktflash run as a technician runs it: a real process, its console on pipes,
// simulated serial lines in the port menu.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/pty.h"

namespace {

namespace fs = std::filesystem;

struct Ktflash {
  plat::Process p;
  bool start(const std::vector<std::string>& args, const std::string& cwd,
             const std::string& ports = {}) {
    plat::ProcessOptions o;
    o.argv.push_back(KTFLASH_PATH);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env.emplace_back("KTFLASH_PORTS", ports);
    o.env.emplace_back("KTFLASH_STATE_DIR", fs::absolute("state").string());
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
  const std::regex line(R"(\[\s*(\d+)\] ([^\r\n]*)\r\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    lines.emplace_back(std::stoi((*it)[1]), (*it)[2]);
  }
  return lines;
}

TEST(Program, BannerThenImagesThenThePortMenu) {
  plat::PtyEndpoint a, b;
  const std::string dir = scratch("writable");
  ASSERT_TRUE(a.create(dir + "/ttyKTa"));
  ASSERT_TRUE(b.create(dir + "/ttyKTb"));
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

}  // namespace
