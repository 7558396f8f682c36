#include "options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using opt::Switch;
using ::testing::HasSubstr;

// Parses a command line given as words (the program's path first).
opt::ParseResult ParseWords(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return opt::Parse(static_cast<int>(words.size()), argv.data());
}

struct ShortCase {
  const char* what;
  std::vector<std::string> words;
  std::string port;
  std::uint8_t address;
  Switch reconnect, finalWrite, backup, banner;
  bool portAndAddressGiven;
};

constexpr Switch N = Switch::NotGiven;
constexpr Switch Y = Switch::Yes;
constexpr Switch O = Switch::No;

const std::string kLongest(opt::kPortNameMax, 'x');
const std::string kTooLong(opt::kPortNameMax + 1, 'x');

const ShortCase kShortCases[] = {
    {"no arguments", {"ktflash"}, "", 0, N, N, N, N, false},
    {"port alone asks for address 0", {"ktflash", "-cCOM3"}, "COM3", 0, N, N, N, N, true},
    {"port and address", {"ktflash", "-a17", "-cttyUSB0"}, "ttyUSB0", 17, N, N, N, N, true},
    {"address 255 turns the selection off", {"ktflash", "-cCOM3", "-a255"}, "COM3", 255, N, N, N, N, false},
    {"address alone selects nothing", {"ktflash", "-a17"}, "", 17, N, N, N, N, false},
    {"300 kept in 8 bits", {"ktflash", "-a300"}, "", 44, N, N, N, N, false},
    {"256 kept in 8 bits", {"ktflash", "-a256"}, "", 0, N, N, N, N, false},
    {"-1 kept in 8 bits", {"ktflash", "-cCOM3", "-a-1"}, "COM3", 255, N, N, N, N, false},
    {"non-numeric address", {"ktflash", "-cCOM3", "-axyz"}, "COM3", 0, N, N, N, N, true},
    {"bare -a: later -a not looked at", {"ktflash", "-a", "-a17"}, "", 0, N, N, N, N, false},
    {"bare -b: later -bno not looked at", {"ktflash", "-b", "-bno"}, "", 0, N, N, N, N, false},
    {"bare -c: later -c not looked at", {"ktflash", "-c", "-cCOM3"}, "", 0, N, N, N, N, false},
    {"first word decides", {"ktflash", "-cttyUSB0", "-cttyUSB1", "-bno", "-byes"}, "ttyUSB0", 0, N, N, O, N, true},
    {"no in any case", {"ktflash", "-bno", "-pNo", "-fNO"}, "", 0, O, O, O, N, false},
    {"mixed case yes and no", {"ktflash", "-bnO", "-fyEs", "-pYES"}, "", 0, Y, Y, O, N, false},
    {"neither yes nor no", {"ktflash", "-bn", "-fY", "-p1", "-vTRUE"}, "", 0, N, N, N, N, false},
    {"-bOFF leaves the backup on", {"ktflash", "-bOFF"}, "", 0, N, N, N, N, false},
    {"banner yes", {"ktflash", "-vyes"}, "", 0, N, N, N, Y, false},
    {"banner no", {"ktflash", "-vno"}, "", 0, N, N, N, O, false},
    {"prefix is case-sensitive", {"ktflash", "-CCOM3", "-A17", "-BNO", "-VYES"}, "", 0, N, N, N, N, false},
    {"program path is searched too", {"-a17/ktflash", "-cCOM3"}, "COM3", 17, N, N, N, N, true},
    {"unknown short words ignored", {"ktflash", "-x", "-", "hello", "-zno"}, "", 0, N, N, N, N, false},
    {"long option words never match a prefix", {"ktflash", "--trace", "-cCOM3"}, "COM3", 0, N, N, N, N, true},
    {"20-character port name kept", {"ktflash", "-c" + kLongest, "-a5"}, kLongest, 5, N, N, N, N, true},
    {"long yes/no word is neither", {"ktflash", "-bno" + std::string(40, ' '), "-v" + std::string(40, 'Y')},
     "", 0, N, N, N, N, false},
};

