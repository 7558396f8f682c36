// The programming job of the LoaderEngine, step by step, over a scripted
// controller and a fake clock: every request, its order and its pauses, the
// retries, the window's go-back rules, and what each failure ends with.
#include "upgrade/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/sync.h"

#include "options/options.h"
#include "services/adu.h"
#include "tests/upgrade/fake_engine_io.h"

namespace {

using upg::EngineStep;
using upgtest::Octets;
using upgtest::Reply;
using upgtest::Sent;

constexpr std::int32_t kImageId = 28;  // the compiled catalogue's image: 1850 blocks

std::uint32_t BlockAddress(const Sent& s) {
  return (std::uint32_t{s.bytes[2]} << 24) | (std::uint32_t{s.bytes[3]} << 16) |
         (std::uint32_t{s.bytes[4]} << 8) | s.bytes[5];
}
std::uint32_t AddressOfBlock(std::uint16_t n) {
  return fw::ImageBlockAt(fw::CompiledCatalogue(), kImageId, n)->flashAddress;
}
std::uint16_t BlockIndex(std::uint32_t flashAddress) {
  return static_cast<std::uint16_t>((flashAddress - AddressOfBlock(0)) / 128);
}
Reply AckFor(std::uint32_t flashAddress) {
  return {0, {0x01, 0xED, static_cast<std::uint8_t>(flashAddress >> 24),
              static_cast<std::uint8_t>(flashAddress >> 16), static_cast<std::uint8_t>(flashAddress >> 8),
              static_cast<std::uint8_t>(flashAddress)}};
}

class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    opt::Install(opt::Settings{});
    upg::ResetJob(job);
    svc::set_text(device.portName, "/dev/ttyUSB0");
    device.address = 20;
    device.hardwareId = kImageId;
    device.serialNumber = 4102117;
    svc::set_text(device.modelNumber, "TQ35210-6100000");
  }
  void TearDown() override { opt::Install(opt::Settings{}); }

  // Starts a programming job and runs engine passes (10 ms apart, as the
  // engine thread does) until the engine is idle again.
  std::int32_t Program(int maxPasses = 100000) {
    io.inLoader = true;  // a new job: the controller's loader will answer
    upg::StartFlash(job, device);
    return RunToIdle(maxPasses);
  }
  std::int32_t RunToIdle(int maxPasses = 100000) {
    for (int i = 0; i < maxPasses; ++i) {
      upg::EnginePass(job, io, catalogue, timing);
      if (job.step.load() == 0) return job.outcome.load();
      io.SleepMs(10);
    }
    ADD_FAILURE() << "the job did not end; step " << upg::StepName(Step());
    return -1;
  }
  EngineStep Step() const { return static_cast<EngineStep>(job.step.load()); }
  // The services of the requests sent, in order, with runs of blocks as one.
  std::vector<std::uint8_t> Services() const {
    std::vector<std::uint8_t> out;
    for (const Sent& s : io.sent) {
      const std::uint8_t service = s.bytes[1];
      if (service == 0xED && !out.empty() && out.back() == 0xED) continue;
      out.push_back(service);
    }
    return out;
  }

  const fw::ImageCatalogue& catalogue = fw::CompiledCatalogue();
  upg::LoaderJob job;
  upgtest::FakeIo io{job, catalogue};
  svc::DeviceRecord device;
  upg::EngineTiming timing;
};

// --- The whole job. ---

TEST_F(Job, AControllerThatAnswersEverythingIsProgrammedInOrder) {
  std::vector<int> progress;
  io.controller = [&](const Sent& s) {
    progress.push_back(upg::ProgressPercent(job));
    return io.Controller(s);
  };
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_EQ(io.jobEnds, 1);
  EXPECT_FALSE(io.endedWhileBusy);

  // The entry request at the controller's address, the loader's steps at
  // the loader's, the first confirmation ping there too (unanswered: the
  // application comes back at its own address, where it is found and
  // answers), and the final write at its own address.
  ASSERT_FALSE(io.sent.empty());
  EXPECT_EQ(io.sent[0].bytes, (Octets{0x01, 0xEA, 0x3C, 0x5A, 0xA5, 0xC3}));
  EXPECT_EQ(io.sent[0].to, upg::ReplyTo::None);
  EXPECT_EQ(Services(), (std::vector<std::uint8_t>{0xEA, 0xEC, 0xEE, 0xED, 0xEF, 0x01, 0x01, 0x04}));
  std::vector<std::uint8_t> addresses;
  for (const Sent& s : io.sent) {
    if (addresses.empty() || s.bytes[1] != 0xED || addresses.back() != s.address) {
      addresses.push_back(s.address);
    }
  }
  // (The block run is folded into the prepare's entry.)
  EXPECT_EQ(addresses, (std::vector<std::uint8_t>{20, 16, 16, 16, 16, 20, 20}));
  EXPECT_EQ(io.sent.back().bytes, (Octets{0x01, 0x04, 0x01, 0x0D, 0x01, 0x07, 0x01, 0x1F}));
  EXPECT_EQ(device.address, 20);

  // 1850 block requests in address order, each 136 octets: 01 ED, the
  // address, 00, the length, the data.
  const auto blocks = io.Requests(0xED);
  ASSERT_EQ(blocks.size(), 1850u);
  for (std::uint16_t n = 0; n < 1850; ++n) {
    const Sent& b = blocks[n];
    ASSERT_EQ(b.bytes.size(), 136u);
    ASSERT_EQ(BlockAddress(b), AddressOfBlock(n));
    ASSERT_EQ(b.bytes[6], 0x00);
    ASSERT_EQ(b.bytes[7], 128);
    const fw::ImageBlock* block = fw::ImageBlockAt(catalogue, kImageId, n);
    ASSERT_TRUE(std::equal(b.bytes.begin() + 8, b.bytes.end(), block->data));
  }
  // Progress rose from 0 to 100, never back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(upg::ProgressPercent(job), 100);
  EXPECT_EQ(io.creditErrors, 0);
}

