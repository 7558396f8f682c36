/*
 * Tests the screen helpers without a terminal or a line: the port menu and what a choice in it
 * scans, device table rows, scan summaries, completing a loader record, the yes/no answer and the
 * report. Most cases call one pure function and compare text or flags. The table test sets LC_ALL,
 * and the loader test points the records store at a fresh directory through bk::kStateDirEnv. Each
 * test unsets its variable at its end. The Controller helper gives every row the same port,
 * address and serial number, so rows differ only in name, model and version.
 */
#include "app/screens.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/records_store.h"

namespace {

using app::ScreenState;

// The number sits right-aligned in a two-wide field inside the brackets; a three-digit number
// widens the brackets rather than being cut, as 123 shows.
TEST(PortMenu, NumbersPortsFromOneThenRescanAndScanAll) {
  EXPECT_EQ(app::MenuLine(1, "ttyUSB0"), "[ 1] ttyUSB0\r\n");
  EXPECT_EQ(app::MenuLine(12, "Scan All"), "[12] Scan All\r\n");
  EXPECT_EQ(app::MenuLine(123, "x"), "[123] x\r\n");
}

TEST(PortMenu, ShowsTheNameAfterTheLastSlash) {
  EXPECT_EQ(app::PortDisplayName("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(app::PortDisplayName("/tmp/ktsim/ttyKT0"), "ttyKT0");
  EXPECT_EQ(app::PortDisplayName("ttyACM1"), "ttyACM1");
  // A path that ends in a slash gives an empty name, not the directory before it.
  EXPECT_EQ(app::PortDisplayName("/dev/"), "");
}

// With 3 ports, the choices 0 to 2 are the ports and 3 is Rescan. Every other value scans all,
// negatives and kNoChoice included. The "0 typed" case passes -1, so a choice is the typed number
// minus one.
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
    // setCurrentPort must match scanOne exactly: only picking a single port changes the current
    // port.
    EXPECT_EQ(pc.setCurrentPort, c.one) << c.choice;
    EXPECT_EQ(pc.scanAll, c.all) << c.choice;
  }
}

// Serial 4102117 is the anchor the table test searches for, so it must not appear in any name or
// model passed in.
svc::DeviceRecord Controller(std::string_view name, std::string_view model, int release,
                             int prototype, int build) {
  svc::DeviceRecord d;
  svc::set_text(d.portName, "/dev/ttyUSB0");
  d.address = 20;
  d.hardwareId = 28;
  d.release = release;
  d.prototype = prototype;
  d.build = build;
  d.serialNumber = 4102117;
  svc::set_text(d.modelNumber, model);
  svc::set_text(d.deviceName, name);
  return d;
}

// Texts from a controller reach the table without a control character, and
// the columns after them stay where a plain name would put them.
TEST(DeviceTable, HostileTextsAreShownHarmlessAndTheColumnsStayAligned) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // The plain row sets the layout: each hostile row must put its serial number at the same column
  // as this one.
  const std::string plain = app::DeviceRow(0, Controller("Lobby AHU", "TQ35210-6100000", 13, 0, 170));
  // The names cover escape sequences, a carriage return, backspaces and delete, and a C1 control
  // both as a lone octet and UTF-8 encoded. They also include a valid accented name and octets
  // that are not valid UTF-8.
  const std::string hostile_names[] = {
      "\x1b[2J\x1b[H", "\x1b]0;pwned\x07", "AB\rCD", "ab\b\b\b\x7f", "\x9b" "31m", "\xc2\x9b" "2J",
      "B\xc3\xbcro", "\xff\xfe"};
  for (const std::string& name : hostile_names) {
    const std::string row = app::DeviceRow(0, Controller(name, "TQ\x1b[1m35210", 13, 0, 170));
    // The last two octets are skipped here because they are the row's own CR LF, which is checked
    // next.
    for (std::size_t i = 0; i + 2 < row.size(); ++i) {
      const auto c = static_cast<unsigned char>(row[i]);
      // An octet from 0x80 to 0x9F passes only after 0xC3, where it is the second octet of a Latin
      // letter. After 0xC2, as in the encoded C1 control, it would be a control.
      EXPECT_FALSE(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F && (i == 0 ||
                   static_cast<unsigned char>(row[i - 1]) != 0xC3)))
          << "octet " << i << " of the row for a name of " << name.size() << " octets";
    }
    EXPECT_EQ(row.substr(row.size() - 2), "\r\n");
    // Everything from the serial number on is where the plain row has it:
    // the serial number starts 44 columns in on both.
    const std::size_t serial = row.find("4102117");
    ASSERT_NE(serial, std::string::npos);
    const std::string before = row.substr(0, serial);
    // The prefix is measured in display columns, not octets. A name with multi-octet or replaced
    // characters must still be padded so the serial starts at the plain row's column.
    EXPECT_EQ(plat::con_printable(before).columns, plain.find("4102117")) << row;
    EXPECT_EQ(row.substr(serial), plain.substr(plain.find("4102117")));
  }
  ::unsetenv("LC_ALL");
}