TEST(Options, ShortOptionTable) {
  for (const auto& c : kShortCases) {
    SCOPED_TRACE(c.what);
    const auto r = ParseWords(c.words);
    EXPECT_FALSE(r.exitNow);
    EXPECT_EQ(r.settings.portName, c.port);
    EXPECT_EQ(r.settings.address, c.address);
    EXPECT_EQ(r.settings.reconnect, c.reconnect);
    EXPECT_EQ(r.settings.finalWrite, c.finalWrite);
    EXPECT_EQ(r.settings.backup, c.backup);
    EXPECT_EQ(r.settings.banner, c.banner);
    EXPECT_EQ(opt::PortAndAddressGiven(r.settings), c.portAndAddressGiven);
    const auto port = opt::PortName(r.settings);
    EXPECT_EQ(port.has_value(), c.portAndAddressGiven);
    if (port) {
      EXPECT_EQ(*port, c.port);
    }
  }
}

// One limit everywhere: a port name the port table cannot hold is refused
// where it enters, with the reason, instead of failing in the middle of a
// scan.
TEST(Options, OverlongPortNameIsRefused) {
  const auto r = ParseWords({"ktflash", "-c" + kTooLong, "-a5"});
  EXPECT_TRUE(r.exitNow);
  EXPECT_EQ(r.exitStatus, opt::kUsageExitStatus);
  EXPECT_THAT(r.err, HasSubstr(kTooLong));
  EXPECT_THAT(r.err, HasSubstr("longer than 20 characters"));
  EXPECT_TRUE(r.out.empty());
  // A name with a line end in it still gets a one-line message.
  const auto cut = ParseWords({"ktflash", "-c" + kTooLong + "\n"});
  EXPECT_THAT(cut.err, HasSubstr(kTooLong + "\\x0A'"));
  EXPECT_EQ(cut.err.find('\n'), cut.err.size() - 1);
  // A usable name gives no message.
  EXPECT_TRUE(ParseWords({"ktflash", "-c" + kLongest}).err.empty());
}

TEST(Options, AddressConversion) {
  struct Case {
    const char* value;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"17", 17},    {"0", 0},       {"255", 255},   {"300", 44},    {"256", 0},
      {"-1", 255},   {"-256", 0},    {"+5", 5},      {"  \t17", 17}, {"17x", 17},
      {"1 7", 1},    {"x17", 0},     {"", 0},        {"-", 0},       {"- 5", 0},
      {"+-5", 0},    {"0017", 17},   {"4294967340", 255},  // beyond 32 bits: sticks at the int limit
      {"-99999999999999999999999", 0}, {"2147483647", 255}, {"-2147483648", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(opt::ConvertAddress(c.value), c.expected);
  }
}

TEST(Options, MoreThan255WordsAreAllSearched) {
  std::vector<std::string> words{"ktflash"};
  for (int i = 0; i < 300; ++i) words.push_back("word" + std::to_string(i));
  words.push_back("-a42");
  words.push_back("-cttyS0");
  const auto r = ParseWords(words);
  EXPECT_EQ(r.settings.address, 42);
  EXPECT_EQ(r.settings.portName, "ttyS0");
}

TEST(Options, EmptyOrMissingCommandLine) {
  const auto r = opt::Parse(0, nullptr);
  EXPECT_FALSE(r.exitNow);
  EXPECT_TRUE(r.settings.portName.empty());
  EXPECT_EQ(r.settings.address, 0);
  const char* withNull[] = {"ktflash", nullptr, "-a9"};
  EXPECT_EQ(opt::Parse(3, withNull).settings.address, 9);
}

TEST(Options, LongOptionsThatRunOn) {
  const auto r = ParseWords({"ktflash", "--trace", "--capture=line.pcap", "-cttyUSB0", "--capture=other.pcap"});
  EXPECT_FALSE(r.exitNow);
  EXPECT_TRUE(r.settings.trace);
  EXPECT_EQ(r.settings.capturePath, "line.pcap");
  EXPECT_EQ(r.settings.portName, "ttyUSB0");
  EXPECT_TRUE(r.err.empty());

  const auto none = ParseWords({"ktflash"});
  EXPECT_FALSE(none.settings.trace);
  EXPECT_TRUE(none.settings.capturePath.empty());

  // A capture path may contain '=' and may itself look like an option.
  EXPECT_EQ(ParseWords({"ktflash", "--capture=a=b/-cX.pcap"}).settings.capturePath, "a=b/-cX.pcap");
}

