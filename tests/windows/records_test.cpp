// The device records in the registry: key layout, value names and types,
// and what a store or a recall leaves alone. Each test program keeps its
// records under a key of its own in HKEY_CURRENT_USER and removes it.
#include "backup/records_registry.h"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

using plat::RegistryKey;
using plat::RegistryRoot;

// Builds a full application record whose every identity field is set, so a recall can be checked
// field by field; the serial number -61000041 is read back from the registry as the unsigned
// 32-bit value 4233967255.
svc::DeviceRecord Controller(const char* port, std::uint8_t address) {
  svc::DeviceRecord r;
  svc::set_text(r.portName, port);
  r.address = address;
  r.hardwareId = 28;
  r.softwareId = 3;
  r.release = 12;
  r.prototype = 1;
  r.build = 170;
  r.serialNumber = -61000041;  // shown signed; kept as its 32 bits
  svc::set_text(r.modelNumber, "TQ35210-61000004102117");
  svc::set_text(r.deviceName, "AHU 3 supply fan");
  return r;
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart: process 4120, for example, stores under
    // Software\Tamrix\KT-LINE-test-4120\Network.
    root_ = "Software\\Tamrix\\KT-LINE-test-" + std::to_string(::GetCurrentProcessId());
    network_ = root_ + "\\Network";
  }
  // Deleting the whole tree means each test starts with no Network key at all, which the first
  // recall in RecallOfWhatWasNeverStoredLeavesTheRecord depends on.
  void TearDown() override { plat::delete_registry_tree(RegistryRoot::CurrentUser, root_); }

  bool Store(const std::vector<svc::DeviceRecord>& rs) {
    return bk::StoreRecordsUnder(RegistryRoot::CurrentUser, network_, rs);
  }
  bool Recall(svc::DeviceRecord& r) {
    return bk::RecallRecordUnder(RegistryRoot::CurrentUser, network_, r);
  }
  // Opens network\port\address for reading only; when that key was never stored, the key is not
  // open, which AControllerInItsLoaderIsNeverStored checks.
  RegistryKey Key(const std::string& port, int address) {
    return RegistryKey::open_read(RegistryRoot::CurrentUser,
                                  network_ + "\\" + port + "\\" + std::to_string(address));
  }

  std::string root_;
  std::string network_;
};

TEST_F(Records, EightValuesWithTheirNamesAndTypes) {
  ASSERT_TRUE(Store({Controller("Com3", 17)}));
  const RegistryKey k = Key("Com3", 17);
  ASSERT_TRUE(k.is_open());
  EXPECT_EQ(k.value_type("Model Number"), plat::kRegText);
  EXPECT_EQ(k.value_type("Device Name"), plat::kRegText);
  EXPECT_EQ(k.text("Model Number", 33), "TQ35210-61000004102117");
  EXPECT_EQ(k.text("Device Name", 33), "AHU 3 supply fan");
  const struct {
    const char* name;
    std::uint32_t value;
  } numbers[] = {
      {"Serial Number", static_cast<std::uint32_t>(-61000041)},
      {"Hardware Id", 28},
      {"Software Id", 3},
      {"Release", 12},
      {"Prototype", 1},
      {"Build", 170},
  };
  // Each of the six numbers must be stored with the number type, not as text, and keep its exact
  // value.
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(k.value_type(n.name), plat::kRegNumber);
    EXPECT_EQ(k.number(n.name), n.value);
  }
}

TEST_F(Records, RecallGivesBackWhatWasStored) {
  const svc::DeviceRecord stored = Controller("\\\\.\\Com12", 20);
  ASSERT_TRUE(Store({stored}));
  // Only the port, the address and the loader flag are set: the rest must come from the stored
  // key.
  svc::DeviceRecord loader;  // what a controller in its loader tells: little
  svc::set_text(loader.portName, "\\\\.\\Com12");
  loader.address = 20;
  loader.inLoader = 1;
  ASSERT_TRUE(Recall(loader));
  EXPECT_EQ(svc::text_of(loader.modelNumber), svc::text_of(stored.modelNumber));
  EXPECT_EQ(svc::text_of(loader.deviceName), svc::text_of(stored.deviceName));
  EXPECT_EQ(loader.serialNumber, stored.serialNumber);
  EXPECT_EQ(loader.hardwareId, stored.hardwareId);
  EXPECT_EQ(loader.softwareId, stored.softwareId);
  EXPECT_EQ(loader.release, stored.release);
  EXPECT_EQ(loader.prototype, stored.prototype);
  EXPECT_EQ(loader.build, stored.build);
  // The loader flag is not a stored value, so the recall leaves it as the caller set it.
  EXPECT_EQ(loader.inLoader, 1) << "the recall fills in the identity only";
}