// The controller's identity is remembered at the loading address before it
// is sent into its loader (an interruption may leave it there), and where
// else its loader turns up; nothing when it was in its loader already.
TEST_F(Job, TheIdentityIsRememberedWhereTheLoaderAnswers) {
  struct Case {
    std::uint8_t loaderAddress;
    std::int32_t inLoader;
    std::vector<std::string> remembered;
  };
  const Case cases[] = {
      {16, 0, {"remember 4102117 at 16"}},
      {18, 0, {"remember 4102117 at 16", "remember 4102117 at 18"}},
      {16, 1, {}},
  };
  for (const Case& c : cases) {
    upg::ResetJob(job);
    io.calls.clear();
    io.loaderAddress = c.loaderAddress;
    device.address = c.inLoader == 1 ? 16 : 20;
    device.inLoader = c.inLoader;
    EXPECT_EQ(Program(), upg::kOutcomeOk);
    std::vector<std::string> remembered;
    std::copy_if(io.calls.begin(), io.calls.end(), std::back_inserter(remembered),
                 [](const std::string& call) { return call.rfind("remember", 0) == 0; });
    EXPECT_EQ(remembered, c.remembered) << int{c.loaderAddress} << " " << c.inLoader;
  }
}

TEST_F(Job, TheFixedPausesAreKept) {
  upg::StartFlash(job, device);
  std::map<std::uint8_t, std::uint32_t> first;  // service -> when it first went out
  RunToIdle();
  for (const Sent& s : io.sent) first.emplace(s.bytes[1], s.atMs);
  // 1 s after the entry request before the loader is looked for; 10 s before
  // the prepare request; 10 s between the last block and leaving the loader.
  EXPECT_GE(first[0xEC] - first[0xEA], 1000u);
  EXPECT_GE(first[0xEE] - first[0xEC], 10000u);
  const auto blocks = io.Requests(0xED);
  EXPECT_GE(first[0xEF] - blocks.back().atMs, 10000u);
  EXPECT_LT(first[0xEF] - blocks.back().atMs, 10500u);
}

// --- The window. ---

TEST_F(Job, NeverMoreThanTwentyBlocksAreInFlight) {
  io.lazy = true;  // replies only when the engine has to wait for one
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_EQ(io.maxInFlight, 20);
  EXPECT_EQ(io.Requests(0xED).size(), 1850u);
}

TEST_F(Job, AcknowledgementsCountOnlyInBlockOrder) {
  // Block 100's acknowledgement names block 99; 101..119 are acknowledged
  // as they should be, but nothing counts before block 100 does.
  bool misacked = false;
  int maxAckedBeforeResend = -1;
  io.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0xED && BlockIndex(BlockAddress(s)) == 100 && !misacked) {
      misacked = true;
      return AckFor(AddressOfBlock(99));
    }
    if (s.bytes[1] == 0xED && misacked && BlockIndex(BlockAddress(s)) == 100) {
      maxAckedBeforeResend = job.blocksAcked.load();
    }
    return io.Controller(s);
  };
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_EQ(maxAckedBeforeResend, 100) << "the acknowledgements of 101.. must not count";
  // Block 100 and the ones after it went out twice, from 100 on in order.
  std::vector<std::uint16_t> order;
  for (const Sent& s : io.Requests(0xED)) order.push_back(BlockIndex(BlockAddress(s)));
  const auto again = std::find(order.begin() + 101, order.end(), std::uint16_t{100});
  ASSERT_NE(again, order.end());
  for (std::uint16_t n = 100; n < 120; ++n) {
    EXPECT_EQ(std::count(order.begin(), order.end(), n), 2) << "block " << n;
    EXPECT_EQ(*(again + (n - 100)), n);
  }
  EXPECT_EQ(std::count(order.begin(), order.end(), std::uint16_t{99}), 1);
}

TEST_F(Job, TwentyOneBlocksWithoutAnAcknowledgementGoBackToTheOldest) {
  // Every acknowledgement of the first round names a wrong block.
  int round = 0;
  io.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0xED && round == 0) return AckFor(0x1234);
    return io.Controller(s);
  };
  upg::StartFlash(job, device);
  std::vector<std::uint16_t> order;
  for (int i = 0; i < 100000 && job.step.load() != 0; ++i) {
    upg::EnginePass(job, io, catalogue, timing);
    if (io.Requests(0xED).size() == 22) round = 1;
    io.SleepMs(10);
  }
  EXPECT_EQ(job.outcome.load(), upg::kOutcomeOk);
  for (const Sent& s : io.Requests(0xED)) order.push_back(BlockIndex(BlockAddress(s)));
  ASSERT_GE(order.size(), 23u);
  for (std::uint16_t n = 0; n < 21; ++n) EXPECT_EQ(order[n], n);
  EXPECT_EQ(order[21], 0) << "after 21 blocks sent and none acknowledged, block 0 again";
}

