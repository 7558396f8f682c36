// Serial lines and pseudo-terminals, exercised on real pty pairs: the
// program's side opens the slave like a serial device, the test plays the
// far end of the line on the master.
#include "platform/files.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using plat::ReadTimeouts;
using plat::SerialError;
using Octets = std::vector<std::uint8_t>;

constexpr int kPatienceMs = 10000;  // what "eventually" means on a busy machine

std::string working_dir() {
  char buf[4096];
  return std::string(::getcwd(buf, sizeof buf));
}

// A name in the working directory of this test process alone: the cases of
// one test program run side by side in the same directory.
std::string scratch(const std::string& name) {
  return working_dir() + "/" + std::to_string(::getpid()) + "-" + name;
}

// Reads n octets from the master side, waiting up to kPatienceMs.
Octets master_read(plat::PtyEndpoint& pty, std::size_t n) {
  Octets out;
  const std::uint32_t start = plat::monotonic_ms();
  std::vector<bool> ready;
  while (out.size() < n && plat::monotonic_ms() - start < kPatienceMs) {
    plat::poll_readable({pty.master_fd()}, 100, ready);
    std::uint8_t buf[4096];
    const long r = pty.read(buf, std::min(sizeof buf, n - out.size()));
    if (r < 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

void master_write(plat::PtyEndpoint& pty, const Octets& data) {
  std::size_t done = 0;
  const std::uint32_t start = plat::monotonic_ms();
  while (done < data.size() && plat::monotonic_ms() - start < kPatienceMs) {
    const long w = pty.write(data.data() + done, data.size() - done);
    ASSERT_GE(w, 0);
    done += static_cast<std::size_t>(w);
    if (w == 0) plat::sleep_ms(1);
  }
  ASSERT_EQ(done, data.size());
}

// Reads until n octets came or the read style gives up with nothing.
Octets serial_read(plat::Serial& s, std::size_t n) {
  Octets out(n);
  std::size_t got = 0;
  while (got < n) {
    const long r = s.read(out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

class SerialOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.create(scratch("ttyV0")));
    ASSERT_EQ(port_.open(pty_.slave_path(), 38400), SerialError::None)
        << plat::serial_error_text(SerialError::Io, pty_.slave_path());
  }

  plat::PtyEndpoint pty_;
  plat::Serial port_;
};

// ----------------------------------------------------------------- opening

TEST_F(SerialOnPty, SecondOpenOfTheSameDeviceIsBusyByAnyName) {
  plat::Serial again;
  EXPECT_EQ(again.open(pty_.slave_path(), 38400), SerialError::Busy);
  EXPECT_EQ(again.open(pty_.link_path(), 38400), SerialError::Busy);
  EXPECT_FALSE(again.is_open());
  EXPECT_FALSE(plat::serial_port_opens(pty_.link_path()));

  ASSERT_TRUE(port_.close());
  EXPECT_EQ(again.open(pty_.link_path(), 9600), SerialError::None);
}

TEST_F(SerialOnPty, CloseLiftsTheExclusiveMarkSoOthersCanOpenLater) {
  // The endpoint keeps the slave open, so the tty outlives our close; the
  // mark must not stay behind to refuse every later open by a normal user.
  int excl = -1;
  if (::geteuid() == 0) {  // only root gets past the mark while it is set
    const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    ::close(fd);
  }
  ASSERT_TRUE(port_.close());
  const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  ::close(fd);
}

TEST(SerialOpen, BadNamesAndSettingsGetTheirOwnError) {
  const std::string file = scratch("plain.txt");
  { plat::File f = plat::File::create_always(file); }
  const std::string missing = scratch("no-such-device");
  struct Case {
    std::string name;
    std::uint32_t baud;
    SerialError want;
  };
  const Case cases[] = {
      {missing, 38400, SerialError::NotFound},
      {"", 38400, SerialError::NotFound},
      {file, 38400, SerialError::NotASerialPort},
      {"/dev/null", 38400, SerialError::NotASerialPort},
      {working_dir(), 38400, SerialError::NotASerialPort},  // a directory
  };
  for (const Case& c : cases) {
    plat::Serial s;
    EXPECT_EQ(s.open(c.name, c.baud), c.want) << c.name;
    EXPECT_FALSE(s.is_open()) << c.name;
  }

  plat::PtyEndpoint pty;
  ASSERT_TRUE(pty.create());
  for (const std::uint32_t baud : {0u, 1200u, 57600u, 115200u}) {
    plat::Serial s;
    EXPECT_EQ(s.open(pty.slave_path(), baud), SerialError::BadSetting) << baud;
  }
  // A refused open does not hold the device.
  plat::Serial s;
  EXPECT_EQ(s.open(pty.slave_path(), 9600), SerialError::None);
}

TEST(SerialOpen, BareNameMeansTheDeviceDirectory) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"ttyS1", "/dev/ttyS1"},
      {"/dev/ttyACM0", "/dev/ttyACM0"},
      {"/tmp/ktsim/ttyV0", "/tmp/ktsim/ttyV0"},
      {"./ttyV0", "./ttyV0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::serial_device_path(c.name), c.path) << c.name;

  // A bare name is really looked up there: /dev/null by its bare name is
  // found (and is no serial port), a made-up bare name is not.
  plat::Serial s;
  EXPECT_EQ(s.open("null", 38400), SerialError::NotASerialPort);
  EXPECT_EQ(s.path(), "/dev/null");
  EXPECT_EQ(s.open("ttyNoSuchAdapter99", 38400), SerialError::NotFound);
  EXPECT_EQ(s.path(), "/dev/ttyNoSuchAdapter99");
}

TEST(SerialErrorText, EachErrorSaysWhatToDoAndNamesThePort) {
  const struct {
    SerialError err;
    const char* hint;
  } cases[] = {
      {SerialError::PermissionDenied, "sudo usermod -aG dialout $USER"},
      {SerialError::Busy, "another program"},
      {SerialError::NotFound, "ls /dev/ttyUSB*"},
      {SerialError::NotASerialPort, "not a serial port"},
      {SerialError::BadSetting, "38400"},
      {SerialError::Io, "plug it in again"},
  };
  for (const auto& c : cases) {
    const std::string text = plat::serial_error_text(c.err, "/dev/ttyUSB3");
    EXPECT_NE(text.find("/dev/ttyUSB3"), std::string::npos) << text;
    EXPECT_NE(text.find(c.hint), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

// ------------------------------------------------------------ line settings

TEST_F(SerialOnPty, BaudChangesReachTheLineAndRefusedRatesKeepTheOld) {
  EXPECT_EQ(pty_.slave_baud(), 38400u);
  ASSERT_TRUE(port_.set_baud(9600));
  EXPECT_EQ(pty_.slave_baud(), 9600u);
  EXPECT_EQ(port_.baud(), 9600u);
  ASSERT_TRUE(port_.set_baud(19200));
  EXPECT_EQ(pty_.slave_baud(), 19200u);
  EXPECT_FALSE(port_.set_baud(12345));
  EXPECT_EQ(pty_.slave_baud(), 19200u);
  EXPECT_EQ(port_.baud(), 19200u);

  plat::Serial other;
  ASSERT_TRUE(port_.close());
  ASSERT_EQ(other.open(pty_.path(), 9600), SerialError::None);
  EXPECT_EQ(pty_.slave_baud(), 9600u);
}

TEST_F(SerialOnPty, EveryOctetValuePassesUnchangedBothWays) {
  // Raw line: no echo, no CR/LF translation, no XON/XOFF, no Ctrl+C.
  Octets all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

  ASSERT_EQ(port_.write(all.data(), all.size()), 256);
  EXPECT_EQ(master_read(pty_, 256), all);

  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(2000)));
  master_write(pty_, all);
  EXPECT_EQ(serial_read(port_, 256), all);

  // Nothing came back as echo.
  std::uint8_t b = 0;
  EXPECT_EQ(pty_.read(&b, 1), 0);
  EXPECT_FALSE(port_.take_receive_error());  // a pty keeps no error counts
}

TEST_F(SerialOnPty, LargeWriteWaitsForRoomAndLosesNothing) {
  Octets big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  long written = 0;
  std::thread writer([&] { written = port_.write(big.data(), big.size()); });
  const Octets got = master_read(pty_, big.size());
  writer.join();
  EXPECT_EQ(written, static_cast<long>(big.size()));
  EXPECT_EQ(got, big);
}

// ---------------------------------------------------------- read time-outs

TEST_F(SerialOnPty, ImmediateReadReturnsWhatIsThereAtOnce) {
  std::uint8_t buf[16];
  const std::uint64_t t0 = plat::monotonic_us();
  EXPECT_EQ(port_.read(buf, sizeof buf), 0);
  EXPECT_LT(plat::monotonic_us() - t0, 100000u);

  master_write(pty_, {1, 2, 3});
  Octets got;
  const std::uint32_t start = plat::monotonic_ms();
  while (got.size() < 3 && plat::monotonic_ms() - start < kPatienceMs) {
    const long r = port_.read(buf, sizeof buf);
    ASSERT_GE(r, 0);
    got.insert(got.end(), buf, buf + r);
  }
  EXPECT_EQ(got, (Octets{1, 2, 3}));
}

TEST_F(SerialOnPty, TotalReadWaitsItsTimeOnlyWhenTheLineIsSilent) {
  std::uint8_t buf[8];
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(200)));
  std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.read(buf, sizeof buf), 0);
  std::uint32_t took = plat::monotonic_ms() - t0;
  EXPECT_GE(took, 195u);
  EXPECT_LT(took, 5000u);

  // Data already there: back at once, long before a generous limit.
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(5000)));
  master_write(pty_, {0x55, 0xFF});
  t0 = plat::monotonic_ms();
  EXPECT_EQ(serial_read(port_, 2), (Octets{0x55, 0xFF}));
  EXPECT_LT(plat::monotonic_ms() - t0, 2500u);

  // Data arriving during the wait ends it.
  std::thread late([&] {
    plat::sleep_ms(100);
    master_write(pty_, {0x42});
  });
  t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.read(buf, sizeof buf), 1);
  took = plat::monotonic_ms() - t0;
  late.join();
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_LT(took, 2500u);
}

