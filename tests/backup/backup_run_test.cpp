// The backup run over a scripted controller: what is asked, in which order,
// what ends up in the backup file byte for byte, what is written back, and
// what a refusal, a lost reply or a damaged file leads to. The files are
// real, in the case's own directory.
#include "backup/backup_run.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "backup/interrupt_cleanup.h"

namespace {

namespace fs = std::filesystem;
using Octets = std::vector<std::uint8_t>;

Octets Cat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
Octets Bytes(const std::string& s) { return Octets(s.begin(), s.end()); }
void WriteFile(const std::string& name, const Octets& bytes) {
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A controller with parameter lists: class -> instance -> the members of
// the instance, already in their tagged form (member number, then value).
struct Controller {
  std::map<std::uint8_t, std::map<std::uint8_t, Octets>> store;
  std::vector<std::uint8_t> extraClasses;  // listed but holding nothing (16)
  std::string model = "TQ35210-6100000";
  std::uint32_t serial = 4102117;
  // Faults: requests answered with a refusal, or not at all, as the case says.
  std::function<std::optional<std::uint8_t>(const Octets&)> fail;  // a link status, or 0 with a refusal
  std::vector<Octets> written;  // write-instance requests taken

  Octets Answer(const Octets& req) {
    const std::uint8_t service = req[1];
    if (service == 0x02 && req[2] == 0x02) {
      Octets r{0x01, 0x02, 0x02, 0};
      for (const auto& [c, inst] : store) r.push_back(c);
      for (std::uint8_t c : extraClasses) r.push_back(c);
      r[3] = static_cast<std::uint8_t>(r.size() - 4);
      return r;
    }
    if (service == 0x02 && req[2] == 0x03) {
      Octets r{0x01, 0x02, 0x03, req[3], 0};
      for (const auto& [i, members] : store[req[3]]) r.push_back(i);
      r[4] = static_cast<std::uint8_t>(r.size() - 5);
      return r;
    }
    if (service == 0x05) return Cat({{0x01, 0x05, req[2], req[3]}, store[req[2]][req[3]]});
    if (service == 0x0A) {
      written.push_back(req);
      return {0x01, 0x0A, req[2], req[3], req[4]};
    }
    return {0x01, static_cast<std::uint8_t>(service | 0x80)};
  }
};

// Member count and members: the body of a read-instance reply after the
// class and instance.
Octets Members(std::initializer_list<Octets> members) {
  Octets body{static_cast<std::uint8_t>(members.size())};
  for (const Octets& m : members) body.insert(body.end(), m.begin(), m.end());
  return body;
}

class FakeIo : public bk::BackupIo {
 public:
  explicit FakeIo(bk::BackupRun& run, Controller& c) : run_(run), c_(c) {}

  std::vector<Octets> sent;
  std::string printed;
  int searches = 0;
  int commits = 0;
  int ends = 0;
  std::uint32_t slept = 0;

  int OpenPort(std::string_view) override { return 0; }
  int PostRequest(std::string_view, std::uint8_t, std::span<const std::uint8_t> request,
                  std::uint32_t generation) override {
    const Octets req(request.begin(), request.end());
    sent.push_back(req);
    std::optional<std::uint8_t> failure;
    if (c_.fail) failure = c_.fail(req);
    if (failure && *failure != 0) {
      pending_.push_back({generation, {}, *failure});
    } else if (failure) {
      pending_.push_back({generation, {0x01, static_cast<std::uint8_t>(req[1] | 0x80)}, 0});
    } else {
      pending_.push_back({generation, c_.Answer(req), 0});
    }
    return 0;
  }
  // Member reads lost on the line before one is answered (each read's
  // reply counted down, whatever it asked).
  int readsLost = 0;
  int reads = 0;

  int ReadMember(std::string_view, std::uint8_t, std::uint8_t cls, std::uint8_t member,
                 std::uint8_t, svc::Value& v) override {
    ++reads;
    if (readsLost > 0) {
      --readsLost;
      return 4;  // no reply: a link failure
    }
    if (cls == 1 && member == 9) {
      v.type = svc::kTypeText;
      const std::size_t n = c_.model.copy(v.textBuffer.data(), v.textBuffer.size() - 1);
      v.textBuffer[n] = '\0';
      v.text = std::string_view(v.textBuffer.data(), n);
      return 0;
    }
    v.type = svc::kTypeInt32Alt;
    svc::SetSlot(v, cls == 1 && member == 7 ? c_.serial : cls == 1 ? 28u : 106u);
    return 0;
  }
  std::uint8_t WaitForDevice(std::string_view, std::uint8_t, std::uint8_t, std::uint16_t,
                             std::string_view, std::int32_t, std::uint8_t home) override {
    ++searches;
    return home;
  }
  int CommitSettings(std::string_view, std::uint8_t) override {
    ++commits;
    return 1;
  }
  void Print(std::string_view text) override { printed += text; }
  void SleepMs(std::uint32_t ms) override { slept += ms; }
  void SignalEnd() override { ++ends; }

  // Runs the steps, delivering each reply after the step that asked, until
  // the run is idle again. Its status.
  int Run(int maxSteps = 10000) {
    for (int i = 0; i < maxSteps; ++i) {
      bk::StepRun(run_, *this, bk::RunTiming{});
      while (!pending_.empty()) {
        Pending p = pending_.front();
        pending_.pop_front();
        bk::OnRunReply(run_, *this, p.generation, p.reply, p.status);
      }
      if (run_.step.load() == 0) return run_.status.load();
    }
    ADD_FAILURE() << "the run did not end";
    return -1;
  }

 private:
  struct Pending {
    std::uint32_t generation;
    Octets reply;
    std::uint8_t status;
  };
  bk::BackupRun& run_;
  Controller& c_;
  std::deque<Pending> pending_;
};

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    previous_ = fs::current_path();
    dir_ = previous_ / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    svc::set_text(device_.portName, "/dev/ttyUSB0");
    device_.address = 20;
    // Class 1 instance 1 (the identity: hardware id, serial number and
    // model number), class 3 instances 1 and 2 (3/1 has member 7), and
    // class 16, which is listed but never backed up.
    controller_.store[1][1] = IdentityMembers();
    controller_.store[3][1] = Members({{0x05, 0x01, 0x07}, {0x07, 0x07, 0x01, 0x02}});
    controller_.store[3][2] = Members({{0x01, 0x01, 0x14}});
    controller_.store[16][1] = Members({{0x09, 0x07, 0x01, 0x6A}});
  }
  void TearDown() override { fs::current_path(previous_); }

