// The latency timer of a USB serial adapter, against a sysfs tree of the
// test's own laid out as the kernel lays it out: the usb-serial port's
// directory under devices/, linked from bus/usb-serial/devices/<tty>,
// with its latency_timer and its driver, and the USB device's product two
// levels up; a /dev with the tty and a by-id link to it.
#include "platform/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/pty.h"

namespace {

namespace fs = std::filesystem;
using plat::AdapterLatency;
using testing::HasSubstr;
using Verdict = AdapterLatency::Verdict;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::current_path() / ("sysfs-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    sys_ = (root_ / "sys").string();
    dev_ = root_ / "dev";
    fs::create_directories(root_ / "sys/bus/usb-serial/devices");
    fs::create_directories(root_ / "sys/bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(root_ / "sys/bus/usb-serial/drivers/ch341-uart");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(Timer("ttyUSB0"), fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // One USB serial adapter: its port directory, the bus link, the driver
  // link, the product file, and its /dev node with a by-id link.
  void Adapter(const std::string& tty, const std::string& usb, const char* product,
               const char* driver, const char* latency) {
    const fs::path usbdev = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / usb;
    const fs::path port = usbdev / (usb + ":1.0") / tty;
    fs::create_directories(port);
    if (product != nullptr) WriteFile(usbdev / "product", product);
    if (latency != nullptr) WriteFile(port / "latency_timer", latency);
    if (driver != nullptr) {
      fs::create_directory_symlink(
          fs::path("../../../../../../../bus/usb-serial/drivers") / driver, port / "driver");
    }
    fs::create_directory_symlink(
        fs::path("../../../devices/pci0000:00/0000:00:14.0/usb1") / usb / (usb + ":1.0") / tty,
        root_ / "sys/bus/usb-serial/devices" / tty);
    WriteFile(dev_ / tty, "");
    fs::create_directories(dev_ / "serial/by-id");
    fs::create_symlink(fs::path("../..") / tty,
                       dev_ / "serial/by-id" / ("usb-Maker_" + tty + "-if00-port0"));
  }

  fs::path Timer(const std::string& tty) const {
    return root_ / "sys/bus/usb-serial/devices" / tty / "latency_timer";
  }

  fs::path root_;
  std::string sys_;
  fs::path dev_;
};

TEST_F(FakeSysfs, TheTtyIsFoundThroughDeviceNodesAndLinks) {
  Adapter("ttyUSB0", "1-2", "FT232R USB UART\n", "ftdi_sio", "16\n");
  EXPECT_EQ(plat::tty_name_of((dev_ / "ttyUSB0").string()), "ttyUSB0");
  EXPECT_EQ(plat::tty_name_of((dev_ / "serial/by-id/usb-Maker_ttyUSB0-if00-port0").string()),
            "ttyUSB0");
  // A node that is not there (the adapter was pulled): its own name.
  EXPECT_EQ(plat::tty_name_of("/dev/no-such-dir/ttyUSB7"), "ttyUSB7");

  // Both names of the device find the same timer.
  for (const fs::path& p : {dev_ / "ttyUSB0", dev_ / "serial/by-id/usb-Maker_ttyUSB0-if00-port0"}) {
    SCOPED_TRACE(p.string());
    const AdapterLatency a = plat::read_adapter_latency_in(p.string(), sys_);
    EXPECT_EQ(a.verdict, Verdict::Slow);
    EXPECT_EQ(a.port, "ttyUSB0");
    EXPECT_EQ(a.ms, 16u);
    EXPECT_EQ(a.product, "FT232R USB UART");
    EXPECT_EQ(a.driver, "ftdi_sio");
    EXPECT_EQ(a.setting, sys_ + "/bus/usb-serial/devices/ttyUSB0/latency_timer");
  }
}

TEST_F(FakeSysfs, TheTimersValueAsTheDriverShowsIt) {
  struct Case {
    const char* file;
    Verdict verdict;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {"16\n", Verdict::Slow, 16},  {"1\n", Verdict::Fast, 1},  {"2\n", Verdict::Fast, 2},
      {"3\n", Verdict::Slow, 3},    {"0\n", Verdict::Fast, 0},  {" 8 \n", Verdict::Slow, 8},
      {"255", Verdict::Slow, 255},
      // Nothing a timer could be: as if there were none, never a fault.
      {"", Verdict::NoTimer, 0},    {"abc\n", Verdict::NoTimer, 0}, {"-1\n", Verdict::NoTimer, 0},
      {"1 6\n", Verdict::NoTimer, 0}, {"99999999999\n", Verdict::NoTimer, 0},
  };
  Adapter("ttyUSB0", "1-2", "FT232R USB UART\n", "ftdi_sio", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.file)));
    WriteFile(Timer("ttyUSB0"), c.file);
    const AdapterLatency a = plat::read_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.ms, c.ms);
  }
}

