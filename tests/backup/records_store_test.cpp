#include "backup/records_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using bk::StoredValue;
using bk::ValueType;
using svc::DeviceRecord;

DeviceRecord make_record(const char* port, std::uint8_t address, std::int32_t serial,
                         const char* model = "TQ1234-6ABCDEF", const char* name = "AHU 3") {
  DeviceRecord r;
  svc::set_text(r.portName, port);
  r.address = address;
  r.hardwareId = 28;
  r.softwareId = 7;
  r.release = 13;
  r.prototype = 0;
  r.build = 160;
  r.serialNumber = serial;
  svc::set_text(r.modelNumber, model);
  svc::set_text(r.deviceName, name);
  return r;
}

std::string key_of(const char* port, int address) {
  return std::string(bk::kNetworkKey) + "\\" + port + "\\" + std::to_string(address);
}

class RecordsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::current_path() /
           ("store-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    db_ = (dir_ / "nested" / "device-records.sqlite").string();
  }
  std::filesystem::path dir_;
  std::string db_;
};

TEST_F(RecordsStore, StoresTheEightValuesInOrderAndRecallsThem) {
  const DeviceRecord r = make_record("/dev/ttyUSB0", 17, -1);
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&r, 1)));

  const auto values = bk::ReadKey(db_, key_of("ttyUSB0", 17));
  ASSERT_EQ(values.size(), 8u);
  const char* names[] = {"Model Number", "Device Name", "Serial Number", "Hardware Id",
                         "Software Id",  "Release",     "Prototype",     "Build"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(values[i].name, names[i]);
    EXPECT_EQ(values[i].type, i < 2 ? ValueType::Text : ValueType::Number);
  }
  EXPECT_EQ(values[0].text, "TQ1234-6ABCDEF");
  EXPECT_EQ(values[2].number, 0xFFFFFFFFu);  // serial number -1 kept as its 32 bits

  DeviceRecord back;
  svc::set_text(back.portName, "ttyUSB0");
  back.address = 17;
  back.inLoader = 1;
  ASSERT_TRUE(bk::RecallRecord(db_, back));
  EXPECT_EQ(svc::text_of(back.modelNumber), "TQ1234-6ABCDEF");
  EXPECT_EQ(svc::text_of(back.deviceName), "AHU 3");
  EXPECT_EQ(back.serialNumber, -1);
  EXPECT_EQ(back.hardwareId, 28);
  EXPECT_EQ(back.softwareId, 7);
  EXPECT_EQ(back.release, 13);
  EXPECT_EQ(back.prototype, 0);
  EXPECT_EQ(back.build, 160);
  EXPECT_EQ(back.inLoader, 1);  // not part of the stored identity
}

TEST_F(RecordsStore, LoaderListingsAreNeverStoredNorOverwriteAnIdentity) {
  DeviceRecord controller = make_record("ttyUSB0", 16, 1001);
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&controller, 1)));

  DeviceRecord loader = make_record("ttyUSB0", 16, 0, "XXXXXXXXXXXXXXX", "");
  loader.inLoader = 1;
  DeviceRecord other_loader = make_record("ttyUSB0", 20, 0, "XXXXXXXXXXXXXXX", "");
  other_loader.inLoader = 1;
  const DeviceRecord both[] = {loader, other_loader};
  ASSERT_TRUE(bk::StoreRecords(db_, both));

  EXPECT_EQ(bk::ReadKey(db_, key_of("ttyUSB0", 16))[0].text, "TQ1234-6ABCDEF");
  EXPECT_TRUE(bk::ReadKey(db_, key_of("ttyUSB0", 20)).empty());
}

TEST_F(RecordsStore, AMovedControllerLeavesBothAddressKeys) {
  DeviceRecord r = make_record("ttyUSB0", 17, 42);
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&r, 1)));
  r.address = 18;
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&r, 1)));
  const auto keys = bk::ListKeys(db_);
  EXPECT_NE(std::find(keys.begin(), keys.end(), key_of("ttyUSB0", 17)), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), key_of("ttyUSB0", 18)), keys.end());
  EXPECT_EQ(bk::ReadKey(db_, key_of("ttyUSB0", 17))[2].number, 42u);
  EXPECT_EQ(bk::ReadKey(db_, key_of("ttyUSB0", 18))[2].number, 42u);
}

TEST_F(RecordsStore, PortNamesDifferingBeforeTheLastSlashShareAKey) {
  EXPECT_EQ(bk::PortKeyName("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(bk::PortKeyName("/tmp/ktsim/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(bk::PortKeyName("ttyUSB0"), "ttyUSB0");

  const DeviceRecord a = make_record("/dev/ttyUSB0", 5, 1, "A-MODEL");
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&a, 1)));
  const DeviceRecord b = make_record("/tmp/x/ttyUSB0", 5, 2, "B-MODEL");
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&b, 1)));
  const auto values = bk::ReadKey(db_, key_of("ttyUSB0", 5));
  ASSERT_EQ(values.size(), 8u);  // overwritten in place, order kept
  EXPECT_EQ(values[0].name, "Model Number");
  EXPECT_EQ(values[0].text, "B-MODEL");
}

