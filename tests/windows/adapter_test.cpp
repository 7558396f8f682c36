// The latency timer of an FTDI adapter as its driver keeps it in the
// registry: <FTDIBUS>\<device>\<instance>\Device Parameters, values
// "PortName" and "LatencyTimer". Each test lays out an FTDIBUS key of its
// own under HKEY_CURRENT_USER and removes it; one also uses the system's
// key under HKEY_LOCAL_MACHINE, for a COM name no adapter has, and takes
// away only what it made.
#include "platform/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

using plat::AdapterLatency;
using plat::RegistryKey;
using plat::RegistryRoot;
using testing::HasSubstr;
using Verdict = AdapterLatency::Verdict;

// One adapter instance as the FTDI driver enumerates it.
void Instance(RegistryRoot root, const std::string& bus, const std::string& device,
              const std::string& instance, const char* port, const char* friendly,
              std::uint32_t latency, bool present) {
  const std::string key = bus + "\\" + device + "\\" + instance;
  RegistryKey inst = RegistryKey::create(root, key);
  ASSERT_TRUE(inst.is_open()) << plat::last_registry_error();
  if (friendly != nullptr) {
    ASSERT_TRUE(inst.set_text("FriendlyName", friendly));
  }
  RegistryKey params = inst.create_subkey("Device Parameters");
  ASSERT_TRUE(params.is_open());
  ASSERT_TRUE(params.set_text("PortName", port));
  ASSERT_TRUE(params.set_number("LatencyTimer", latency));
  if (present) {
    ASSERT_TRUE(inst.create_subkey("Control").is_open());
  }
}

class FtdiBus : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = "Software\\Tamrix\\KT-LINE-test-" + std::to_string(::GetCurrentProcessId());
    bus_ = root_ + "\\FTDIBUS";
  }
  void TearDown() override { plat::delete_registry_tree(RegistryRoot::CurrentUser, root_); }

  AdapterLatency Check(const char* port) {
    return plat::check_adapter_latency_in(port, RegistryRoot::CurrentUser, bus_);
  }

  std::string root_;
  std::string bus_;
};

TEST_F(FtdiBus, TheTimerOfTheAdapterThatHoldsThePort) {
  Instance(RegistryRoot::CurrentUser, bus_, "VID_0403+PID_6001+A50285BIA", "0000", "COM3",
           "USB Serial Port (COM3)", 1, true);
  Instance(RegistryRoot::CurrentUser, bus_, "VID_0403+PID_6015+DN0123XYA", "0000", "COM7",
           "USB Serial Port (COM7)", 16, true);

  // By every name the port goes by; the COM name in any case.
  for (const char* port : {"\\\\.\\COM7", "COM7", "Com7", "\\\\.\\com7"}) {
    SCOPED_TRACE(port);
    const AdapterLatency a = Check(port);
    EXPECT_EQ(a.verdict, Verdict::Slow);
    EXPECT_EQ(a.ms, 16u);
    EXPECT_EQ(a.product, "USB Serial Port (COM7)");
    EXPECT_EQ(a.setting, "HKEY_CURRENT_USER\\" + bus_ +
                             "\\VID_0403+PID_6015+DN0123XYA\\0000\\Device Parameters");
  }
  const AdapterLatency fast = Check("COM3");
  EXPECT_EQ(fast.verdict, Verdict::Fast);
  EXPECT_EQ(fast.ms, 1u);
  EXPECT_EQ(plat::adapter_latency_advice(fast), "");
  EXPECT_EQ(plat::adapter_latency_text(fast), "latency timer 1 ms");

  // Ports of no FTDI adapter, and no FTDIBUS key at all: no timer, no fault.
  EXPECT_EQ(Check("COM4").verdict, Verdict::NoTimer);
  EXPECT_EQ(Check("COM").verdict, Verdict::NoTimer);
  EXPECT_EQ(Check("").verdict, Verdict::NoTimer);
  EXPECT_EQ(plat::check_adapter_latency_in("COM7", RegistryRoot::CurrentUser, root_ + "\\None")
                .verdict,
            Verdict::NoTimer);
}