TEST_F(Records, PortKeyIsTheNameAfterItsLastBackslash) {
  const struct {
    const char* stored_as;
    const char* recalled_as;
  } cases[] = {
      {"\\\\.\\Com12", "Com12"},
      {"Com12", "\\\\.\\Com12"},
      {"\\\\.\\COM7", "\\\\?\\COM7"},  // differ only before the last backslash
  };
  // The first two cases store under the same Com12 key, so the second store overwrites the first;
  // each recall still finds hardware id 28.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_as);
    ASSERT_TRUE(Store({Controller(c.stored_as, 9)}));
    svc::DeviceRecord r;
    svc::set_text(r.portName, c.recalled_as);
    r.address = 9;
    EXPECT_TRUE(Recall(r));
    EXPECT_EQ(r.hardwareId, 28);
  }
  // The key is the text after the last backslash, and a name without one is used whole, case kept.
  EXPECT_EQ(bk::PortKeyName("\\\\.\\Com12"), "Com12");
  EXPECT_EQ(bk::PortKeyName("COM3"), "COM3");
}

TEST_F(Records, AControllerInItsLoaderIsNeverStored) {
  svc::DeviceRecord app = Controller("Com3", 17);
  ASSERT_TRUE(Store({app}));
  svc::DeviceRecord loader = Controller("Com3", 17);
  loader.inLoader = 1;
  svc::set_text(loader.modelNumber, "BOOT");
  loader.hardwareId = 99;
  svc::DeviceRecord other_loader = Controller("Com3", 18);
  other_loader.inLoader = 1;
  // Records in their loader are skipped, so address 17 keeps the application's values and no key
  // is made for address 18.
  ASSERT_TRUE(Store({loader, other_loader}));
  EXPECT_EQ(Key("Com3", 17).text("Model Number", 33), "TQ35210-61000004102117");
  EXPECT_EQ(Key("Com3", 17).number("Hardware Id"), 28u);
  EXPECT_FALSE(Key("Com3", 18).is_open());
}

TEST_F(Records, AMovedControllerKeepsBothKeys) {
  ASSERT_TRUE(Store({Controller("Com3", 17)}));
  ASSERT_TRUE(Store({Controller("Com3", 18)}));
  // Storing the same controller at address 18 does not remove its key at 17.
  for (int address : {17, 18}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Key("Com3", address).number("Serial Number"),
              static_cast<std::uint32_t>(-61000041));
  }
}

TEST_F(Records, RecallOfWhatWasNeverStoredLeavesTheRecord) {
  svc::DeviceRecord r;
  svc::set_text(r.portName, "Com4");
  r.address = 30;
  r.hardwareId = 5;
  EXPECT_FALSE(Recall(r));  // no network key at all yet
  ASSERT_TRUE(Store({Controller("Com4", 31)}));
  // A port key with another address is not enough; the failed recall changes no field of the
  // record.
  EXPECT_FALSE(Recall(r));  // the port is there, the address is not
  EXPECT_EQ(r.hardwareId, 5);
  EXPECT_EQ(svc::text_of(r.modelNumber), "");
}

TEST_F(Records, ALongestTextRoundTripsAndStaysWithinItsField) {
  svc::DeviceRecord r = Controller("Com5", 40);
  // The longest text a field takes must come back whole, with nothing cut off.
  const std::string longest(svc::kIdentityTextMax, 'M');
  svc::set_text(r.modelNumber, longest);
  ASSERT_TRUE(Store({r}));
  svc::DeviceRecord back;
  svc::set_text(back.portName, "Com5");
  back.address = 40;
  ASSERT_TRUE(Recall(back));
  EXPECT_EQ(svc::text_of(back.modelNumber), longest);
}

TEST_F(Records, AValueOfAnotherTypeLeavesItsFieldAsItWas) {
  ASSERT_TRUE(Store({Controller("Com6", 50)}));
  {
    // The block closes this key before the recall opens it again.
    RegistryKey k = RegistryKey::create(RegistryRoot::CurrentUser, network_ + "\\Com6\\50");
    ASSERT_TRUE(k.set_text("Build", "170"));  // a number stored as text by hand
  }
  svc::DeviceRecord r;
  svc::set_text(r.portName, "Com6");
  r.address = 50;
  r.build = 7;
  // The recall still succeeds, and the value of the wrong type is skipped: build keeps 7 while
  // hardware id is filled in as 28.
  ASSERT_TRUE(Recall(r));
  EXPECT_EQ(r.build, 7);
  EXPECT_EQ(r.hardwareId, 28);
}

}  // namespace