TEST_F(FakeSysfs, PortsWithoutATimerAreNoFault) {
  // A CH340 has no latency timer in sysfs.
  Adapter("ttyUSB1", "1-3", "USB Serial\n", "ch341-uart", nullptr);
  AdapterLatency a = plat::check_adapter_latency_in((dev_ / "ttyUSB1").string(), sys_);
  EXPECT_EQ(a.verdict, Verdict::NoTimer);
  EXPECT_EQ(a.port, "ttyUSB1");
  EXPECT_EQ(plat::adapter_latency_advice(a), "");
  EXPECT_EQ(plat::adapter_latency_text(a), "");

  // A board's own UART and a device the tree does not know.
  WriteFile(dev_ / "ttyS0", "");
  EXPECT_EQ(plat::check_adapter_latency_in((dev_ / "ttyS0").string(), sys_).verdict,
            Verdict::NoTimer);
  EXPECT_EQ(plat::check_adapter_latency_in("", sys_).verdict, Verdict::NoTimer);
  EXPECT_EQ(plat::check_adapter_latency_in("/", sys_).verdict, Verdict::NoTimer);

  // A pseudo-terminal (the simulator's line), by its own name and by a
  // link to it, on this machine's real sysfs.
  plat::PtyEndpoint pty;
  const std::string link = (root_ / "ttyKT0").string();
  ASSERT_TRUE(pty.create(link));
  for (const std::string& p : {pty.slave_path(), link}) {
    SCOPED_TRACE(p);
    a = plat::check_adapter_latency(p);
    EXPECT_EQ(a.verdict, Verdict::NoTimer);
    EXPECT_EQ(plat::adapter_latency_advice(a), "");
  }

  // A timer that is no plain file is not read (a pipe would never end).
  Adapter("ttyUSB2", "1-4", "FT232R USB UART\n", "ftdi_sio", nullptr);
  ASSERT_EQ(::mkfifo(Timer("ttyUSB2").c_str(), 0600), 0);
  EXPECT_EQ(plat::check_adapter_latency_in((dev_ / "ttyUSB2").string(), sys_).verdict,
            Verdict::NoTimer);
}

TEST_F(FakeSysfs, ASlowTimerIsLoweredWhenItMayBeWritten) {
  Adapter("ttyUSB0", "1-2", "FT232R USB UART\n", "ftdi_sio", "16\n");
  const AdapterLatency a = plat::check_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_);
  EXPECT_EQ(a.verdict, Verdict::Lowered);
  EXPECT_EQ(a.found_ms, 16u);
  EXPECT_EQ(a.ms, 1u);
  EXPECT_EQ(ReadFile(Timer("ttyUSB0")), "1\n");
  EXPECT_EQ(plat::adapter_latency_advice(a), "") << "lowered: nothing to fix";
  EXPECT_EQ(plat::adapter_latency_text(a), "latency timer 1 ms (lowered from 16 ms)");

  // 2 ms is fast enough, and goes to 1 ms when it can.
  WriteFile(Timer("ttyUSB0"), "2\n");
  EXPECT_EQ(plat::check_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_).verdict,
            Verdict::Fast);
  EXPECT_EQ(ReadFile(Timer("ttyUSB0")), "1\n");

  // 1 ms is left alone: the file is not written.
  WriteFile(Timer("ttyUSB0"), "1");
  const AdapterLatency fast = plat::check_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_);
  EXPECT_EQ(fast.verdict, Verdict::Fast);
  EXPECT_EQ(ReadFile(Timer("ttyUSB0")), "1");
  EXPECT_EQ(plat::adapter_latency_text(fast), "latency timer 1 ms");
}