TEST(Options, Rs485TakesItsDelaysInMilliseconds) {
  struct Case {
    std::vector<std::string> words;
    opt::Rs485Option want;
  };
  const Case cases[] = {
      {{"ktflash"}, {false, 0, 0}},
      {{"ktflash", "--rs485"}, {true, 0, 0}},
      {{"ktflash", "--rs485=0,0"}, {true, 0, 0}},
      {{"ktflash", "--rs485=2,1"}, {true, 2, 1}},
      {{"ktflash", "--rs485=100,100"}, {true, 100, 100}},
      {{"ktflash", "--rs485=007,010"}, {true, 7, 10}},
      // The first decides, as for --capture.
      {{"ktflash", "--rs485=3,0", "--rs485"}, {true, 3, 0}},
      {{"ktflash", "--rs485", "--rs485=3,0"}, {true, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const auto r = ParseWords(c.words);
    EXPECT_FALSE(r.exitNow) << r.err;
    EXPECT_EQ(r.settings.rs485.on, c.want.on);
    EXPECT_EQ(r.settings.rs485.beforeMs, c.want.beforeMs);
    EXPECT_EQ(r.settings.rs485.afterMs, c.want.afterMs);
  }
}

TEST(Options, HelpAndVersionExitAtOnce) {
  const auto help = ParseWords({"ktflash", "-cCOM3", "--help"});
  EXPECT_TRUE(help.exitNow);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.err.empty());
  for (const char* part : {"-cPORT", "-aADDRESS", "-pno", "-fno", "-bno", "-vyes", "--help", "--version",
                           "--capture=FILE", "--trace", "--rs485[=BEFORE,AFTER]", "KTFLASH_PORTS",
                           "KTFLASH_STATE_DIR"}) {
    EXPECT_THAT(help.out, HasSubstr(part));
  }
  // A console is 80 columns wide: a longer line wraps into the next one.
  std::size_t start = 0;
  while (start < help.out.size()) {
    const std::size_t end = std::min(help.out.find('\n', start), help.out.size());
    EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
    start = end + 1;
  }

  const auto version = ParseWords({"ktflash", "--version"});
  EXPECT_TRUE(version.exitNow);
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "ktflash 0.24.27\n");
}