TEST_F(SerialOnPty, IntervalTotalReturnsTheBurstAfterTheGap) {
  std::uint8_t buf[100];
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::interval_total(50, 1000, 1)));
  master_write(pty_, {1, 2, 3, 4, 5});
  const std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.read(buf, sizeof buf), 5);
  const std::uint32_t took = plat::monotonic_ms() - t0;
  EXPECT_GE(took, 45u);    // it waited for the gap after the burst
  EXPECT_LT(took, 1000u);  // and not for the total of 1100 ms
  EXPECT_EQ(Octets(buf, buf + 5), (Octets{1, 2, 3, 4, 5}));
}

TEST_F(SerialOnPty, IntervalTotalReturnsAsSoonAsTheCountIsComplete) {
  std::uint8_t buf[4];
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::interval_total(3000, 6000, 0)));
  master_write(pty_, {9, 8, 7, 6});
  const std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.read(buf, sizeof buf), 4);
  EXPECT_LT(plat::monotonic_ms() - t0, 2500u);
}

TEST_F(SerialOnPty, IntervalTotalOnASilentLineWaitsTheWholeTotal) {
  std::uint8_t buf[100];
  // 300 ms + 1 ms per requested octet = 400 ms; the interval does not start
  // before the first octet.
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::interval_total(50, 300, 1)));
  const std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.read(buf, sizeof buf), 0);
  const std::uint32_t took = plat::monotonic_ms() - t0;
  EXPECT_GE(took, 395u);
  EXPECT_LT(took, 5000u);
}