TEST_F(Job, LostDamagedOrRefusedAcknowledgementsSendTheWindowBack) {
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"no reply", {1, {}}},
      {"a damaged reply", {2, {}}},
      {"another service", {0, {0x01, 0x80, 0xED}}},
      {"too short to name a block", {0, {0x01, 0xED, 0x08}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upg::ResetJob(job);
    io.sent.clear();
    bool done = false;
    io.controller = [&](const Sent& s) {
      if (s.bytes[1] == 0xED && BlockIndex(BlockAddress(s)) == 500 && !done) {
        done = true;
        return c.reply;
      }
      return io.Controller(s);
    };
    EXPECT_EQ(Program(), upg::kOutcomeOk);
    std::vector<std::uint16_t> order;
    for (const Sent& s : io.Requests(0xED)) order.push_back(BlockIndex(BlockAddress(s)));
    EXPECT_EQ(std::count(order.begin(), order.end(), std::uint16_t{500}), 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), std::uint16_t{1849}), 1);
    EXPECT_EQ(job.blocksAcked.load(), 1850);
  }
}

TEST_F(Job, AMisacknowledgedLastBlockIsSentAgainOnceNothingIsInFlight) {
  bool misacked = false;
  io.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0xED && BlockIndex(BlockAddress(s)) == 1849 && !misacked) {
      misacked = true;
      return AckFor(AddressOfBlock(1848));
    }
    return io.Controller(s);
  };
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  const auto blocks = io.Requests(0xED);
  EXPECT_EQ(BlockIndex(BlockAddress(blocks.back())), 1849);
  EXPECT_EQ(blocks.size(), 1851u);
}

TEST_F(Job, ABlockTheQueueRefusesGivesItsCreditBack) {
  io.lazy = true;
  upg::StartFlash(job, device);
  for (int i = 0; i < 100000 && Step() != EngineStep::WriteBlocks; ++i) {
    upg::EnginePass(job, io, catalogue, timing);
    io.SleepMs(10);
  }
  io.refusePosts = 5;
  EXPECT_EQ(RunToIdle(), upg::kOutcomeOk);
  EXPECT_EQ(io.maxInFlight, 20) << "refused requests must not shrink the window";
  EXPECT_EQ(io.Credits(), upg::kWindow);
  EXPECT_EQ(io.creditErrors, 0);
}

TEST_F(Job, EveryJobStartsWithAFullWindow) {
  // Credits lost by an earlier job (its port closed under it, say).
  io.lazy = true;
  io.ResetCredits(3);
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_EQ(io.maxInFlight, 20);
}

// --- The loader's steps. ---

TEST_F(Job, HandshakeAndPreparePaths) {
  struct Case {
    const char* what;
    std::vector<Reply> handshakes;  // answers in turn (the last repeats)
    std::vector<Reply> prepares;
    std::vector<std::uint8_t> start;  // the first services sent
    std::uint32_t prepareGap;         // at least this between two prepares
  };
  const Reply ok_ec{0, {0x01, 0xEC}};
  const Reply ok_ed{0, {0x01, 0xED}};
  const Reply none{1, {}};
  const Case cases[] = {
      {"a handshake answered wrongly is sent again", {{0, {0x01, 0x80, 0xEC}}, ok_ec}, {ok_ed},
       {0xEA, 0xEC, 0xEC, 0xEE, 0xED}, 0},
      {"an unanswered handshake goes on to prepare", {none}, {ok_ed}, {0xEA, 0xEC, 0xEE, 0xED}, 0},
      {"a prepare answered wrongly goes back to the handshake", {ok_ec},
       {{0, {0x01, 0x80, 0xEE}}, ok_ed}, {0xEA, 0xEC, 0xEE, 0xEC, 0xEE, 0xED}, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upg::ResetJob(job);
    io.sent.clear();
    std::size_t h = 0;
    std::size_t p = 0;
    io.controller = [&](const Sent& s) {
      if (s.bytes[1] == 0xEC) return c.handshakes[std::min(h++, c.handshakes.size() - 1)];
      if (s.bytes[1] == 0xEE) return c.prepares[std::min(p++, c.prepares.size() - 1)];
      return io.Controller(s);
    };
    EXPECT_EQ(Program(), upg::kOutcomeOk);
    const auto services = Services();
    ASSERT_GE(services.size(), c.start.size());
    EXPECT_EQ(std::vector<std::uint8_t>(services.begin(), services.begin() + static_cast<long>(c.start.size())),
              c.start);
    const auto prepares = io.Requests(0xEE);
    if (prepares.size() > 1) {
      EXPECT_GE(prepares[1].atMs - prepares[0].atMs, c.prepareGap);
    }
  }
}

TEST_F(Job, AnUnansweredPrepareLooksForTheLoaderFirst) {
  bool first = true;
  io.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0xEE && first) {
      first = false;
      return Reply{1, {}};
    }
    return io.Controller(s);
  };
  io.loaderAddress = 18;  // the loader answers elsewhere now
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  // The search went for the loader by its hardware id, never for the
  // application by its model and serial number (and never through Modbus).
  for (const std::string& call : io.calls) EXPECT_EQ(call.rfind("wait", 0), std::string::npos) << call;
  EXPECT_EQ(io.Requests(0xEE).back().address, 18);
  EXPECT_EQ(io.Requests(0xED).front().address, 18);
  EXPECT_EQ(device.address, 20) << "the loader's address is not the controller's";
}