TEST_F(FtdiBus, TheAdapterPluggedInNowWinsOverOneThatHadTheNameBefore) {
  // An adapter unplugged long ago kept its key, and its COM name was given
  // to the one plugged in now (whose instance key has "Control").
  Instance(RegistryRoot::CurrentUser, bus_, "VID_0403+PID_6001+OLD00001A", "0000", "COM5",
           "USB Serial Port (COM5)", 1, false);
  Instance(RegistryRoot::CurrentUser, bus_, "VID_0403+PID_6001+NEW00002A", "0000", "COM5",
           "USB Serial Port (COM5)", 16, true);
  EXPECT_EQ(Check("COM5").ms, 16u);

  // A key without the timer value, or with a value of another type, is not
  // the adapter's timer.
  RegistryKey odd =
      RegistryKey::create(RegistryRoot::CurrentUser,
                          bus_ + "\\VID_0403+PID_6010+ODD00003A\\0000\\Device Parameters");
  ASSERT_TRUE(odd.set_text("PortName", "COM6"));
  EXPECT_EQ(Check("COM6").verdict, Verdict::NoTimer);
  ASSERT_TRUE(odd.set_text("LatencyTimer", "16"));
  EXPECT_EQ(Check("COM6").verdict, Verdict::NoTimer);
}

TEST_F(FtdiBus, TheAdviceSaysWhereToChangeIt) {
  Instance(RegistryRoot::CurrentUser, bus_, "VID_0403+PID_6001+A50285BIA", "0000", "COM7",
           "USB Serial Port (COM7)", 16, true);
  const AdapterLatency a = Check("\\\\.\\COM7");
  EXPECT_EQ(plat::adapter_latency_advice(a),
            "COM7: the FTDI adapter passes on what it receives up to 16 ms late (its latency "
            "timer), so replies and the token come late and the upgrade is slower. Close "
            "ktflash and set it to 1 ms in the Device Manager: Ports (COM & LPT) > USB Serial "
            "Port (COM7) > Properties > Port Settings > Advanced > Latency Timer (msec); then "
            "start ktflash again.");
  EXPECT_EQ(plat::adapter_latency_text(a), "latency timer 16 ms, above 2 ms");

  // A name from the registry reaches the console as plain text; a
  // DeviceDesc's driver-file reference is left out.
  RegistryKey writable =
      RegistryKey::create(RegistryRoot::CurrentUser, bus_ + "\\VID_0403+PID_6001+A50285BIA\\0000");
  ASSERT_TRUE(writable.set_text("FriendlyName", "Evil\x1b[2J\r\nport"));
  EXPECT_EQ(Check("COM7").product, "Evil[2Jport");
  ASSERT_TRUE(plat::delete_registry_tree(RegistryRoot::CurrentUser, bus_));
  Instance(RegistryRoot::CurrentUser, bus_, "VID_0403+PID_6001+A50285BIA", "0000", "COM7",
           nullptr, 16, true);
  RegistryKey again =
      RegistryKey::create(RegistryRoot::CurrentUser, bus_ + "\\VID_0403+PID_6001+A50285BIA\\0000");
  ASSERT_TRUE(again.set_text("DeviceDesc", "@oem12.inf,%usb\\vid_0403&pid_6001.devicedesc%;USB "
                                           "Serial Port"));
  EXPECT_EQ(Check("COM7").product, "USB Serial Port");
  EXPECT_THAT(plat::adapter_latency_advice(Check("COM7")),
              HasSubstr("Ports (COM & LPT) > USB Serial Port > Properties"));
}

// The system's own key, as ktflash reads it, for a COM name no adapter
// has. Only the device key made here is removed, and FTDIBUS itself only
// when this test made it.
TEST(FtdiBusOfTheSystem, IsWhereThePlainCheckLooks) {
  const std::string bus(plat::kFtdiBusKey);
  const bool bus_was_there = RegistryKey::open_read(RegistryRoot::LocalMachine, bus).is_open();
  const std::string device =
      "VID_0403+PID_6001+KTTEST" + std::to_string(::GetCurrentProcessId());
  {
    RegistryKey probe = RegistryKey::create(RegistryRoot::LocalMachine, bus + "\\" + device);
    if (!probe.is_open()) GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable here";
  }
  Instance(RegistryRoot::LocalMachine, bus, device, "0000", "COM249", "USB Serial Port (COM249)",
           16, true);
  const AdapterLatency a = plat::check_adapter_latency("\\\\.\\COM249");
  EXPECT_TRUE(plat::delete_registry_tree(RegistryRoot::LocalMachine, bus + "\\" + device));
  if (!bus_was_there) plat::delete_registry_tree(RegistryRoot::LocalMachine, bus);
  EXPECT_EQ(a.verdict, Verdict::Slow);
  EXPECT_EQ(a.ms, 16u);
  EXPECT_THAT(a.setting, HasSubstr("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\"));
  EXPECT_FALSE(RegistryKey::open_read(RegistryRoot::LocalMachine, bus + "\\" + device).is_open());
}

}  // namespace
