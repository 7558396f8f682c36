#include "app/screens.h"

#include <gtest/gtest.h>

namespace {

using app::ScreenState;

TEST(PortMenu, NumbersPortsFromOneThenRescanAndScanAll) {
  EXPECT_EQ(app::MenuLine(1, "ttyUSB0"), "[ 1] ttyUSB0\r\n");
  EXPECT_EQ(app::MenuLine(12, "Scan All"), "[12] Scan All\r\n");
  EXPECT_EQ(app::MenuLine(123, "x"), "[123] x\r\n");
}

TEST(PortMenu, ShowsTheNameAfterTheLastSlash) {
  EXPECT_EQ(app::PortDisplayName("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(app::PortDisplayName("/tmp/ktsim/ttyKT0"), "ttyKT0");
  EXPECT_EQ(app::PortDisplayName("ttyACM1"), "ttyACM1");
  EXPECT_EQ(app::PortDisplayName("/dev/"), "");
}

TEST(PortMenu, ChoiceDecidesWhatToScan) {
  struct Case {
    std::int32_t ports, choice;
    ScreenState next;
    bool one, all;
  } cases[] = {
      {3, 0, ScreenState::ScanPorts, true, false},           // first port
      {3, 2, ScreenState::ScanPorts, true, false},           // last port
      {3, 3, ScreenState::SelectPort, false, false},         // Rescan
      {3, 4, ScreenState::ScanPorts, false, true},           // Scan All
      {3, 9, ScreenState::ScanPorts, false, true},           // past the menu
      {3, -1, ScreenState::ScanPorts, false, true},          // 0 typed
      {3, -5, ScreenState::ScanPorts, false, true},          // negative
      {3, app::kNoChoice, ScreenState::ScanPorts, false, true},  // not a number
  };
  for (const auto& c : cases) {
    const auto pc = app::DecidePortChoice(c.ports, c.choice);
    EXPECT_EQ(pc.next, c.next) << c.choice;
    EXPECT_EQ(pc.scanOne, c.one) << c.choice;
    EXPECT_EQ(pc.setCurrentPort, c.one) << c.choice;
    EXPECT_EQ(pc.scanAll, c.all) << c.choice;
  }
}

}  // namespace