TEST_F(Job, AnUnansweredLeaveFindsTheLoaderOrTheApplication) {
  struct Case {
    const char* what;
    bool left;  // the controller left its loader, only the reply was lost
    std::vector<std::string> searches;
  };
  const Case cases[] = {
      {"still in its loader", false, {"loader 16..16"}},
      {"already out of it", true, {"loader 16..16", "loader 16..31", "scan 20..20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upg::ResetJob(job);
    io.sent.clear();
    io.calls.clear();
    bool first = true;
    io.controller = [&](const Sent& s) {
      if (s.bytes[1] == 0xEF && first) {
        first = false;
        io.inLoader = !c.left;
        return Reply{1, {}};
      }
      return io.Controller(s);
    };
    EXPECT_EQ(Program(), upg::kOutcomeOk);
    EXPECT_EQ(io.Requests(0xEF).size(), 2u);
    const std::vector<std::string>& calls = io.calls;
    EXPECT_NE(std::search(calls.begin(), calls.end(), c.searches.begin(), c.searches.end()),
              calls.end());
    for (const std::string& call : calls) EXPECT_EQ(call.rfind("wait", 0), std::string::npos) << call;
  }
}

// A loader that still answers the confirmation ping (its reply too short
// for octet 3, or 0xCC there) is told to leave again.
TEST_F(Job, ALoaderThatStillAnswersTheConfirmationIsToldToLeaveAgain) {
  const Reply loaderReplies[] = {{0, {0x01, 0x01, 0x00}}, {0, {0x01, 0x01, 0x00, 0xCC, 0x05}}};
  for (const Reply& loaderReply : loaderReplies) {
    upg::ResetJob(job);
    io.sent.clear();
    int pings = 0;
    io.controller = [&](const Sent& s) {
      if (s.bytes[1] == 0x01 && pings++ == 0) {
        io.inLoader = true;  // it did not leave
        return loaderReply;
      }
      return io.Controller(s);
    };
    EXPECT_EQ(Program(), upg::kOutcomeOk);
    const auto services = Services();
    const auto firstLeave = std::find(services.begin(), services.end(), 0xEF);
    ASSERT_NE(firstLeave, services.end());
    // Leave, the loader's ping reply, leave again, then the application
    // (found at its own address after a ping at the loader's) and the write.
    EXPECT_EQ(std::vector<std::uint8_t>(firstLeave, services.end()),
              (std::vector<std::uint8_t>{0xEF, 0x01, 0xEF, 0x01, 0x01, 0x04}));
  }
}

TEST_F(Job, AnApplicationThatNeverAnswersIsAFailureAfter52Pings) {
  io.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0x01) return Reply{1, {}};
    return io.Controller(s);
  };
  // Found by the search each time, silent to the ping.
  EXPECT_EQ(Program(), upg::kOutcomeNotConfirmed);
  EXPECT_EQ(io.Requests(0x01).size(), 52u);
  EXPECT_TRUE(io.Requests(0x04).empty()) << "no final write for a controller that is not back";
  EXPECT_EQ(io.jobEnds, 1);
}

