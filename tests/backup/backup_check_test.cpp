// Whether a backup file is a whole backup of one controller: a table of
// files octet by octet (the hostile ones a working directory may hold, and
// the damage a file may suffer), then what is found under a file's name:
// links, directories and pipes are never followed, opened for reading or
// waited on.
#include "backup/backup_check.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using Octets = std::vector<std::uint8_t>;
using bk::BackupFault;

constexpr const char* kModel = "TQ35210-6100000";
constexpr std::int32_t kSerial = 4102117;

Octets Cat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A member: its number, then its tagged value.
Octets Member(std::uint8_t number, const Octets& tagged) { return Cat({{number}, tagged}); }
Octets Text(const std::string& s) {
  Octets t(s.size() + 3, 0);
  t[0] = 0x09;
  t[1] = static_cast<std::uint8_t>(s.size() + 1);
  std::copy(s.begin(), s.end(), t.begin() + 2);
  return t;
}
Octets Number(std::uint8_t type, std::uint32_t v) {
  return {type, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// A record: its length, then class, instance, member count and members.
Octets Record(std::uint8_t cls, std::uint8_t instance, std::initializer_list<Octets> members) {
  Octets body{cls, instance, static_cast<std::uint8_t>(members.size())};
  for (const Octets& m : members) body.insert(body.end(), m.begin(), m.end());
  return Cat({{static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)},
              body});
}
Octets Identity(const std::string& model = kModel, std::uint32_t serial = kSerial,
                std::uint8_t serialType = 5) {
  return Record(1, 1,
                {Member(1, Number(5, 28)), Member(7, Number(serialType, serial)),
                 Member(9, Text(model)), Member(11, Text("Lobby"))});
}
// A backup as a run writes it: the identity first, then the other lists.
Octets Whole() {
  return Cat({Identity(), Record(1, 2, {Member(1, Text("Panel"))}),
              Record(3, 1, {Member(5, {0x01, 0x07}), Member(7, {0x07, 0x01, 0x02})}),
              Record(3, 2, {Member(1, {0x01, 0x14})}),
              Record(21, 1, {Member(1, Text("Supply air")), Member(2, Number(8, 0x41A00000))}),
              Record(21, 2, {Member(1, Text("Return air")), Member(2, Number(8, 0x41980000))}),
              Record(21, 3, {Member(1, Text("Outside air")), Member(2, {0x0E, 2, 1, 2, 3, 4, 5, 6, 7, 8})}),
              Record(22, 1, {Member(1, {0x0A, 4, 1, 2, 3, 4}), Member(2, {0x0B}), Member(3, {0xFF}),
                             Member(4, {0x0F, 1, 0x12, 0x34}), Member(5, {0x0C, 1, 2, 3}),
                             Member(6, {0x0D, 1, 2, 3}), Member(7, {0x10})})});
}

TEST(BackupCheck, OnlyAWholeBackupOfThisControllerPasses) {
  std::mt19937 random(22);
  Octets noise(600);
  for (auto& o : noise) o = static_cast<std::uint8_t>(random());
  const Octets whole = Whole();
  ASSERT_GT(whole.size(), 150u);
  // Where the record that octet 150 falls in starts.
  std::uint64_t cut = 0;
  while (cut + 2 + whole[cut] + (whole[cut + 1] << 8) <= 150) cut += 2u + whole[cut] + (whole[cut + 1] << 8);

  struct Case {
    const char* what;
    Octets file;
    BackupFault fault;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"a whole backup", whole, BackupFault::None, 0},
      {"the identity alone", Identity(), BackupFault::None, 0},
      {"a serial number of type 6", Identity(kModel, kSerial, 6), BackupFault::None, 0},
      {"an empty file", {}, BackupFault::Empty, 0},
      {"40 zero octets, then a whole backup", Cat({Octets(40, 0), whole}), BackupFault::BadLength, 0},
      {"random octets", noise, BackupFault::BadLength, 0},
      {"a whole backup cut at 150 octets", Octets(whole.begin(), whole.begin() + 150),
       BackupFault::CutShort, cut},
      {"cut inside a length", Cat({whole, {0x05}}), BackupFault::CutShort, whole.size()},
      {"a huge length first", Cat({{0xFF, 0xFF}, whole}), BackupFault::BadLength, 0},
      {"a length of 511", Cat({whole, {0xFF, 0x01}, Octets(511, 1)}), BackupFault::BadLength,
       whole.size()},
      {"a length too short for class, instance and count", Cat({whole, {0x02, 0x00, 3, 1}}),
       BackupFault::BadLength, whole.size()},
      {"an octet left over after the members", Cat({whole, {0x06, 0x00, 3, 1, 1, 5, 0x0B, 0}}),
       BackupFault::BadRecord, whole.size()},
      {"fewer members than the count says", Cat({whole, {0x05, 0x00, 3, 1, 2, 5, 0x0B}}),
       BackupFault::BadRecord, whole.size()},
      {"a value cut by its record's end", Cat({whole, {0x06, 0x00, 3, 1, 1, 5, 0x05, 0}}),
       BackupFault::BadRecord, whole.size()},
      {"a type code the form does not have", Cat({whole, Record(3, 1, {Member(5, {0x13, 1})})}),
       BackupFault::BadRecord, whole.size()},
      {"a record of class 16", Cat({whole, Record(16, 1, {Member(9, {0x07, 1, 0x6A})})}),
       BackupFault::NeverBackedUp, whole.size()},
      {"no identity record", Record(3, 1, {Member(5, {0x01, 0x07})}), BackupFault::NoIdentity, 0},
      {"an identity record of another instance only", Record(1, 2, {Member(1, Text("Panel"))}),
       BackupFault::NoIdentity, 0},
      {"an identity without its serial number",
       Record(1, 1, {Member(1, Number(5, 28)), Member(9, Text(kModel))}),
       BackupFault::NoIdentityNumbers, 0},
      {"a serial number of a type no identity has",
       Record(1, 1, {Member(7, {0x03, 0, 1}), Member(9, Text(kModel))}),
       BackupFault::NoIdentityNumbers, 0},
      {"another controller's backup (serial number)", Identity(kModel, kSerial + 1),
       BackupFault::OtherController, 0},
      {"another controller's backup (model number)", Identity("TQ35210-6100001"),
       BackupFault::OtherController, 0},
      {"a second identity of another controller",
       Cat({whole, Identity(kModel, 7)}), BackupFault::OtherController, whole.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same verdict however the octets come.
    for (const std::size_t piece : {c.file.size() + 1, std::size_t{1}, std::size_t{7}}) {
      bk::BackupChecker checker(kModel, kSerial);
      for (std::size_t at = 0; at < c.file.size(); at += piece) {
        checker.Feed(std::span<const std::uint8_t>(c.file).subspan(at, std::min(piece, c.file.size() - at)));
      }
      const bk::BackupCheck check = checker.End();
      EXPECT_EQ(check.fault, c.fault) << "in pieces of " << piece << ": " << bk::DescribeFault(check);
      EXPECT_EQ(check.offset, c.offset) << "in pieces of " << piece;
    }
  }
  // A serial number above 2^31 (written as a negative number in the file
  // name) is this controller's when it is the one read.
  EXPECT_TRUE(bk::CheckBackup(Identity(kModel, 0xFFFFFFFFu, 6), kModel, -1).whole());
}

TEST(BackupCheck, SaysWhatIsWrongInWords) {
  EXPECT_EQ(bk::DescribeFault(bk::CheckBackup({}, kModel, kSerial)), "it is empty");
  EXPECT_EQ(bk::DescribeFault(bk::CheckBackup(Octets(40, 0), kModel, kSerial)),
            "its record at offset 0 gives a length of 0 octets, which no record has");
  // Another controller's texts reach the screen harmless.
  const std::string other =
      bk::DescribeFault(bk::CheckBackup(Identity("TQ\x1b[2J", 7), kModel, kSerial));
  EXPECT_EQ(other, "it holds the settings of another controller (model number TQ?[2J, serial number 7)");
}

#if !defined(_WIN32)  // links and pipes; the Windows backend's own tests open reparse points
// Files under the backup's name, as a hostile or careless hand may leave
// them; each judged without being followed, and left as it was.
class BackupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = previous_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
  }
  void TearDown() override { fs::current_path(previous_); }
  static void Write(const fs::path& p, const Octets& o) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(o.data()),
                                             static_cast<std::streamsize>(o.size()));
  }
  fs::path previous_;
  fs::path dir_;
};