TEST_F(SerialOnPty, IntervalTotalStopsAtTheTotalWhileOctetsKeepComing) {
  std::uint8_t buf[1000];
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::interval_total(400, 500, 0)));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::uint8_t one = 0xA5;
    while (!done.load()) {
      if (pty_.write(&one, 1) < 0) break;
      plat::sleep_ms(10);
    }
  });
  const std::uint32_t t0 = plat::monotonic_ms();
  const long got = port_.read(buf, sizeof buf);
  const std::uint32_t took = plat::monotonic_ms() - t0;
  done = true;
  trickle.join();
  EXPECT_GT(got, 1);
  EXPECT_GE(took, 495u);
  EXPECT_LT(took, 5000u);
}

// --------------------------------------------------------- discard, hang-up

TEST_F(SerialOnPty, DiscardInputDropsWhatWaitsAndTheLineGoesOn) {
  master_write(pty_, {1, 2, 3, 4, 5});
  ASSERT_TRUE(port_.discard_input());
  std::uint8_t buf[8];
  EXPECT_EQ(port_.read(buf, sizeof buf), 0);

  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(5000)));
  master_write(pty_, {0xAB});
  EXPECT_EQ(serial_read(port_, 1), Octets{0xAB});
  EXPECT_TRUE(port_.discard_output());
}

