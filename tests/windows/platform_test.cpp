// The Windows backend of the platform layer: port names, serial open
// failures, file semantics the backup relies on, the 2 ms timer, sleeps and
// thread priorities, and the console when it is not a console.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/sync.h"

#include <windows.h>

namespace {

TEST(PortNames, DevicePathPrefixesShortComNamesOnly) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"COM3", "\\\\.\\COM3"},
      {"com12", "\\\\.\\com12"},
      {"Com255", "\\\\.\\Com255"},
      {"COM1234", "COM1234"},  // 7 characters: used as given
      {"COMA", "\\\\.\\COMA"},
      {"\\\\.\\Com12", "\\\\.\\Com12"},
      {"CNCA0", "CNCA0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::serial_device_path(c.name), c.path);
  }
}

TEST(PortNames, ShortNameIsAfterTheLastSeparator) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"\\\\.\\Com12", "Com12"},
      {"Com3", "Com3"},
      {"//./COM4", "COM4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::serial_port_short_name(c.name), c.shown);
  }
}

TEST(Serial, OpenFailuresSayWhy) {
  plat::Serial s;
  EXPECT_EQ(s.open("COM254", 38400), plat::SerialError::NotFound);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.open("COM254", 57600), plat::SerialError::BadSetting) << "rate checked first";
  // The null device opens, but has no line settings.
  EXPECT_EQ(s.open("NUL", 38400), plat::SerialError::NotASerialPort);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.read(nullptr, 1), -1);
  EXPECT_FALSE(s.discard_input());
  EXPECT_FALSE(s.take_receive_error());
  const std::string text = plat::serial_error_text(plat::SerialError::Busy, "\\\\.\\Com12");
  EXPECT_NE(text.find("in use by another program"), std::string::npos) << text;
}

TEST(Serial, Rs485ModeAskedForIsToldToBeLinuxOnly) {
  plat::LineMode mode;
  mode.rs485_asked = true;
  mode.rs485_request = {true, 0, 0};
  const std::string text = plat::rs485_notice(mode, "COM7");
  EXPECT_EQ(text.rfind("COM7: RS-485 mode (--rs485) is not available on Windows; ktflash goes on "
                       "without it.",
                       0),
            0u)
      << text;
  mode.rs485_asked = false;
  EXPECT_EQ(plat::rs485_notice(mode, "COM7"), "");
}

TEST(Serial, PortListHoldsOnlyPortsThatOpen) {
  // Whatever this machine has: every name listed must open now, and none is
  // the null device or a name of the wrong form.
  for (const std::string& p : plat::list_serial_ports()) {
    SCOPED_TRACE(p);
    const std::string_view shown = plat::serial_port_short_name(p);
    EXPECT_EQ(shown.substr(0, 3), "Com");
    EXPECT_EQ(p.size() > 6, p.rfind("\\\\.\\", 0) == 0);
    EXPECT_TRUE(plat::serial_port_opens(p));
  }
}

// CTest runs each case as a process of its own, several at once in the
// same working directory: each uses file names of its own.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Own("a.cbi");
    b_ = Own("b.cbi");
    c_ = Own("c.txt");
    for (const std::string& f : {a_, b_, c_}) plat::delete_file(f.c_str());
  }
  void TearDown() override {
    for (const std::string& f : {a_, b_, c_}) plat::delete_file(f.c_str());
  }
  static std::string Own(const char* name) {
    return std::to_string(::GetCurrentProcessId()) + "-" + name;
  }
  static std::string Contents(const std::string& path) {
    plat::File f = plat::File::open_existing(path.c_str());
    std::string s(64, '\0');
    const long n = f.read(s.data(), s.size());
    s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return s;
  }
  std::string a_, b_, c_;
};

TEST_F(Files, CreateNewRefusesAnExistingFileAndLeavesIt) {
  {
    plat::File f = plat::File::create_new(a_.c_str());
    ASSERT_TRUE(f.is_open());
    ASSERT_EQ(f.write("old", 3), 3);
  }
  plat::FileError err = plat::FileError::None;
  plat::File again = plat::File::create_new(a_.c_str(), &err);
  EXPECT_FALSE(again.is_open());
  EXPECT_EQ(err, plat::FileError::Exists);
  EXPECT_EQ(Contents(a_.c_str()), "old");
}

TEST_F(Files, AFileStillOpenCanBeDeleted) {
  // The interruption handler deletes a backup file the worker holds open.
  plat::File f = plat::File::create_new(a_.c_str());
  ASSERT_TRUE(f.is_open());
  EXPECT_TRUE(plat::delete_file(a_.c_str()));
  f.close();
  EXPECT_FALSE(plat::file_exists(a_.c_str()));
}

TEST_F(Files, RenameNeverReplaces) {
  ASSERT_TRUE(plat::append_to_file(a_.c_str(), "new"));
  ASSERT_TRUE(plat::append_to_file(b_.c_str(), "kept"));
  EXPECT_FALSE(plat::rename_no_replace(a_.c_str(), b_.c_str()));
  EXPECT_EQ(Contents(b_.c_str()), "kept");
  EXPECT_EQ(Contents(a_.c_str()), "new");
  plat::delete_file(b_.c_str());
  EXPECT_TRUE(plat::rename_no_replace(a_.c_str(), b_.c_str()));
  EXPECT_EQ(Contents(b_.c_str()), "new");
  EXPECT_FALSE(plat::file_exists(a_.c_str()));
}

TEST_F(Files, SeekReadAppendAndSize) {
  ASSERT_TRUE(plat::append_to_file(c_.c_str(), "0123"));
  ASSERT_TRUE(plat::append_to_file(c_.c_str(), "4567"));
  plat::File f = plat::File::open_existing(c_.c_str());
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.size(), 8);
  ASSERT_TRUE(f.seek(6));
  char two[2] = {};
  EXPECT_EQ(f.read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "67");
  EXPECT_EQ(f.read(two, 2), 0) << "at the end";
  EXPECT_EQ(f.write("x", 1), -1) << "opened for reading";
}