TEST_F(BackupFile, IsAPlainFileOrNothing) {
  const fs::path outside = dir_ / "elsewhere.cbi";  // outside the working directory
  Write(outside, Whole());
  const auto outsideTime = fs::last_write_time(outside);
  Write("whole.cbi", Whole());
  fs::create_directory("directory.cbi");
  fs::create_symlink("no-such-file", "dangling.cbi");
  fs::create_symlink(outside, "link.cbi");
  ASSERT_EQ(::mkfifo("pipe.cbi", 0600), 0);
  {
    std::ofstream big("big.cbi");
  }
  fs::resize_file("big.cbi", bk::kBackupSizeMax + 1);  // sparse: takes no room

  struct Case {
    const char* name;
    BackupFault fault;
    plat::EntryKind kind;
  };
  const Case cases[] = {
      {"whole.cbi", BackupFault::None, plat::EntryKind::Regular},
      {"missing.cbi", BackupFault::Missing, plat::EntryKind::Regular},
      {"directory.cbi", BackupFault::NotAFile, plat::EntryKind::Directory},
      {"dangling.cbi", BackupFault::NotAFile, plat::EntryKind::Link},
      {"link.cbi", BackupFault::NotAFile, plat::EntryKind::Link},
      {"pipe.cbi", BackupFault::NotAFile, plat::EntryKind::Other},  // no writer: never waited on
      {"big.cbi", BackupFault::TooLarge, plat::EntryKind::Regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::File opened;
    const bk::BackupCheck check = bk::CheckBackupFile(c.name, kModel, kSerial, &opened);
    EXPECT_EQ(check.fault, c.fault) << bk::DescribeFault(check);
    if (c.fault == BackupFault::NotAFile) {
      EXPECT_EQ(check.kind, c.kind);
    }
    EXPECT_EQ(opened.is_open(), c.fault == BackupFault::None);
  }
  // A whole file is handed over at its start, ready to be read.
  plat::File opened;
  ASSERT_TRUE(bk::CheckBackupFile("whole.cbi", kModel, kSerial, &opened).whole());
  std::array<std::uint8_t, 2> head{};
  ASSERT_EQ(opened.read(head.data(), head.size()), 2);
  EXPECT_EQ(head[0], Whole()[0]);

  // Everything is where and as it was.
  EXPECT_EQ(plat::entry_kind("directory.cbi"), plat::EntryKind::Directory);
  EXPECT_EQ(plat::entry_kind("dangling.cbi"), plat::EntryKind::Link);
  EXPECT_EQ(plat::entry_kind("link.cbi"), plat::EntryKind::Link);
  EXPECT_EQ(plat::entry_kind("pipe.cbi"), plat::EntryKind::Other);
  EXPECT_EQ(fs::last_write_time(outside), outsideTime);
  EXPECT_EQ(fs::file_size(outside), Whole().size());
}

#endif

}  // namespace