TEST_F(SerialOnPty, AClosedAndReopenedSlaveKeepsWorking) {
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(5000)));
  for (int round = 0; round < 3; ++round) {
    const std::uint8_t out = static_cast<std::uint8_t>(0x10 + round);
    ASSERT_EQ(port_.write(&out, 1), 1);
    EXPECT_EQ(master_read(pty_, 1), Octets{out});
    master_write(pty_, {static_cast<std::uint8_t>(0x20 + round)});
    EXPECT_EQ(serial_read(port_, 1), Octets{static_cast<std::uint8_t>(0x20 + round)});

    ASSERT_TRUE(port_.close());
    // The far end sees no hang-up while the program's side is closed.
    std::uint8_t b = 0;
    EXPECT_EQ(pty_.read(&b, 1), 0);
    ASSERT_EQ(port_.open(pty_.link_path(), 38400), SerialError::None);
    ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(5000)));
  }
}

TEST_F(SerialOnPty, ReadReportsADeviceThatWentAway) {
  ASSERT_TRUE(port_.set_read_timeouts(ReadTimeouts::total(5000)));
  pty_.close();
  std::uint8_t buf[4];
  const std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.read(buf, sizeof buf), -1);
  EXPECT_LT(plat::monotonic_ms() - t0, 2500u);
  EXPECT_NE(port_.last_errno(), 0);
  EXPECT_EQ(port_.write(buf, 1), -1);
}

// The link's reader waits here between frames: the wait must end when an
// octet comes (not at its limit), end at its limit on a silent line, read
// nothing itself, and end at once when the far end went away, so that the
// read which follows can report it.
TEST_F(SerialOnPty, WaitReadableEndsWhenAnOctetComesOrTheFarEndGoes) {
  using R = plat::Serial::Readiness;
  EXPECT_EQ(port_.wait_readable(20), R::TimedOut);

  std::thread far_end([this] {
    plat::sleep_ms(50);
    master_write(pty_, {0x55});
  });
  const std::uint32_t t0 = plat::monotonic_ms();
  EXPECT_EQ(port_.wait_readable(kPatienceMs), R::Readable);
  EXPECT_LT(plat::monotonic_ms() - t0, static_cast<std::uint32_t>(kPatienceMs) / 2);
  far_end.join();
  // The octet is still there for the read.
  EXPECT_EQ(port_.wait_readable(0), R::Readable);
  std::uint8_t b = 0;
  EXPECT_EQ(port_.read(&b, 1), 1);
  EXPECT_EQ(b, 0x55);
  EXPECT_EQ(port_.wait_readable(10), R::TimedOut);

  pty_.close();
  const std::uint32_t t1 = plat::monotonic_ms();
  EXPECT_EQ(port_.wait_readable(kPatienceMs), R::Readable);
  EXPECT_LT(plat::monotonic_ms() - t1, static_cast<std::uint32_t>(kPatienceMs) / 2);
  EXPECT_EQ(port_.read(&b, 1), -1);
}