// A controller that stops answering and is found nowhere, neither its
// loader nor its application, ends the job after a few searches (each a
// minute or more) rather than leaving it searching for ever.
TEST_F(Job, AControllerFoundNowhereEndsTheJobAfterAFewSearches) {
  struct Case {
    const char* what;
    std::uint8_t service;  // the request whose reply is the last one
  };
  const Case cases[] = {
      {"gone at the prepare", 0xEE},
      {"gone when told to leave its loader", 0xEF},
      {"gone at the final write", 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upg::ResetJob(job);
    io.sent.clear();
    io.calls.clear();
    io.jobEnds = 0;
    io.loaderAddress = 16;
    io.applicationAnswers = true;
    bool gone = false;
    io.controller = [&](const Sent& s) {
      if (gone) return Reply{1, {}};
      if (s.bytes[1] == c.service) {
        gone = true;
        io.loaderAddress = 255;
        io.applicationAnswers = false;
        return Reply{1, {}};
      }
      return io.Controller(s);
    };
    EXPECT_EQ(Program(), upg::kOutcomeLost);
    EXPECT_EQ(std::count_if(io.calls.begin(), io.calls.end(),
                            [](const std::string& call) { return call.rfind("wait", 0) == 0; }),
              upg::kLostSearches);
    EXPECT_EQ(io.jobEnds, 1);
  }
  EXPECT_NE(std::string(upg::OutcomeText(upg::kOutcomeLost)).find("stopped answering"), std::string::npos);
}

// --- The final write and the loading address. ---

// An unanswered final write (a frame lost on a noisy line) is asked again
// after the controller is found, a few times; a refusal is not.
TEST_F(Job, FinalWritePaths) {
  const Reply accepted{0, {0x01, 0x04, 0x01, 0x0D, 0x01, 0x07, 0x01, 0x1F}};
  const Reply none{1, {}};
  struct Case {
    const char* what;
    bool finalWrite;  // -f
    std::vector<Reply> replies;  // to the writes in turn; the last one again after
    std::int32_t outcome;
    std::size_t writes;
    bool readAt16;
  };
  const Case cases[] = {
      {"accepted", true, {accepted}, upg::kOutcomeOk, 1, true},
      {"one reply lost", true, {none, accepted}, upg::kOutcomeOk, 2, true},
      {"three replies lost", true, {none, none, none, accepted}, upg::kOutcomeOk, 4, true},
      {"never a reply", true, {none}, upg::kOutcomeFinalWriteFailed, upg::kFinalWriteAttempts, true},
      {"refused", true, {{0, {0x01, 0x84, 0x01, 0x0D, 0x01}}}, upg::kOutcomeFinalWriteFailed, 1, true},
      {"lost, then refused", true, {none, {0, {0x01, 0x84, 0x01, 0x0D, 0x01}}}, upg::kOutcomeFinalWriteFailed, 2,
       true},
      {"-f no: nothing read, nothing written", false, {none}, upg::kOutcomeOk, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    opt::Settings settings;
    settings.finalWrite = c.finalWrite ? opt::Switch::NotGiven : opt::Switch::No;
    opt::Install(settings);
    upg::ResetJob(job);
    io.sent.clear();
    io.calls.clear();
    std::size_t writes = 0;
    io.controller = [&](const Sent& s) {
      if (s.bytes[1] == 0x04) return c.replies[std::min(writes++, c.replies.size() - 1)];
      return io.Controller(s);
    };
    EXPECT_EQ(Program(), c.outcome);
    EXPECT_EQ(io.Requests(0x04).size(), c.writes);
    EXPECT_EQ(std::count(io.calls.begin(), io.calls.end(), "read 16 1/1/1") > 0, c.readAt16);
    EXPECT_EQ(io.jobEnds, 1);
    io.jobEnds = 0;
  }
}

// A console where the technician, asked to move the controller at address
// 16, does so before pressing the key; what the screen held then is kept.
struct MovingIo : upgtest::FakeIo {
  using FakeIo::FakeIo;
  std::map<int, std::string> seen;
  int GetKey() override {
    seen = screen;
    someoneAt16 = false;
    calls.push_back("key");
    return 'k';
  }
};

TEST_F(Job, AControllerAtTheLoadingAddressIsMovedByTheTechnicianFirst) {
  MovingIo moving(job, catalogue);
  moving.someoneAt16 = true;
  moving.cursor = {40, 18};
  moving.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0x04) {
      EXPECT_FALSE(moving.someoneAt16);
      EXPECT_TRUE(moving.screen.empty()) << "the prompt is cleared after the key";
    }
    return moving.Controller(s);
  };
  upg::StartFlash(job, device);
  for (int i = 0; i < 100000 && job.step.load() != 0; ++i) {
    upg::EnginePass(job, moving, catalogue, timing);
    moving.SleepMs(10);
  }
  EXPECT_EQ(job.outcome.load(), upg::kOutcomeOk);
  // Asked once, read twice (before and after the key).
  EXPECT_EQ(std::count(moving.calls.begin(), moving.calls.end(), "key"), 1);
  EXPECT_EQ(std::count(moving.calls.begin(), moving.calls.end(), "read 16 1/1/1"), 2);
  EXPECT_EQ(moving.cursor.col, 40);
  EXPECT_EQ(moving.cursor.row, 18);
  EXPECT_EQ(moving.ConsoleLocks(), 0);
}

TEST_F(Job, TheLoadingAddressPromptStandsTwoRowsBelowTheCursor) {
  job.address.store(20);
  job.hardwareId = kImageId;
  svc::set_text(job.portName, "/dev/ttyUSB0");
  MovingIo moving(job, catalogue);
  moving.someoneAt16 = true;
  moving.cursor = {3, 7};
  EXPECT_TRUE(upg::LoadingAddressCheck(job, moving));
  // Column 0, two rows below the cursor: a newline, then the lines.
  const std::map<int, std::string> expected = {
      {10, " Please move the device at address 1 to an unused address. "},
      {11, " If there are no empty slots 1-16, please remove the device at address 1."},
      {12, " Press any key to continue."},
  };
  EXPECT_EQ(moving.seen, expected);
  EXPECT_TRUE(moving.screen.empty()) << "cleared after the key";
  EXPECT_EQ(moving.cursor.col, 3);
  EXPECT_EQ(moving.cursor.row, 7);
}

TEST_F(Job, NoPromptForTheControllerAtTheLoadingAddressOrTypesWithAnotherOne) {
  struct Case {
    std::uint8_t address;
    std::int32_t hardwareId;
  } const cases[] = {{16, kImageId}, {20, 25}, {20, 17}, {20, 31}};
  for (const Case& c : cases) {
    upgtest::FakeIo quiet(job, catalogue);
    quiet.someoneAt16 = true;
    job.address.store(c.address);
    job.hardwareId = c.hardwareId;
    EXPECT_TRUE(upg::LoadingAddressCheck(job, quiet));
    EXPECT_TRUE(quiet.screen.empty()) << int{c.address} << " " << c.hardwareId;
  }
  // And nobody at the keyboard: asked once, then given up.
  upgtest::FakeIo nobody(job, catalogue);
  nobody.someoneAt16 = true;
  job.address.store(20);
  job.hardwareId = kImageId;
  EXPECT_FALSE(upg::LoadingAddressCheck(job, nobody));
}