TEST_F(RecordsStore, RecallOfAnUnknownControllerLeavesTheRecordUntouched) {
  DeviceRecord r = make_record("ttyUSB1", 30, 77, "KEEP-ME");
  const DeviceRecord before = r;
  EXPECT_FALSE(bk::RecallRecord(db_, r));  // no store at all yet

  const DeviceRecord stored = make_record("ttyUSB1", 31, 1);
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&stored, 1)));
  EXPECT_FALSE(bk::RecallRecord(db_, r));  // store exists, key does not
  EXPECT_EQ(svc::text_of(r.modelNumber), svc::text_of(before.modelNumber));
  EXPECT_EQ(r.serialNumber, before.serialNumber);
}

TEST_F(RecordsStore, AMissingValueLeavesItsFieldAsItWas) {
  const DeviceRecord stored = make_record("ttyUSB0", 21, 5);
  ASSERT_TRUE(bk::StoreRecords(db_, std::span(&stored, 1)));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM vals WHERE name = 'Build';", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  DeviceRecord r;
  svc::set_text(r.portName, "ttyUSB0");
  r.address = 21;
  r.build = 999;
  ASSERT_TRUE(bk::RecallRecord(db_, r));
  EXPECT_EQ(r.build, 999);
  EXPECT_EQ(r.serialNumber, 5);
}

TEST_F(RecordsStore, AStoreThatCannotBeCreatedReportsFalse) {
  std::filesystem::create_directories(dir_);
  const std::string blocker = (dir_ / "file").string();
  { FILE* f = std::fopen(blocker.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  const DeviceRecord r = make_record("ttyUSB0", 4, 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(bk::StoreRecords(blocker + "/sub/device-records.sqlite", std::span(&r, 1)));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot open the device records store"),
            std::string::npos);
}

// Runs `body` in a child process and returns its pid.
template <class F>
pid_t spawn(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "cannot open";
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check;",
      [](void* out, int, char** cols, char**) {
        *static_cast<std::string*>(out) += cols[0] ? cols[0] : "";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

TEST_F(RecordsStore, TwoProgramsWritingAtOnceLoseNothing) {
  constexpr int kRounds = 40;
  auto writer = [this](const char* port) {
    return [this, port] {
      for (int i = 0; i < kRounds; ++i) {
        DeviceRecord batch[3];
        for (int j = 0; j < 3; ++j) batch[j] = make_record(port, static_cast<std::uint8_t>(i * 3 + j), i);
        if (!bk::StoreRecords(db_, batch)) {
          std::fflush(stdout);  // the store said why
          _exit(1);
        }
      }
    };
  };
  const pid_t a = spawn(writer("ttyUSB0"));
  const pid_t b = spawn(writer("ttyUSB1"));
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  for (const char* port : {"ttyUSB0", "ttyUSB1"}) {
    for (int k = 0; k < kRounds * 3; ++k) {
      const auto values = bk::ReadKey(db_, key_of(port, k));
      ASSERT_EQ(values.size(), 8u) << port << " " << k;
      EXPECT_EQ(values[2].number, static_cast<std::uint32_t>(k / 3));
    }
  }
  EXPECT_EQ(integrity(db_), "ok");
}

TEST_F(RecordsStore, AWriterKilledMidWriteLeavesNoHalfWrittenRecord) {
  // Seed the store so the killed writer overwrites existing records.
  {
    DeviceRecord seed[20];
    for (int j = 0; j < 20; ++j) seed[j] = make_record("ttyUSB0", static_cast<std::uint8_t>(j), 0);
    ASSERT_TRUE(bk::StoreRecords(db_, seed));
  }
  const pid_t w = spawn([this] {
    for (int i = 1;; ++i) {
      DeviceRecord batch[20];
      for (int j = 0; j < 20; ++j) batch[j] = make_record("ttyUSB0", static_cast<std::uint8_t>(j), i);
      bk::StoreRecords(db_, batch);
    }
  });
  usleep(300 * 1000);
  kill(w, SIGKILL);
  int status = 0;
  waitpid(w, &status, 0);

  EXPECT_EQ(integrity(db_), "ok");
  // Every record of the batch carries the same serial number: the killed
  // transaction is either wholly there or wholly absent.
  const auto first = bk::ReadKey(db_, key_of("ttyUSB0", 0));
  ASSERT_EQ(first.size(), 8u);
  for (int j = 0; j < 20; ++j) {
    const auto values = bk::ReadKey(db_, key_of("ttyUSB0", j));
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[2].number, first[2].number) << "record " << j;
  }
}

}  // namespace