TEST_F(FakeSysfs, ATimerThatCannotBeLoweredStaysSlow) {
  // The timer file is never written through a link (nor is anything else).
  Adapter("ttyUSB0", "1-2", "FT232R USB UART\n", "ftdi_sio", nullptr);
  const fs::path elsewhere = root_ / "elsewhere";
  WriteFile(elsewhere, "16\n");
  fs::create_symlink(elsewhere, Timer("ttyUSB0"));
  AdapterLatency a = plat::check_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_);
  EXPECT_EQ(a.verdict, Verdict::Slow);
  EXPECT_EQ(a.ms, 16u);
  EXPECT_EQ(ReadFile(elsewhere), "16\n");
  EXPECT_EQ(plat::adapter_latency_text(a), "latency timer 16 ms, above 2 ms");

  // The usual case: only root may write the file.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file";
  fs::remove(Timer("ttyUSB0"));
  WriteFile(Timer("ttyUSB0"), "16\n");
  fs::permissions(Timer("ttyUSB0"), fs::perms::owner_read | fs::perms::group_read);
  a = plat::check_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_);
  EXPECT_EQ(a.verdict, Verdict::Slow);
  EXPECT_EQ(a.found_ms, 16u);
  EXPECT_EQ(a.ms, 16u);
}

TEST(AdapterAdvice, OneLineWithTheAdapterItsLatencyAndTheFix) {
  AdapterLatency a;
  a.verdict = Verdict::Slow;
  a.port = "ttyUSB0";
  a.product = "FT232R USB UART";
  a.driver = "ftdi_sio";
  a.found_ms = 16;
  a.ms = 16;
  a.setting = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
  const std::string text = plat::adapter_latency_advice(a);
  EXPECT_EQ(text,
            "ttyUSB0: the USB adapter FT232R USB UART (driver ftdi_sio) passes on what it "
            "receives up to 16 ms late (its latency timer), so replies and the token come late "
            "and the upgrade is slower; ktflash could not lower it. Fix: echo 1 | sudo tee "
            "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer ; for good: echo "
            "'ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
            "ATTR{latency_timer}=\"1\"' | sudo tee /etc/udev/rules.d/99-ktflash-latency.rules");

  // What sysfs does not say is left out, and the rule then fits any driver.
  a.product.clear();
  a.driver.clear();
  const std::string bare = plat::adapter_latency_advice(a);
  EXPECT_THAT(bare, HasSubstr("ttyUSB0: the USB adapter passes on"));
  EXPECT_THAT(bare, HasSubstr("'ACTION==\"add\", SUBSYSTEM==\"usb-serial\", ATTR{latency_timer}"));
  EXPECT_EQ(bare.find('\n'), std::string::npos);

  for (const Verdict v : {Verdict::NoTimer, Verdict::Fast, Verdict::Lowered}) {
    a.verdict = v;
    EXPECT_EQ(plat::adapter_latency_advice(a), "");
  }
}

TEST_F(FakeSysfs, NamesFromSysfsReachTheTerminalAsPlainText) {
  Adapter("ttyUSB0", "1-2", "Evil\x1b[2J adapter\r\nsecond line", "ftdi_sio", "16\n");
  const AdapterLatency a = plat::read_adapter_latency_in((dev_ / "ttyUSB0").string(), sys_);
  EXPECT_EQ(a.product, "Evil[2J adapter");
  const std::string text = plat::adapter_latency_advice(a);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