  static const char* info_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  bool Backup() { return bk::StartBackup(run_, io_, device_, 20, bk::RunTypeValues{}); }
  bool Restore() { return bk::StartRestore(run_, io_, device_, 20, bk::RunTypeValues{}); }
  static constexpr const char* kFile = "TQ35210-61000004102117-31.cbi";

  // The identity as the controller reads it out: hardware id 28, serial
  // number 4102117, model number TQ35210-6100000.
  static Octets IdentityMembers(std::uint32_t serial = 4102117) {
    Octets model{0x09, 0x09, 16};
    for (const char c : std::string("TQ35210-6100000")) model.push_back(static_cast<std::uint8_t>(c));
    model.push_back(0);
    return Members({{0x01, 0x06, 0, 0, 0, 28},
                    {0x07, 0x05, static_cast<std::uint8_t>(serial >> 24),
                     static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 8),
                     static_cast<std::uint8_t>(serial)},
                    model});
  }
  // One record of a backup file: the body's length (two octets, low
  // first), class, instance, then the member count and members.
  static Octets Record(std::uint8_t cls, std::uint8_t instance, const Octets& members) {
    const std::size_t n = members.size() + 2;
    return Cat({{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), cls, instance},
                members});
  }
  // The file a backup of SetUp's controller must hold: class 1/1, then 3/1
  // and 3/2.
  static Octets Expected() {
    return Cat({Record(1, 1, IdentityMembers()),
                Record(3, 1, Members({{0x05, 0x01, 0x07}, {0x07, 0x07, 0x01, 0x02}})),
                Record(3, 2, Members({{0x01, 0x01, 0x14}}))});
  }

  fs::path previous_;
  fs::path dir_;
  svc::DeviceRecord device_;
  Controller controller_;
  bk::BackupRun run_;
  FakeIo io_{run_, controller_};
};