// --- Before the loader entry: the loading address. ---

// A controller whose job was given up after its loader entry may come back
// in its loader at the loading address at any time. Before the next
// controller is sent into its loader there, that address must be silent or
// hold that very controller: two loaders at one address would both take
// every block.
TEST_F(Job, AControllerIsSentIntoItsLoaderOnlyWhenTheLoadingAddressIsFree) {
  svc::DeviceRecord strayLoader;
  strayLoader.address = 16;
  strayLoader.inLoader = 1;
  strayLoader.hardwareId = kImageId;
  svc::set_text(strayLoader.modelNumber, "TQ35210");
  svc::DeviceRecord other;
  other.address = 16;
  other.hardwareId = kImageId;
  other.serialNumber = 99;
  svc::set_text(other.deviceName, "Stairs");
  svc::set_text(other.modelNumber, "TQ35210-6100000");
  struct Case {
    const char* what;
    std::optional<svc::DeviceRecord> there;
    int scansHeld;            // scans that find it there
    std::deque<int> keys;     // what the technician presses
    std::int32_t outcome;
    int prompts;
  };
  const Case cases[] = {
      {"silent", std::nullopt, 0, {}, upg::kOutcomeOk, 0},
      {"a loader left there, and nobody at the keyboard", strayLoader, 1000, {-1},
       upg::kOutcomeLoadingAddressHeld, 1},
      {"a loader left there, powered off before the key", strayLoader, 1, {' '}, upg::kOutcomeOk, 1},
      {"a loader that needs two tries", strayLoader, 2, {' ', ' '}, upg::kOutcomeOk, 2},
      {"another application there", other, 1000, {-1}, upg::kOutcomeLoadingAddressHeld, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upg::ResetJob(job);
    upgtest::FakeIo world(job, catalogue);
    world.stray = c.there;
    world.strayScans = c.scansHeld;
    world.keys = c.keys;
    world.inLoader = true;
    upg::StartFlash(job, device);
    for (int i = 0; i < 100000 && job.step.load() != 0; ++i) {
      upg::EnginePass(job, world, catalogue, timing);
      world.SleepMs(10);
    }
    EXPECT_EQ(job.outcome.load(), c.outcome) << upg::OutcomeText(job.outcome.load());
    EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "key"),
              static_cast<long>(c.keys.size()));
    const bool sent = !world.Requests(svc::kServiceEnterLoader).empty();
    EXPECT_EQ(sent, c.outcome == upg::kOutcomeOk) << "the loader entry";
    if (c.outcome != upg::kOutcomeOk) {
      EXPECT_TRUE(world.Requests(svc::kServiceWriteBlock).empty());
      EXPECT_NE(world.Printed().find("not sent into its flash loader"), std::string::npos)
          << world.Printed();
    }
    EXPECT_EQ(world.ConsoleLocks(), 0);
    // The scan of the loading address comes before the entry request.
    const auto scan = std::find(world.calls.begin(), world.calls.end(), "scan 16..16");
    ASSERT_NE(scan, world.calls.end());
    if (c.prompts > 0) {
      EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "scan 16..16"),
                c.prompts + (c.outcome == upg::kOutcomeOk ? 1 : 0));
    }
  }
}

TEST_F(Job, TheLoadingAddressPromptSaysWhatAnswersThere) {
  struct SeeingIo : upgtest::FakeIo {
    using FakeIo::FakeIo;
    std::string seen;  // the screen when the key was asked for
    int GetKey() override {
      seen = Printed();
      return FakeIo::GetKey();
    }
  } world(job, catalogue);
  svc::DeviceRecord strayLoader;
  strayLoader.address = 16;
  strayLoader.inLoader = 1;
  strayLoader.hardwareId = kImageId;
  world.stray = strayLoader;
  world.keys = {-1};
  world.cursor = {3, 7};
  upg::StartFlash(job, device);
  EXPECT_FALSE(upg::LoadingAddressFree(job, world));
  EXPECT_NE(world.seen.find("The loading address (zone 1) on /dev/ttyUSB0 is not free: a "
                            "controller in its flash loader answers there."),
            std::string::npos)
      << world.seen;
  EXPECT_NE(world.seen.find("press any key to check again"), std::string::npos) << world.seen;
  EXPECT_EQ(world.screen.count(9), 0u) << "cleared after the key";
}

TEST_F(Job, TheControllerItselfAtTheLoadingAddressLetsItsEntryGo) {
  device.address = 16;  // its own address is the loading address
  io.applicationAddress = 16;
  svc::DeviceRecord itself = device;
  itself.inLoader = 0;
  io.stray = itself;
  io.strayScans = 1;  // the check's scan; the loader then takes its place
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_TRUE(io.Printed().empty()) << io.Printed();
  EXPECT_FALSE(io.Requests(svc::kServiceEnterLoader).empty());
}

// --- Progress. ---

TEST(Progress, PercentOfBlocksAcknowledged) {
  struct Case {
    std::int32_t acked, total;
    int percent;
  } const cases[] = {{925, 1850, 50}, {1849, 1850, 99}, {1850, 1850, 100}, {0, 1850, 0}, {0, 0, 0}, {1, 3, 33}};
  for (const Case& c : cases) {
    upg::LoaderJob job;
    job.blocksAcked.store(c.acked);
    job.blocksTotal.store(c.total);
    EXPECT_EQ(upg::ProgressPercent(job), c.percent) << c.acked << "/" << c.total;
  }
}