// A backup file is opened only when it is a plain file: a directory (and a
// link, a reparse point) is refused with what it is.
TEST_F(Files, OpenRegularOpensAPlainFileAndNothingElse) {
  ASSERT_TRUE(plat::append_to_file("a.cbi", "saved"));
  ::RemoveDirectoryA("d.cbi");
  ASSERT_TRUE(::CreateDirectoryA("d.cbi", nullptr));
  plat::EntryKind kind = plat::EntryKind::Missing;
  plat::File f = plat::File::open_regular("a.cbi", &kind);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(kind, plat::EntryKind::Regular);
  char five[5] = {};
  EXPECT_EQ(f.read(five, 5), 5);
  EXPECT_EQ(std::string(five, 5), "saved");
  EXPECT_FALSE(plat::File::open_regular("d.cbi", &kind).is_open());
  EXPECT_EQ(kind, plat::EntryKind::Directory);
  EXPECT_EQ(plat::entry_kind("d.cbi"), plat::EntryKind::Directory);
  EXPECT_FALSE(plat::File::open_regular("no-such.cbi", &kind).is_open());
  EXPECT_EQ(kind, plat::EntryKind::Missing);
  EXPECT_EQ(plat::entry_kind("no-such.cbi"), plat::EntryKind::Missing);
  EXPECT_EQ(plat::entry_kind("a.cbi"), plat::EntryKind::Regular);
  ::RemoveDirectoryA("d.cbi");
}

TEST_F(Files, MissingFilesAndErrorWords) {
  plat::FileError err = plat::FileError::None;
  EXPECT_FALSE(plat::File::open_existing("no-such.cbi", false, &err).is_open());
  EXPECT_EQ(err, plat::FileError::NotFound);
  EXPECT_FALSE(plat::errno_text(plat::last_file_errno()).empty());
  EXPECT_FALSE(plat::delete_file("no-such.cbi"));
  EXPECT_TRUE(plat::directory_accepts_new_file(".", "flashtest"));
}

TEST(Timer, TwoMillisecondTicksNeverOutrunRealTime) {
  std::atomic<int> ticks{0};
  plat::PeriodicTimer t;
  const std::uint64_t start = plat::monotonic_us();
  ASSERT_TRUE(t.start(2, [&] { ticks.fetch_add(1); }));
  EXPECT_FALSE(t.start(2, [] {})) << "already running";
  plat::sleep_ms(500);
  t.stop();
  const std::uint64_t elapsed_ms = (plat::monotonic_us() - start) / 1000u;
  const int counted = ticks.load();
  EXPECT_LE(counted, static_cast<int>(elapsed_ms / 2) + 1);
  // A loaded machine (or wine) loses ticks; half of them is the floor here.
  EXPECT_GE(counted, static_cast<int>(elapsed_ms / 4));
  plat::sleep_ms(20);
  EXPECT_EQ(ticks.load(), counted) << "no tick after stop()";
  EXPECT_FALSE(t.running());
}

TEST(Timer, StopFromInsideATickEndsIt) {
  std::atomic<int> ticks{0};
  plat::PeriodicTimer t;
  ASSERT_TRUE(t.start(2, [&] {
    if (ticks.fetch_add(1) == 4) t.stop();
  }));
  plat::sleep_ms(100);
  EXPECT_EQ(ticks.load(), 5);
  EXPECT_FALSE(t.running());
  ASSERT_TRUE(t.start(2, [&] { ticks.fetch_add(1); })) << "it starts again";
  t.stop();
}

TEST(Clocks, ShortSleepsAreShort) {
  // The link's loops sleep 1 to 10 ms; at the system's default 15.6 ms
  // granularity every step would take 16 ms.
  const std::uint64_t start = plat::monotonic_us();
  for (int i = 0; i < 50; ++i) plat::sleep_ms(2);
  const std::uint64_t took_ms = (plat::monotonic_us() - start) / 1000u;
  EXPECT_GE(took_ms, 100u);
  EXPECT_LT(took_ms, 500u);
  // Wall clock: after 2020, before 2100.
  EXPECT_GT(plat::wall_clock_us(), 1577836800ull * 1000000u);
  EXPECT_LT(plat::wall_clock_us(), 4102444800ull * 1000000u);
}

TEST(Threads, PrioritiesAreRaisedAndBodiesRun) {
  const struct {
    plat::Priority p;
    bool raised;
  } cases[] = {
      {plat::Priority::Normal, false},
      {plat::Priority::AboveNormal, true},
      {plat::Priority::TimeCritical, true},
  };
  for (const auto& c : cases) {
    std::atomic<bool> ran{false};
    std::atomic<bool> raised{false};
    plat::Thread t;
    ASSERT_TRUE(t.start([&] {
      raised = plat::raise_current_thread_priority(c.p);
      ran = true;
    }));
    t.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(raised.load(), c.raised);
  }
}

TEST(Console, WithoutAConsoleTheCursorIsNotMoved) {
  // CTest runs the tests with pipes for standard output.
  if (plat::con_stdout_is_terminal()) GTEST_SKIP() << "run on a console";
  const plat::ConsolePos p = plat::con_get_cursor();
  EXPECT_EQ(p.col, 0);
  EXPECT_EQ(p.row, 0);
  EXPECT_FALSE(plat::con_set_cursor({3, 1}));
  EXPECT_FALSE(plat::con_clear_row(1));
  EXPECT_FALSE(plat::con_utf8());
}

}  // namespace