TEST_F(Run, ABackupHoldsEveryListedInstanceButClass16ByteForByte) {
  controller_.store.erase(16);
  controller_.extraClasses = {16};  // listed, but holding nothing to read either
  ASSERT_TRUE(Backup());
  EXPECT_EQ(io_.Run(), bk::kRunComplete);
  // The requests of a backup, in this order; class 16 is never asked for.
  const std::vector<Octets> requests = {{0x01, 0x02, 0x02},       {0x01, 0x02, 0x03, 0x01},
                                        {0x01, 0x05, 0x01, 0x01}, {0x01, 0x02, 0x03, 0x03},
                                        {0x01, 0x05, 0x03, 0x01}, {0x01, 0x05, 0x03, 0x02}};
  EXPECT_EQ(io_.sent, requests);
  EXPECT_EQ(Bytes(ReadFile(kFile)), Expected());
  EXPECT_FALSE(fs::exists(std::string(kFile) + ".part"));
  EXPECT_FALSE(bk::BackupFileIsOpen());
  EXPECT_EQ(io_.commits, 1);
  EXPECT_EQ(io_.ends, 1);
}

// The identity reads that name the file (and start each run) are asked
// again when their replies are lost: one lost frame on a noisy line must
// not leave a controller without its backup.
TEST_F(Run, TheIdentityReadsAreAskedAgainWhenTheirRepliesAreLost) {
  struct Case {
    const char* what;
    int lost;  // replies lost in a row, from the first read on
    bool starts;
    int reads;  // by the backup's start: model, serial number, hardware id
  };
  const Case cases[] = {
      {"none lost", 0, true, 3},
      {"one lost", 1, true, 4},
      {"three in a row", bk::kRequestAttempts - 1, true, 3 + bk::kRequestAttempts - 1},
      {"every one", 1000, false, bk::kRequestAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(kFile);
    io_.readsLost = c.lost;
    io_.reads = 0;
    EXPECT_EQ(Backup(), c.starts);
    EXPECT_EQ(io_.reads, c.reads);
    if (!c.starts) continue;
    EXPECT_EQ(io_.Run(), bk::kRunComplete);
    EXPECT_EQ(Bytes(ReadFile(kFile)), Expected());
    // The restore's start reads the model and serial number the same way.
    io_.readsLost = c.lost;
    ASSERT_TRUE(Restore());
    EXPECT_EQ(io_.Run(), bk::kRunComplete);
    EXPECT_FALSE(fs::exists(kFile));
  }
}

TEST_F(Run, AnExistingWholeBackupOfThisControllerIsLeftAsItIsAndUsed) {
  // Made by an earlier run: its settings differ from the controller's now.
  const Octets old = Cat({Record(1, 1, IdentityMembers()), Record(7, 1, Members({{0x02, 0x01, 0x09}}))});
  WriteFile(kFile, old);
  ASSERT_TRUE(Backup());
  EXPECT_EQ(io_.Run(), bk::kRunUsingExisting);
  EXPECT_EQ(Bytes(ReadFile(kFile)), old);
  // It is what the restore writes back.
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunComplete);
  ASSERT_EQ(controller_.written.size(), 2u);
  EXPECT_EQ(controller_.written[1], (Octets{0x01, 0x0A, 0x07, 0x01, 0x01, 0x02, 0x01, 0x09}));
  EXPECT_FALSE(fs::exists(kFile));
}