// --- What ends a job. ---

TEST_F(Job, ARefusedBlockStopsEverythingAndEndsTheJob) {
  io.controller = [&](const Sent& s) {
    if (s.bytes[1] == 0xED && BlockIndex(BlockAddress(s)) == 300) return Reply{0, {0x01, 0x8A}};
    return io.Controller(s);
  };
  EXPECT_EQ(Program(), upg::kOutcomeBlockRefused);
  EXPECT_NE(io.Printed().find("PROGRAMMING ERROR (0x8A)"), std::string::npos) << io.Printed();
  EXPECT_NE(io.Printed().find("Please Power Cycle The Unit and Restart This Application."),
            std::string::npos);
  // Nothing went to the controller after the refusal came back, and the
  // port was closed.
  const auto blocks = io.Requests(0xED);
  EXPECT_LE(blocks.size(), 300u + upg::kWindow + 1);
  EXPECT_EQ(io.sent.back().bytes[1], 0xED);
  EXPECT_EQ(io.calls.back(), "close");
  EXPECT_EQ(io.jobEnds, 1);
  EXPECT_EQ(io.ConsoleLocks(), 0);
}

TEST_F(Job, ALostEntryRequestIsSentAgainAndGivenUpAfterFive) {
  // No loader ever answers: the controller never heard an entry request.
  io.loaderAddress = svc::kNotFound;
  EXPECT_EQ(Program(), upg::kOutcomeNoLoader);
  const auto entries = io.Requests(0xEA);
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_GE(entries[i].atMs - entries[i - 1].atMs, 30000u);
  }
  EXPECT_EQ(io.sent.size(), 5u) << "nothing but entry requests";

  // One lost entry: the second one takes it into its loader.
  upg::ResetJob(job);
  io.sent.clear();
  io.loaderAddress = svc::kNotFound;
  upg::StartFlash(job, device);
  for (int i = 0; i < 100000 && job.step.load() != 0; ++i) {
    upg::EnginePass(job, io, catalogue, timing);
    if (io.Requests(0xEA).size() == 2) io.loaderAddress = 16;
    io.SleepMs(10);
  }
  EXPECT_EQ(job.outcome.load(), upg::kOutcomeOk);
  EXPECT_EQ(io.Requests(0xEA).size(), 2u);
}

TEST_F(Job, EarlyEndsSendNothingAndTheNextJobStartsClean) {
  // The port does not open.
  io.portOpens = false;
  EXPECT_EQ(Program(), upg::kOutcomePortNotOpened);
  EXPECT_TRUE(io.sent.empty());
  // The entry request cannot be queued.
  io.portOpens = true;
  io.refusePosts = 1;
  EXPECT_EQ(Program(), upg::kOutcomeNoLoader);
  EXPECT_TRUE(io.sent.empty());
  // An image of no blocks: nothing is sent to the controller at all.
  constexpr fw::ImageRecord empty[] = {{kImageId, 13, 0, 170, "empty", 0, nullptr}};
  const fw::ImageCatalogue none{1, empty};
  upg::StartFlash(job, device);
  for (int i = 0; i < 10 && job.step.load() != 0; ++i) upg::EnginePass(job, io, none, timing);
  EXPECT_EQ(job.outcome.load(), upg::kOutcomeNoImage);
  EXPECT_TRUE(io.sent.empty());
  // The next job starts with outcome 0 and ends well.
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_EQ(io.jobEnds, 4);
  EXPECT_FALSE(io.endedWhileBusy);
}

// A link that completes a request before PostRequest returns: the reply
// must find the request marked outstanding, and the engine must not wait
// for a reply that has come already.
TEST_F(Job, ARequestCompletedInsideTheQueueingCallNeitherHangsNorIsLost) {
  io.immediate = true;
  EXPECT_EQ(Program(), upg::kOutcomeOk);
  EXPECT_EQ(Services(), (std::vector<std::uint8_t>{0xEA, 0xEC, 0xEE, 0xED, 0xEF, 0x01, 0x01, 0x04}));
  EXPECT_EQ(io.Requests(0xEC).size(), 1u);
  EXPECT_EQ(io.Requests(0xED).size(), 1850u);
}

TEST_F(Job, ALateReplyToAnEarlierJobChangesNothing) {
  upg::StartFlash(job, device);
  const std::uint32_t old = job.generation.load();
  EXPECT_EQ(RunToIdle(), upg::kOutcomeOk);
  upg::StartFlash(job, device);
  job.step.store(static_cast<std::int32_t>(EngineStep::Handshake));
  job.waitingForReply.store(1);
  upg::OnStepReply(job, io, old, Octets{0x01, 0xEC}, 0);
  EXPECT_EQ(Step(), EngineStep::Handshake);
  EXPECT_EQ(job.waitingForReply.load(), 1);
  const std::int32_t acked = job.blocksAcked.load();
  upg::OnBlockReply(job, io, catalogue, old, AckFor(AddressOfBlock(0)).bytes, 0);
  EXPECT_EQ(job.blocksAcked.load(), acked);
}