TEST(SerialClosed, OperationsOnAClosedPortFailCleanly) {
  plat::Serial s;
  std::uint8_t b = 0;
  EXPECT_EQ(s.read(&b, 1), -1);
  EXPECT_EQ(s.write(&b, 1), -1);
  EXPECT_FALSE(s.set_baud(9600));
  EXPECT_FALSE(s.set_read_timeouts(ReadTimeouts::total(10)));
  EXPECT_FALSE(s.discard_input());
  EXPECT_FALSE(s.take_receive_error());
  EXPECT_EQ(s.wait_readable(10), plat::Serial::Readiness::Unsupported);
  EXPECT_TRUE(s.close());
}

TEST(SerialMove, TheMovedToPortOwnsTheDevice) {
  plat::PtyEndpoint pty;
  ASSERT_TRUE(pty.create());
  plat::Serial a;
  ASSERT_EQ(a.open(pty.slave_path(), 38400), SerialError::None);
  plat::Serial b(std::move(a));
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_TRUE(b.is_open());
  const std::uint8_t x = 0x77;
  EXPECT_EQ(b.write(&x, 1), 1);
  EXPECT_EQ(master_read(pty, 1), Octets{x});
  plat::Serial c;
  c = std::move(b);
  EXPECT_EQ(c.write(&x, 1), 1);
  c = plat::Serial();  // closes
  plat::Serial d;
  EXPECT_EQ(d.open(pty.slave_path(), 38400), SerialError::None);
}

// ------------------------------------------------------------ pty endpoint

TEST(PtyEndpoint, LinkIsReplacedButNeverAnythingElse) {
  const std::string link = scratch("ttyV1");
  plat::PtyEndpoint first;
  ASSERT_TRUE(first.create(link));
  plat::PtyEndpoint second;
  ASSERT_TRUE(second.create(link));  // an old link is replaced
  char target[256] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), second.slave_path());
  EXPECT_EQ(second.path(), link);

  // Closing the first must not take away the link the second published.
  first.close();
  EXPECT_TRUE(plat::file_exists(link));
  second.close();
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0);

  // A regular file in the way is somebody's data: left alone, create fails.
  const std::string file = scratch("notes.txt");
  {
    plat::File f = plat::File::create_always(file);
    ASSERT_EQ(f.write("keep", 4), 4);
  }
  plat::PtyEndpoint third;
  EXPECT_FALSE(third.create(file));
  EXPECT_FALSE(third.is_open());
  plat::File f = plat::File::open_existing(file);
  char buf[8] = {};
  EXPECT_EQ(f.read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "keep");
}

TEST(PtyEndpoint, PollReportsReadyMastersAndTimesOut) {
  plat::PtyEndpoint a;
  plat::PtyEndpoint b;
  ASSERT_TRUE(a.create());
  ASSERT_TRUE(b.create());
  std::vector<bool> ready;
  EXPECT_EQ(plat::poll_readable({a.master_fd(), b.master_fd()}, 50, ready), 0);
  EXPECT_EQ(ready, (std::vector<bool>{false, false}));

  plat::Serial s;
  ASSERT_EQ(s.open(b.slave_path(), 38400), SerialError::None);
  const std::uint8_t x = 1;
  ASSERT_EQ(s.write(&x, 1), 1);
  EXPECT_EQ(plat::poll_readable({a.master_fd(), b.master_fd()}, kPatienceMs, ready), 1);
  EXPECT_EQ(ready, (std::vector<bool>{false, true}));
}