// What a hostile or careless hand may leave at the backup's name, or at its
// temporary name, before a backup. None is ever taken for this controller's
// backup, followed, overwritten or removed: the backup fails and says why,
// and nothing outside the working directory is read or written.
TEST_F(Run, AnythingButAWholeBackupOfThisControllerAtItsNameIsAFailedBackup) {
  const std::string part = std::string(kFile) + ".part";
  const fs::path outside = dir_.parent_path() / (std::string(info_name()) + "-outside.cbi");
  const Octets whole = Expected();
  Octets noise(300);
  std::uint32_t x = 22;
  for (auto& o : noise) o = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* says;
  };
  const Case cases[] = {
      {"an empty file", [&] { WriteFile(kFile, {}); }, "it is empty"},
      {"a directory", [&] { fs::create_directory(kFile); }, "it is a directory"},
      {"40 zero octets, then a good backup", [&] { WriteFile(kFile, Cat({Octets(40, 0), whole})); },
       "its record at offset 0 gives a length of 0 octets"},
      {"random octets", [&] { WriteFile(kFile, noise); }, "which no record has"},
      {"a good backup cut short",
       [&] { WriteFile(kFile, Octets(whole.begin(), whole.begin() + 40)); }, "it ends inside its record"},
      {"a huge length first", [&] { WriteFile(kFile, Cat({{0xFF, 0xFF}, whole})); },
       "a length of 65535 octets"},
      {"another controller's whole backup",
       [&] { WriteFile(kFile, Record(1, 1, IdentityMembers(4102118))); },
       "another controller (model number TQ35210-6100000, serial number 4102118)"},
      {"a directory at the temporary name", [&] { fs::create_directory(part); },
       "it is a directory, not a file ktflash left"},
#if !defined(_WIN32)
      // (Links and pipes: the Linux build's; the Windows backend's own
      // tests open reparse points.)
      {"a dangling symbolic link", [&] { fs::create_symlink("nowhere", kFile); },
       "it is a symbolic link"},
      {"a symbolic link to a good backup elsewhere", [&] { fs::create_symlink(outside, kFile); },
       "it is a symbolic link"},
      {"a dangling link at the temporary name", [&] { fs::create_symlink("nowhere", part); },
       "it is a symbolic link, not a file ktflash left"},
      {"a link to a file elsewhere at the temporary name", [&] { fs::create_symlink(outside, part); },
       "it is a symbolic link, not a file ktflash left"},
      {"a named pipe at the temporary name", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
       "it is a named pipe, a socket or a device"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& n : {std::string(kFile), part}) fs::remove_all(n);
    WriteFile(outside.string(), whole);  // a backup of this very controller
    const auto outsideTime = fs::last_write_time(outside);
    c.plant();
    const auto kindOf = [](const std::string& n) { return fs::symlink_status(n).type(); };
    const fs::file_type finalKind = kindOf(kFile);
    const fs::file_type partKind = kindOf(part);
    const std::string finalOctets = finalKind == fs::file_type::regular ? ReadFile(kFile) : "";
    io_.sent.clear();

    ASSERT_TRUE(Backup());
    EXPECT_EQ(io_.Run(), bk::kRunFailed);
    EXPECT_NE(run_.note.find(c.says), std::string::npos) << run_.note;
    EXPECT_TRUE(run_.partialFile.empty());
    // Left exactly as it was; nothing else made.
    EXPECT_EQ(kindOf(kFile), finalKind);
    EXPECT_EQ(kindOf(part), partKind);
    if (finalKind == fs::file_type::regular) {
      EXPECT_EQ(ReadFile(kFile), finalOctets);
    }
    EXPECT_EQ(fs::last_write_time(outside), outsideTime);
    EXPECT_EQ(Bytes(ReadFile(outside.string())), whole);
    EXPECT_FALSE(bk::BackupFileIsOpen());

    // Nor does a restore write anything back from it.
    controller_.written.clear();
    ASSERT_TRUE(Restore());
    EXPECT_EQ(io_.Run(), bk::kRunFailed);
    EXPECT_TRUE(controller_.written.empty());
    EXPECT_EQ(kindOf(kFile), finalKind);
    if (finalKind == fs::file_type::regular) {
      EXPECT_EQ(ReadFile(kFile), finalOctets);
    }
    EXPECT_EQ(fs::last_write_time(outside), outsideTime);
  }  fs::remove(outside);
}

// A link planted between the backup and the restore is not read through,
// and a file of another controller put in its place is not written back.
TEST_F(Run, TheRestoreWritesBackOnlyAWholeBackupOfThisControllerAndNeverThroughALink) {
#if !defined(_WIN32)
  const fs::path outside = dir_.parent_path() / (std::string(info_name()) + "-outside.cbi");
  WriteFile(outside.string(), Expected());
  fs::create_symlink(outside, kFile);
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunFailed);
  EXPECT_NE(run_.note.find("is not written back: it is a symbolic link"), std::string::npos) << run_.note;
  EXPECT_TRUE(controller_.written.empty());
  EXPECT_TRUE(fs::is_symlink(kFile));
  EXPECT_EQ(Bytes(ReadFile(outside.string())), Expected());
  fs::remove(kFile);
  fs::remove(outside);