// A row is marked when its version is below 13.00.170, compared field by field. So 12.00.200 is
// marked while 13.01.000 is not: the prototype outranks any build.
TEST(DeviceTable, TheUpgradeMarkComparesReleaseThenPrototypeThenBuild) {
  struct Case {
    int release, prototype, build;
    bool marked;
  } const cases[] = {{13, 0, 160, true}, {13, 0, 170, false}, {14, 0, 100, false},
                     {12, 0, 200, true}, {13, 1, 0, false},   {13, 0, 171, false}};
  for (const Case& c : cases) {
    const std::string row = app::DeviceRow(0, Controller("AHU", "TQ1", c.release, c.prototype, c.build));
    char version[16];
    // %02d is only a minimum width, so 13, 0, 170 gives "13.00.170".
    std::snprintf(version, sizeof version, "%02d.%02d.%02d", c.release, c.prototype, c.build);
    const std::size_t at = row.find(version);
    ASSERT_NE(at, std::string::npos) << row;
    const std::string after = row.substr(at + std::strlen(version), 2);
    // Two blanks after the version mean no mark; any other two characters count as a mark.
    EXPECT_EQ(after != "  ", c.marked) << row;
  }
}

TEST(ScanSummary, SaysWhatWentWrongBesidesTheControllersFound) {
  // The first count is damaged answers and the second is unreadable controllers. Each nonzero
  // count adds its own CR LF line, with the unreadable line first, and the noun is singular at 1.
  EXPECT_EQ(app::ScanSummary("/dev/ttyUSB0", {}), "");
  EXPECT_EQ(app::ScanSummary("/dev/ttyUSB0", {3, 0}),
            "3 answers on /dev/ttyUSB0 came back damaged: the line may be noisy (check its wiring, "
            "termination and shielding).\r\n");
  EXPECT_EQ(app::ScanSummary("/dev/ttyUSB0", {1, 1}),
            "1 controller on /dev/ttyUSB0 answered but could not be read, and is not listed.\r\n"
            "1 answer on /dev/ttyUSB0 came back damaged: the line may be noisy (check its wiring, "
            "termination and shielding).\r\n");
}

// A controller stuck in its loader gets its identity from the device
// records, but never another type's.
TEST(LoaderRecords, AreCompletedFromTheRecordsOfTheSameType) {
  const std::string dir = (std::filesystem::current_path() / "loader-records").string();
  // The directory is wiped so records left by an earlier run cannot complete the loader record.
  std::filesystem::remove_all(dir);
  ::setenv(bk::kStateDirEnv, dir.c_str(), 1);
  svc::DeviceRecord stored = Controller("Lobby AHU", "TQ35210-6100000", 13, 0, 160);
  stored.address = 17;
  // The stored record is at address 17 with hardware id 28. The loader record must match both: the
  // cases below change one each and get nothing.
  ASSERT_TRUE(bk::StoreRecords(std::span(&stored, 1)));

  svc::DeviceRecord loader;
  svc::set_text(loader.portName, "/dev/ttyUSB0");
  loader.address = 17;
  loader.inLoader = 1;
  loader.hardwareId = 28;
  svc::set_text(loader.modelNumber, "BOOT28");
  // Each case copies the same loader-only record, so it starts untouched.
  svc::DeviceRecord same = loader;
  app::CompleteLoaderRecord(same);
  EXPECT_EQ(svc::text_of(same.deviceName), "Lobby AHU");
  EXPECT_EQ(svc::text_of(same.modelNumber), "TQ35210-6100000");
  EXPECT_EQ(same.serialNumber, 4102117);
  EXPECT_EQ(same.hardwareId, 28);
  // The stored record has build 160, but only identity fields are taken over, never the version.
  EXPECT_EQ(same.build, 0);  // a loader runs no firmware version
  EXPECT_EQ(same.inLoader, 1);

  svc::DeviceRecord otherType = loader;
  otherType.hardwareId = 23;
  app::CompleteLoaderRecord(otherType);
  EXPECT_EQ(svc::text_of(otherType.deviceName), "");
  EXPECT_EQ(otherType.serialNumber, 0);
  // A record with no match keeps the model number its loader reported.
  EXPECT_EQ(svc::text_of(otherType.modelNumber), "BOOT28");

  svc::DeviceRecord elsewhere = loader;
  elsewhere.address = 18;
  app::CompleteLoaderRecord(elsewhere);
  EXPECT_EQ(elsewhere.serialNumber, 0);
  ::unsetenv(bk::kStateDirEnv);
}