// ------------------------------------------------------------- port listing

TEST(PortListing, NaturalOrderComparesNumbersByValue) {
  const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"ttyUSB2", "ttyUSB10", true},  {"ttyUSB10", "ttyUSB2", false},
      {"ttyUSB0", "ttyUSB1", true},   {"ttyUSB1", "ttyUSB1", false},
      {"ttyS9", "ttyS10", true},      {"ttyS", "ttyS0", true},
      {"ttyUSB02", "ttyUSB10", true}, {"ttyUSB1", "ttyUSB01", true},
      {"ttyACM0", "ttyUSB0", true},   {"a10b2", "a10b10", true},
      {"", "a", true},                {"a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

class PortListingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch("dev");
    ASSERT_TRUE(plat::make_dirs(dir_));
    for (plat::PtyEndpoint& p : ptys_) ASSERT_TRUE(p.create());
  }
  void link(const std::string& target, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }

  std::string dir_;
  plat::PtyEndpoint ptys_[6];
};

TEST_F(PortListingDir, FamiliesInOrderOnlyPortsThatOpenThenExtras) {
  link(ptys_[0].slave_path(), "ttyUSB10");
  link(ptys_[1].slave_path(), "ttyUSB2");
  link(ptys_[2].slave_path(), "ttyACM0");
  link(ptys_[3].slave_path(), "ttyAMA0");
  link(ptys_[4].slave_path(), "ttyS0");      // a pty is no real UART
  link(ptys_[4].slave_path(), "ttyUSB");     // no number: not a port name
  link(ptys_[4].slave_path(), "console");    // not a serial family
  link(dir_ + "/gone", "ttyUSB3");           // dangling: does not open
  link(ptys_[5].slave_path(), "ttyUSB4");    // held by another user below

  plat::Serial holder;
  ASSERT_EQ(holder.open(dir_ + "/ttyUSB4", 38400), SerialError::None);

  const std::string extra_ok = ptys_[4].slave_path();
  const std::string extra =
      extra_ok + "::" + dir_ + "/missing:" + dir_ + "/ttyUSB2:" + dir_ + "/ttyUSB4";
  const std::vector<std::string> want = {
      dir_ + "/ttyUSB2", dir_ + "/ttyUSB10", dir_ + "/ttyACM0", dir_ + "/ttyAMA0", extra_ok,
  };
  EXPECT_EQ(plat::list_serial_ports_in(dir_, extra), want);
  EXPECT_EQ(plat::list_serial_ports_in(dir_ + "/", {}),
            std::vector<std::string>(want.begin(), want.end() - 1));
  EXPECT_TRUE(plat::list_serial_ports_in(scratch("nothing-here"), {}).empty());
}

TEST_F(PortListingDir, TheEnvironmentAddsDevicesThatOpen) {
  const std::string ok = ptys_[0].slave_path();
  const std::string linked = dir_ + "/sim0";
  link(ptys_[1].slave_path(), "sim0");
  const std::string value = ok + ":" + dir_ + "/absent:" + linked;
  ASSERT_EQ(::setenv(plat::kExtraPortsEnv, value.c_str(), 1), 0);
  const std::vector<std::string> ports = plat::list_serial_ports();
  ::unsetenv(plat::kExtraPortsEnv);
  ASSERT_GE(ports.size(), 2u);
  EXPECT_EQ(ports[ports.size() - 2], ok);
  EXPECT_EQ(ports.back(), linked);  // as given, not resolved
  for (const std::string& p : ports) EXPECT_EQ(p.find("absent"), std::string::npos);
}

}  // namespace