TEST(Options, BadLongOptions) {
  struct Case {
    std::vector<std::string> words;
    std::string named;  // the word the message must name
  };
  const Case cases[] = {
      {{"ktflash", "--bogus"}, "'--bogus'"},
      {{"ktflash", "--Help"}, "'--Help'"},
      {{"ktflash", "--help=me"}, "'--help=me'"},
      {{"ktflash", "--trace=yes"}, "'--trace=yes'"},
      {{"ktflash", "--capturex=f"}, "'--capturex=f'"},
      {{"ktflash", "--capture"}, "'--capture'"},
      {{"ktflash", "--capture="}, "'--capture='"},
      {{"ktflash", "--"}, "'--'"},
      // RS-485 delays: two numbers of ms, 0 to 100 (the kernel's limit).
      {{"ktflash", "--rs485="}, "'--rs485='"},
      {{"ktflash", "--rs485=5"}, "'--rs485=5'"},
      {{"ktflash", "--rs485=1,"}, "'--rs485=1,'"},
      {{"ktflash", "--rs485=,1"}, "'--rs485=,1'"},
      {{"ktflash", "--rs485=101,0"}, "'--rs485=101,0'"},
      {{"ktflash", "--rs485=0,4294967297"}, "'--rs485=0,4294967297'"},
      {{"ktflash", "--rs485=-1,0"}, "'--rs485=-1,0'"},
      {{"ktflash", "--rs485=1,2,3"}, "'--rs485=1,2,3'"},
      {{"ktflash", "--rs485=1 ,2"}, "'--rs485=1 ,2'"},
      {{"ktflash", "--rs4850"}, "'--rs4850'"},
      {{"ktflash", "--rs485", "--rs485=x"}, "'--rs485=x'"},
      {{"ktflash", "--cCOM3", "--a17"}, "'--cCOM3'"},
      {{"ktflash", "--bogus", "--help"}, "'--bogus'"},  // the first deciding word wins
      // Control characters are shown, not sent to the terminal.
      {{"ktflash", "--\x8a\n"}, "'--\x8a\\x0A'"},
      {{"ktflash", "--x\ry\x1b[2J\x7f"}, "'--x\\x0Dy\\x1B[2J\\x7F'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const auto r = ParseWords(c.words);
    EXPECT_TRUE(r.exitNow);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_THAT(r.err, HasSubstr(c.named));
    EXPECT_THAT(r.err, HasSubstr("ktflash --help"));
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only";
  }
  // Help first: the later bad word is not looked at.
  const auto r = ParseWords({"ktflash", "--help", "--bogus"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(r.out.empty());
}

TEST(Options, ProgramPathIsNotALongOption) {
  const auto r = ParseWords({"--odd-name", "-a3"});
  EXPECT_FALSE(r.exitNow);
  EXPECT_EQ(r.settings.address, 3);
}

TEST(Options, ProcessWideSettings) {
  opt::Install(opt::Settings{});
  EXPECT_FALSE(opt::PortAndAddressGiven());
  EXPECT_FALSE(opt::PortName().has_value());
  EXPECT_EQ(opt::BackupSwitch(), Switch::NotGiven);

  const char* argv[] = {"ktflash", "-cttyUSB1", "-a20", "-pno", "-fyes", "-bNO", "-vYes", "--trace",
                        "--capture=x.pcap", "--rs485=2,1", nullptr};
  const auto r = opt::ParseOptions(10, argv);
  ASSERT_FALSE(r.exitNow);
  EXPECT_TRUE(opt::PortAndAddressGiven());
  EXPECT_EQ(opt::PortName(), std::optional<std::string>("ttyUSB1"));
  EXPECT_EQ(opt::Address(), 20);
  EXPECT_EQ(opt::ReconnectSwitch(), Switch::No);
  EXPECT_EQ(opt::FinalWriteSwitch(), Switch::Yes);
  EXPECT_EQ(opt::BackupSwitch(), Switch::No);
  EXPECT_EQ(opt::BannerSwitch(), Switch::Yes);
  EXPECT_TRUE(opt::TraceEnabled());
  EXPECT_EQ(opt::CapturePath(), "x.pcap");
  EXPECT_TRUE(opt::Rs485().on);
  EXPECT_EQ(opt::Rs485().beforeMs, 2u);
  EXPECT_EQ(opt::Rs485().afterMs, 1u);

  // A command line that exits at once installs nothing.
  const char* help[] = {"ktflash", "-a1", "--help", nullptr};
  EXPECT_TRUE(opt::ParseOptions(3, help).exitNow);
  EXPECT_EQ(opt::Address(), 20);

  opt::Install(opt::Settings{});
}

TEST(Options, SwitchReading) {
  EXPECT_TRUE(opt::OnUnlessNo(Switch::NotGiven));
  EXPECT_TRUE(opt::OnUnlessNo(Switch::Yes));
  EXPECT_FALSE(opt::OnUnlessNo(Switch::No));
  EXPECT_FALSE(opt::OnlyWhenYes(Switch::NotGiven));
  EXPECT_TRUE(opt::OnlyWhenYes(Switch::Yes));
  EXPECT_FALSE(opt::OnlyWhenYes(Switch::No));
}

// Settings are installed on the main thread while worker and link threads
// may already be asking; the queries must stay race-free and never show a
// half-installed set.
TEST(Options, QueriesFromOtherThreadsWhileInstalling) {
  opt::Install(opt::Settings{});
  std::optional<std::string> portSeen;
  std::thread reader([&] {
    // Until the settings show up; bounded so that a fault cannot hang the run.
    for (long i = 0; i < 200'000'000L; ++i) {
      if (opt::TraceEnabled()) {
        portSeen = opt::PortName();
        return;
      }
      (void)opt::BackupSwitch();
    }
  });
  opt::Settings s;
  s.trace = true;
  s.portName = "ttyUSB0";
  s.address = 4;
  opt::Install(s);
  reader.join();
  EXPECT_EQ(portSeen, std::optional<std::string>("ttyUSB0"));
  opt::Install(opt::Settings{});
}

}  // namespace