#endif

  WriteFile(kFile, Record(1, 1, IdentityMembers(7)));
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunFailed);
  EXPECT_NE(run_.note.find("another controller"), std::string::npos) << run_.note;
  EXPECT_TRUE(controller_.written.empty());
  EXPECT_EQ(Bytes(ReadFile(kFile)), Record(1, 1, IdentityMembers(7)));
}

TEST_F(Run, APartialFileLeftByACrashIsNeverTakenForABackup) {
  // A run killed while writing left its temporary file; no final file.
  WriteFile(std::string(kFile) + ".part", {0x0F, 0x00, 0x01});
  ASSERT_TRUE(Backup());
  EXPECT_EQ(io_.Run(), bk::kRunComplete);
  EXPECT_EQ(Bytes(ReadFile(kFile)), Expected()) << "backed up afresh";
  EXPECT_FALSE(fs::exists(std::string(kFile) + ".part"));
}

TEST_F(Run, TheRestoreWritesEveryRecordInOrderWithoutClass3Member7AndDeletesTheFile) {
  WriteFile(kFile, Expected());
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunComplete);
  const std::vector<Octets> expected = {
      Cat({{0x01, 0x0A, 0x01, 0x01}, IdentityMembers()}),
      {0x01, 0x0A, 0x03, 0x01, 0x01, 0x05, 0x01, 0x07},  // member 7 and its value are gone
      {0x01, 0x0A, 0x03, 0x02, 0x01, 0x01, 0x01, 0x14},
  };
  EXPECT_EQ(controller_.written, expected);
  EXPECT_FALSE(fs::exists(kFile));
  EXPECT_GE(io_.slept, 1000u) << "the settle wait";
  EXPECT_EQ(io_.commits, 1);
}

TEST_F(Run, RefusalsAndStrayRepliesAreFailuresThatStoreNothing) {
  struct Case {
    const char* what;
    std::function<std::optional<std::uint8_t>(const Octets&)> fail;
  };
  const Case cases[] = {
      {"a refused read", [](const Octets& r) -> std::optional<std::uint8_t> {
         if (r[1] == 0x05 && r[2] == 3 && r[3] == 1) return 0;
         return std::nullopt;
       }},
      {"a read that never gets a reply", [](const Octets& r) -> std::optional<std::uint8_t> {
         if (r[1] == 0x05 && r[2] == 3 && r[3] == 1) return 1;
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(kFile);
    controller_.fail = c.fail;
    io_.sent.clear();
    ASSERT_TRUE(Backup());
    EXPECT_EQ(io_.Run(), bk::kRunFailed);
    // Asked four times, searched for before each new attempt, then given up.
    EXPECT_EQ(std::count(io_.sent.begin(), io_.sent.end(), Octets{0x01, 0x05, 0x03, 0x01}), 4);
    // What was saved (1/1 and 3/2, not 3/1) is kept aside, never under
    // the backup's name, where a later run would take it for whole.
    EXPECT_FALSE(fs::exists(kFile));
    EXPECT_EQ(run_.partialFile, std::string(kFile) + ".part");
    EXPECT_EQ(Bytes(ReadFile(run_.partialFile)),
              Cat({Record(1, 1, IdentityMembers()), Record(3, 2, Members({{0x01, 0x01, 0x14}}))}));
    EXPECT_NE(run_.note.find("Not every parameter list"), std::string::npos) << run_.note;
  }
  // A reply to another instance than the one asked is not stored either.
  fs::remove(kFile);
  controller_.fail = nullptr;
  controller_.store[3][2] = Members({{0x01, 0x01, 0x14}});
  ASSERT_TRUE(Backup());
  bk::StepRun(run_, io_, bk::RunTiming{});  // list classes
  bk::OnRunReply(run_, io_, run_.generation.load(), Octets{0x01, 0x02, 0x02, 1, 3}, 0);
  bk::StepRun(run_, io_, bk::RunTiming{});  // creates the file
  bk::StepRun(run_, io_, bk::RunTiming{});  // lists class 3
  bk::OnRunReply(run_, io_, run_.generation.load(), Octets{0x01, 0x02, 0x03, 3, 1, 1}, 0);
  bk::StepRun(run_, io_, bk::RunTiming{});  // reads 3/1
  bk::OnRunReply(run_, io_, run_.generation.load(), Octets{0x01, 0x05, 3, 2, 0}, 0);
  EXPECT_EQ(run_.recordsSaved, 0);
  EXPECT_TRUE(run_.searchNeeded.load());
}

// After a failed backup the technician decides: programmed all the same,
// the controller gets back what was saved; not programmed, it keeps its
// settings and what was saved goes.
TEST_F(Run, WhatAFailedBackupSavedWaitsForTheTechniciansWord) {
  const std::string part = std::string(kFile) + ".part";
  controller_.fail = [](const Octets& r) -> std::optional<std::uint8_t> {
    if (r[1] == 0x05 && r[2] == 3 && r[3] == 1) return 1;
    return std::nullopt;
  };
  const auto failedBackup = [&] {
    ASSERT_TRUE(Backup());
    ASSERT_EQ(io_.Run(), bk::kRunFailed);
    ASSERT_EQ(run_.partialFile, part);
    controller_.fail = nullptr;
  };

  failedBackup();
  ASSERT_TRUE(bk::UsePartialBackup(run_));
  EXPECT_FALSE(fs::exists(part));
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunComplete);
  ASSERT_EQ(controller_.written.size(), 2u);
  EXPECT_EQ(controller_.written[1], (Octets{0x01, 0x0A, 0x03, 0x02, 0x01, 0x01, 0x01, 0x14}));
  EXPECT_FALSE(fs::exists(kFile));

  controller_.fail = [](const Octets& r) -> std::optional<std::uint8_t> {
    if (r[1] == 0x05 && r[2] == 3 && r[3] == 1) return 1;
    return std::nullopt;
  };
  failedBackup();
  bk::DiscardPartialBackup(run_);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(kFile));

  // A name taken meanwhile is not replaced.
  controller_.fail = [](const Octets& r) -> std::optional<std::uint8_t> {
    if (r[1] == 0x05 && r[2] == 3 && r[3] == 1) return 1;
    return std::nullopt;
  };
  failedBackup();
  WriteFile(kFile, {});
  EXPECT_FALSE(bk::UsePartialBackup(run_));
  EXPECT_EQ(fs::file_size(kFile), 0u);
}