// The engine on its own thread, the replies on a link thread of their own
// (and, for every other step request, inside PostRequest itself), with the
// platform's semaphores: the hand-over must neither hang nor race (this
// case is what ThreadSanitizer watches).
class ThreadedIo : public upg::EngineIo {
 public:
  ThreadedIo(upg::LoaderJob& job, const fw::ImageCatalogue& catalogue)
      : job_(job), catalogue_(catalogue), link_([this] { Serve(); }) {}
  ~ThreadedIo() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    link_.join();
  }

  int OpenPort(std::string_view) override { return 0; }
  int ClosePort(std::string_view) override { return 0; }
  int PostRequest(std::string_view, std::uint8_t, std::span<const std::uint8_t> request,
                  upg::ReplyTo to, std::uint32_t generation) override {
    if (to == upg::ReplyTo::None) return 0;
    Octets bytes(request.begin(), request.end());
    if (to == upg::ReplyTo::Step && (++steps_ % 2) == 0) {
      Complete(bytes, to, generation);  // before the queueing call returns
      return 0;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back({std::move(bytes), to, generation});
    }
    cv_.notify_one();
    return 0;
  }
  int ReadMember(std::string_view, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                 svc::Value&) override {
    return 1;
  }
  std::uint16_t ScanDevices(std::string_view, std::uint8_t, std::uint8_t,
                            std::span<svc::DeviceRecord>, svc::ScanStats*) override {
    return 0;
  }
  std::uint8_t FindLoader(std::string_view, std::uint8_t first, std::uint8_t last,
                          std::int32_t) override {
    return (16 >= first && 16 <= last) ? 16 : svc::kNotFound;
  }
  std::uint8_t WaitForDevice(std::string_view, std::uint8_t, std::uint8_t, std::uint16_t,
                             std::string_view, std::int32_t, std::uint8_t) override {
    return svc::kNotFound;
  }
  void RememberLoaderAt(const svc::DeviceRecord&, std::uint8_t) override {}
  void WaitStepReply() override { res_.acquire(); }
  void SignalStepReply() override { res_.release(); }
  void ClearStepReplies() override {
    while (res_.try_acquire()) {
    }
  }
  bool TakeCredit(std::uint32_t waitMs) override { return prog_.try_acquire_for(waitMs); }
  void GiveCredit() override { prog_.release(); }
  void ResetCredits(unsigned count) override {
    while (prog_.try_acquire()) {
    }
    prog_.release(count);
  }
  void SignalJobEnd() override { fle_.release(); }
  bool WaitEnd(std::uint32_t ms) { return fle_.try_acquire_for(ms); }
  void Print(std::string_view) override {}
  plat::ConsolePos GetCursor() override { return {}; }
  void SetCursor(plat::ConsolePos) override {}
  void ClearRow(std::int16_t) override {}
  int GetKey() override { return -1; }
  void LockConsole() override {}
  void UnlockConsole() override {}
  std::uint32_t NowMs() override { return plat::monotonic_ms(); }
  void SleepMs(std::uint32_t ms) override { plat::sleep_ms(ms); }

 private:
  struct Item {
    Octets bytes;
    upg::ReplyTo to;
    std::uint32_t generation;
  };
  void Complete(const Octets& request, upg::ReplyTo to, std::uint32_t generation) {
    Sent s;
    s.bytes = request;
    const Reply r = upgtest::Answer(s);
    const std::span<const std::uint8_t> bytes(r.bytes);
    if (to == upg::ReplyTo::Block) {
      upg::OnBlockReply(job_, *this, catalogue_, generation, bytes, r.status);
    } else {
      upg::OnStepReply(job_, *this, generation, bytes, r.status);
    }
  }
  void Serve() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Complete(item.bytes, item.to, item.generation);
      lock.lock();
    }
  }

  upg::LoaderJob& job_;
  const fw::ImageCatalogue& catalogue_;
  plat::Semaphore res_{0, 1};
  plat::Semaphore prog_{upg::kWindow, upg::kWindow};
  plat::Semaphore fle_{0, 1};
  std::atomic<int> steps_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::thread link_;
};

TEST(ThreadedJob, RepliesFromAnotherThreadOrInsideTheQueueingCallNeitherHangNorRace) {
  opt::Install(opt::Settings{});
  upg::LoaderJob job;
  upg::ResetJob(job);
  ThreadedIo io(job, fw::CompiledCatalogue());
  svc::DeviceRecord device;
  svc::set_text(device.portName, "/dev/ttyUSB0");
  device.address = 16;
  device.hardwareId = kImageId;
  upg::EngineTiming quick;
  quick.entryPauseMs = 1;
  quick.preparePauseMs = 1;
  quick.settlePauseMs = 1;
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      upg::EnginePass(job, io, fw::CompiledCatalogue(), quick);
      plat::sleep_ms(1);
    }
  });
  for (int round = 0; round < 2; ++round) {
    upg::StartFlash(job, device);
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) ended = io.WaitEnd(100);
    ASSERT_TRUE(ended) << "round " << round << ": step " << upg::StepName(static_cast<EngineStep>(job.step.load()));
    EXPECT_EQ(job.outcome.load(), upg::kOutcomeOk);
    EXPECT_EQ(upg::ProgressPercent(job), 100);
  }
  stop.store(true);
  engine.join();
}

}  // namespace