// The question after a failed backup programs the controller only on an
// explicit yes: a slip of the finger, an empty line or anything unclear
// keeps its settings.
TEST(UnsavedSettings, OnlyAYesProgramsTheController) {
  // Spaces and tabs around the answer are ignored, as is case. Only "y" and "yes" count; anything
  // longer or partial is a no.
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes", "  y", "yes  ", "\tyes"}) {
    EXPECT_TRUE(app::IsYes(yes)) << yes;
  }
  for (const char* no : {"", " ", "n", "no", "N", "ye", "yess", "y e s", "1", "ok", "yes please", "oui"}) {
    EXPECT_FALSE(app::IsYes(no)) << no;
  }
}

// A controller left as it was because its settings were not saved: the
// report says so and why, and it did not end as asked; nor did one
// programmed on the technician's word after its backup failed.
TEST(Report, SaysWhyAControllerWasNotProgrammed) {
  auto d = std::make_unique<app::Dialogue>();
  app::DeviceResult& r = d->results[0];
  r.worked = true;
  r.zone = 5;
  r.name = "Lobby";
  r.serialNumber = 4102117;
  r.versionBefore = "13.00.160";
  r.backup = app::StepEnd::Failed;
  r.backupNote = "TQ35210-61000004102117-31.cbi is already in this directory, but it is not a "
                 "whole backup of this controller: it is empty. It is left as it is.";
  r.notProgrammed = true;
  const std::string report = app::Report(*d);
  // A failed backup with programming skipped shows as FAILED then skipped; each note follows on
  // its own line, indented six spaces.
  EXPECT_NE(report.find("FAILED    skipped"), std::string::npos) << report;
  EXPECT_NE(report.find("      backup: " + r.backupNote + "\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("      not programmed: its settings are not saved\r\n"), std::string::npos)
      << report;
  // Without programming, the controller has not ended as asked, even though worked is true.
  EXPECT_FALSE(app::EndedAsAsked(r, true, true));

  struct Case {
    app::StepEnd backup;
    app::StepEnd restore;
    bool asAsked;
  };
  // Restore stays Done in the first four cases, so backup alone decides. Skipped passes, while
  // Failed fails even when the restore succeeded.
  const Case cases[] = {
      {app::StepEnd::Done, app::StepEnd::Done, true},
      {app::StepEnd::UsedExisting, app::StepEnd::Done, true},
      {app::StepEnd::Skipped, app::StepEnd::Done, true},  // in its loader: nothing to read
      {app::StepEnd::Failed, app::StepEnd::Done, false},  // programmed on the technician's word
      {app::StepEnd::Failed, app::StepEnd::Failed, false},
  };
  for (const Case& c : cases) {
    app::DeviceResult programmed;
    // Programming is 0 and foundAgain is true so that only backup and restore vary between cases.
    programmed.programming = 0;
    programmed.foundAgain = true;
    programmed.backup = c.backup;
    programmed.restore = c.restore;
    EXPECT_EQ(app::EndedAsAsked(programmed, true, true), c.asAsked)
        << static_cast<int>(c.backup) << " " << static_cast<int>(c.restore);
  }
}

}  // namespace