TEST_F(Run, ARefusedRestoreKeepsTheFileAndSaysSo) {
  WriteFile(kFile, Expected());
  controller_.fail = [](const Octets& r) -> std::optional<std::uint8_t> {
    if (r[1] == 0x0A && r[2] == 3 && r[3] == 2) return 0;  // refused
    return std::nullopt;
  };
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunFailed);
  EXPECT_NE(io_.printed.find("Restoring Class 3 Instance 2 Refused"), std::string::npos) << io_.printed;
  EXPECT_TRUE(fs::exists(kFile)) << "kept for the next run";
  EXPECT_EQ(run_.keptFile, kFile);
  EXPECT_EQ(controller_.written.size(), 2u);  // the others went back

  // An identity instance other than 1 that will not take it: given up
  // quietly, and the file goes.
  controller_.written.clear();
  io_.printed.clear();
  WriteFile(kFile, Cat({Record(1, 1, IdentityMembers()), Record(1, 2, Members({{0x01, 0x01, 0x05}}))}));
  controller_.fail = [](const Octets& r) -> std::optional<std::uint8_t> {
    if (r[1] == 0x0A && r[2] == 1 && r[3] == 2) return 1;
    return std::nullopt;
  };
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunComplete);
  EXPECT_EQ(io_.printed, "");
  EXPECT_EQ(controller_.written.size(), 1u);
  EXPECT_FALSE(fs::exists(kFile));

  // Nothing went back at all: never complete, and the file stays.
  controller_.written.clear();
  WriteFile(kFile, Expected());
  controller_.fail = [](const Octets& r) -> std::optional<std::uint8_t> {
    if (r[1] == 0x0A) return 1;
    return std::nullopt;
  };
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunFailed);
  EXPECT_EQ(Bytes(ReadFile(kFile)), Expected());
  EXPECT_EQ(run_.keptFile, kFile);
}

// A damaged file is not written back at all, not even its good records
// before the damage: it is kept as it was, and the reason is given.
TEST_F(Run, ADamagedBackupIsNotWrittenBackAndIsKept) {
  struct Case {
    const char* what;
    Octets file;
    const char* says;
  };
  Octets tooLong = {0xFF, 0x01};  // 511 octets
  tooLong.resize(2 + 511, 0x01);
  const Case cases[] = {
      {"a record longer than 510 octets", Cat({Expected(), tooLong}), "a length of 511 octets"},
      {"a record cut short at the end", Cat({Expected(), {0x0A, 0x00, 0x03, 0x01}}),
       "it ends inside its record"},
      {"a length field cut short", Cat({Expected(), {0x0A}}), "it ends inside its record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller_.written.clear();
    WriteFile(kFile, c.file);
    ASSERT_TRUE(Restore());
    EXPECT_EQ(io_.Run(), bk::kRunFailed);
    EXPECT_TRUE(controller_.written.empty());
    EXPECT_NE(run_.note.find(c.says), std::string::npos) << run_.note;
    EXPECT_EQ(Bytes(ReadFile(kFile)), c.file) << "kept as it was";
  }
}

TEST_F(Run, ARestoreWithoutAFileIsAFailure) {
  ASSERT_TRUE(Restore());
  EXPECT_EQ(io_.Run(), bk::kRunFailed);
  EXPECT_NE(io_.printed.find(std::string("Failed to Open Restore File ") + kFile), std::string::npos);
  EXPECT_TRUE(controller_.written.empty());
}

// A controller that lists no parameter lists gives no backup to restore
// from: the backup fails rather than leave an empty file to be "restored".
TEST_F(Run, AControllerListingNothingHasNoBackup) {
  controller_.store.clear();
  ASSERT_TRUE(Backup());
  EXPECT_EQ(io_.Run(), bk::kRunFailed);
  EXPECT_NE(run_.note.find("it is empty"), std::string::npos) << run_.note;
  EXPECT_FALSE(fs::exists(kFile));
  EXPECT_FALSE(fs::exists(std::string(kFile) + ".part"));
  EXPECT_TRUE(run_.partialFile.empty());
}

TEST(FileNames, AreTheModelAndSerialNumberAndStayInTheDirectory) {
  struct Case {
    std::string model;
    std::int32_t serial;
    std::string name;
  } const cases[] = {
      {"TQ35210-6100000", 4102117, "TQ35210-61000004102117-31.cbi"},
      {"M", -1, "M-1-31.cbi"},  // serial 4294967295 read as signed
      {"../../etc/passwd", 7, "______etc_passwd7-31.cbi"},
      {"a\\b/c", 7, "a_b_c7-31.cbi"},
      {std::string("x\x1b[2J\ny"), 7, "x_[2J_y7-31.cbi"},
      {"..", 7, "__7-31.cbi"},
      {std::string(31, 'M'), 1234567890, std::string(31, 'M') + "1234567890-31.cbi"},  // not cut
  };
  for (const Case& c : cases) {
    const std::string name = bk::BackupFileName(bk::FilePrefix(c.model, c.serial), bk::kActiveSet);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
  }
}

TEST(RemoveMember, TakesOutOneMemberAndItsValue) {
  struct Case {
    Octets request;
    std::uint8_t member;
    Octets expected;
  };
  const Case cases[] = {
      {{0x01, 0x0A, 3, 1, 2, 5, 0x01, 7, 7, 0x07, 1, 2}, 7, {0x01, 0x0A, 3, 1, 1, 5, 0x01, 7}},
      {{0x01, 0x0A, 3, 1, 2, 7, 0x09, 3, 'a', 'b', 0, 5, 0x01, 9}, 7, {0x01, 0x0A, 3, 1, 1, 5, 0x01, 9}},
      {{0x01, 0x0A, 3, 1, 1, 5, 0x01, 7}, 7, {0x01, 0x0A, 3, 1, 1, 5, 0x01, 7}},  // not there
      {{0x01, 0x0A, 3, 1, 3, 5, 0x01}, 7, {0x01, 0x0A, 3, 1, 3, 5, 0x01}},          // cut short
  };
  for (const Case& c : cases) {
    Octets buf = c.request;
    buf.resize(512);
    const std::size_t n = bk::RemoveMember(buf, c.request.size(), c.member);
    EXPECT_EQ(Octets(buf.begin(), buf.begin() + static_cast<long>(n)), c.expected);
  }
}

}  // namespace
