// The CorbusLink_* functions on real pseudo-terminals: opening and closing
// ports, what a refused start leaves behind, the port ids and the link
// timer, the operations and the test hooks, and closing a port under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/include/corbuslink.h"
#include "link/link_status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tests/link/live_station.h"

namespace {

using namespace livetest;
using Octets = std::vector<std::uint8_t>;

// One port on a bare pty. The port is closed when the test ends.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    name = port_path("p");
    ASSERT_TRUE(tap.open(name));
    probe = StationProbe::make(name);
  }
  void TearDown() override { CorbusLink_UnInit(name.c_str()); }

  // Opens the port as station 3; quiet: the station answers and hands up,
  // but neither generates nor passes a token, so the line carries only what
  // a test sends.
  void open_quiet() {
    const CorbusLinkConfig c = probe->config(3);
    ASSERT_EQ(CorbusLink_Init(&c), 0);
    CorbusLink_DisableMasterServices(name.c_str(), 1);
  }

  // Frames of a type the port wrote.
  std::vector<SeenFrame> written(std::uint8_t type) const {
    std::vector<SeenFrame> out;
    for (const SeenFrame& f : tap.watch().frames()) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  bool wait_written(std::uint8_t type, std::size_t n) const {
    return tap.watch().wait_until([&](const std::vector<SeenFrame>& frames) {
      std::size_t k = 0;
      for (const SeenFrame& f : frames) k += f.type == type ? 1 : 0;
      return k >= n;
    });
  }

  std::string name;
  PtyTap tap;
  std::shared_ptr<StationProbe> probe;
};

Octets pattern(std::size_t n) {
  Octets v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return v;
}

// --- Start-up and shutdown. ---

TEST_F(PtyPort, RefusedStartsTakeNothingAndTheNameCanStartAfterwards) {
  const std::string missing = port_path("missing");
  const std::string long_name(33, 'x');
  const std::string not_a_tty = "notatty.txt";
  { plat::File f = plat::File::create_always(not_a_tty); }

  struct Case {
    const char* what;
    std::function<void(CorbusLinkConfig&)> change;
  };
  const std::vector<Case> cases = {
      {"baud 57600", [](CorbusLinkConfig& c) { c.baudRate = 57600; }},
      {"baud 0", [](CorbusLinkConfig& c) { c.baudRate = 0; }},
      {"maxMaster 128", [](CorbusLinkConfig& c) { c.maxMaster = 128; }},
      {"maxMaster -1", [](CorbusLinkConfig& c) { c.maxMaster = -1; }},
      {"maxInfoFrames 0", [](CorbusLinkConfig& c) { c.maxInfoFrames = 0; }},
      {"thisStation 128", [](CorbusLinkConfig& c) { c.thisStation = 128; }},
      {"thisStation -1", [](CorbusLinkConfig& c) { c.thisStation = -1; }},
      {"missing device", [&](CorbusLinkConfig& c) { c.portName = missing.c_str(); }},
      {"not a serial device", [&](CorbusLinkConfig& c) { c.portName = not_a_tty.c_str(); }},
      {"empty name", [](CorbusLinkConfig& c) { c.portName = ""; }},
      {"name of 33 characters", [&](CorbusLinkConfig& c) { c.portName = long_name.c_str(); }},
      {"no name", [](CorbusLinkConfig& c) { c.portName = nullptr; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CorbusLinkConfig c = probe->config(3);
    k.change(c);
    EXPECT_EQ(CorbusLink_Init(&c), 255);
    EXPECT_EQ(lnk::link_ports_in_use(), 0u);
    EXPECT_EQ(lnk::link_port_id(name), 0);
    if (c.portName != nullptr) {
      EXPECT_EQ(lnk::link_port_id(c.portName), 0);
    }
    // The timer the refused start had started is stopped again.
    EXPECT_FALSE(lnk::link_timer_running());
  }
  EXPECT_EQ(CorbusLink_Init(nullptr), 255);

  // Nothing is left taken: the port starts, with the first id.
  const CorbusLinkConfig c = probe->config(3);
  EXPECT_EQ(CorbusLink_Init(&c), 0);
  EXPECT_EQ(lnk::link_port_id(name), 255);
  EXPECT_EQ(CorbusLink_GetAddress(name.c_str()), 3);
}

TEST_F(PtyPort, ASecondStartOfARunningPortIsRefusedWithItsIdAndLeavesItRunning) {
  const CorbusLinkConfig c = probe->config(5);
  ASSERT_EQ(CorbusLink_Init(&c), 0);

  ::testing::internal::CaptureStdout();
  const std::uint8_t second = CorbusLink_Init(&c);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(second, 255);
  EXPECT_EQ(printed, "ERROR: Corbus is already running at comm port 255\r\n");
  EXPECT_EQ(lnk::link_ports_in_use(), 1u);
  EXPECT_EQ(lnk::link_port_id(name), 255);
  EXPECT_EQ(CorbusLink_GetAddress(name.c_str()), 5);
  EXPECT_EQ(CorbusLink_UnInit(name.c_str()), 0);
  EXPECT_EQ(CorbusLink_UnInit(name.c_str()), 1);
}

TEST(PortIds, AreGivenFrom255DownAndTheTimerRunsWhilePortsAreOpen) {
  PtyTap a, b, c;
  const std::string na = port_path("A"), nb = port_path("B"), nc = port_path("C");
  ASSERT_TRUE(a.open(na));
  ASSERT_TRUE(b.open(nb));
  ASSERT_TRUE(c.open(nc));
  auto pa = StationProbe::make(na), pb = StationProbe::make(nb), pc = StationProbe::make(nc);
  const CorbusLinkConfig ca = pa->config(1), cb = pb->config(2), cc = pc->config(3);

  EXPECT_FALSE(lnk::link_timer_running());
  ASSERT_EQ(CorbusLink_Init(&ca), 0);
  EXPECT_TRUE(lnk::link_timer_running());
  ASSERT_EQ(CorbusLink_Init(&cb), 0);
  EXPECT_EQ(lnk::link_port_id(na), 255);
  EXPECT_EQ(lnk::link_port_id(nb), 254);

  EXPECT_EQ(CorbusLink_UnInit(na.c_str()), 0);
  EXPECT_EQ(lnk::link_port_id(na), 0);
  EXPECT_TRUE(lnk::link_timer_running());  // B still runs
  ASSERT_EQ(CorbusLink_Init(&cc), 0);
  EXPECT_EQ(lnk::link_port_id(nc), 255);
  EXPECT_EQ(lnk::link_ports_in_use(), 2u);

  EXPECT_EQ(CorbusLink_UnInit(nb.c_str()), 0);
  EXPECT_EQ(CorbusLink_UnInit(nc.c_str()), 0);
  EXPECT_EQ(lnk::link_ports_in_use(), 0u);
  EXPECT_FALSE(lnk::link_timer_running());

  // The next start finds an empty table and starts the timer again.
  ASSERT_EQ(CorbusLink_Init(&cb), 0);
  EXPECT_EQ(lnk::link_port_id(nb), 255);
  EXPECT_TRUE(lnk::link_timer_running());
  EXPECT_EQ(CorbusLink_UnInit(nb.c_str()), 0);
  EXPECT_FALSE(lnk::link_timer_running());
}

TEST(NotOpen, OperationsOnAPortThatIsNotOpenChangeNothingAndSaySo) {
  const Octets data = {1, 2, 3};
  for (const char* n : {"ttyNOPE0", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(n == nullptr ? "(null)" : n);
    EXPECT_EQ(CorbusLink_UnInit(n), 1);
    EXPECT_EQ(CorbusLink_SendFrame(n, 4, data.data(), 3, 1), 1);
    EXPECT_EQ(CorbusLink_SendFrameEx(n, 4, data.data(), 3, 0, 100), 1);
    EXPECT_EQ(CorbusLink_SetBaud(n, 19200), 0);
    EXPECT_EQ(CorbusLink_GetAddress(n), 255);
    EXPECT_EQ(CorbusLink_SetMaxRequestResend(n, 2), 1);
    CorbusLink_SetUpcallDelegate(n, nullptr);
    CorbusLink_SetTokenObtainedDelegate(n, nullptr);
    CorbusLink_EnableImmediateUpcall(n, 1);
    CorbusLink_DisableMasterServices(n, 1);
    CorbusLink_DisableMSTPFraming(n, 1);
    CorbusLink_TokenDrop(n, 4);
    CorbusLink_CheckSumError(n);
    CorbusLink_PacketJam(n);
    CorbusLink_StopPacketJam(n);
  }
  EXPECT_EQ(lnk::link_ports_in_use(), 0u);
  EXPECT_FALSE(lnk::link_timer_running());
}

TEST(Version, IsWrittenThroughEveryPointerGiven) {
  std::int32_t a = -1, b = -1, c = -1;
  CorbusLink_GetVersion(&a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(c, 5);
  a = c = -1;
  CorbusLink_GetVersion(&a, nullptr, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(c, 5);
  CorbusLink_GetVersion(nullptr, nullptr, nullptr);
}

// --- Operations on an open port. ---

TEST_F(PtyPort, SetBaudChangesTheLineSpeedAndARefusedRateKeepsTheOldOne) {
  open_quiet();
  EXPECT_EQ(tap.pty().slave_baud(), 38400u);
  EXPECT_NE(CorbusLink_SetBaud(name.c_str(), 19200), 0);
  EXPECT_EQ(tap.pty().slave_baud(), 19200u);
  EXPECT_EQ(CorbusLink_SetBaud(name.c_str(), 12345), 0);
  EXPECT_EQ(CorbusLink_SetBaud(name.c_str(), -9600), 0);
  EXPECT_EQ(tap.pty().slave_baud(), 19200u);
}

TEST_F(PtyPort, DataFramesGoOutWholeAndTooLongDataIsRefusedWithoutWritingAnything) {
  open_quiet();
  const Octets longest = pattern(501);
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 9, longest.data(), 501, 0), 0);
  ASSERT_TRUE(wait_written(kDataNotExpectingReply, 1));
  const Octets request = {0x01, 0x05, 0x01};
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 9, request.data(), 3, 1), 0);
  ASSERT_TRUE(wait_written(kDataExpectingReply, 1));
  const std::size_t before = tap.octet_count();
  EXPECT_EQ(before, 511u + 13u);

  const Octets too_long = pattern(502);
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 9, too_long.data(), 502, 0), 1);
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 9, too_long.data(), 502, 1), 1);
  // No data pointer for a length above 0.
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 9, nullptr, 3, 0), 1);

  // A frame sent afterwards comes next: nothing of the refused ones went out.
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 10, request.data(), 3, 0), 0);
  ASSERT_TRUE(wait_written(kDataNotExpectingReply, 2));
  EXPECT_EQ(tap.octet_count(), before + 13u);

  const auto replies = written(kDataNotExpectingReply);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].is(kDataNotExpectingReply, 3, 9));
  EXPECT_EQ(replies[0].data, longest);
  EXPECT_TRUE(replies[1].is(kDataNotExpectingReply, 3, 10));
  const auto requests = written(kDataExpectingReply);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].is(kDataExpectingReply, 3, 9));
  EXPECT_EQ(requests[0].data, request);
}

TEST_F(PtyPort, ACorruptedChecksumSpoilsOnlyTheNextDataFrame) {
  open_quiet();
  const Octets data = {0x61, 0x62, 0x63};
  CorbusLink_CheckSumError(name.c_str());
  ASSERT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 0);
  ASSERT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 0);
  ASSERT_TRUE(wait_written(kDataNotExpectingReply, 2));
  const auto frames = written(kDataNotExpectingReply);
  EXPECT_TRUE(frames[0].header_ok);
  EXPECT_FALSE(frames[0].data_ok);
  EXPECT_TRUE(frames[1].is(kDataNotExpectingReply, 3, 4));
}

TEST_F(PtyPort, WithFramingSwitchedOffOnlyTheDataGoesOut) {
  open_quiet();
  CorbusLink_DisableMSTPFraming(name.c_str(), 1);
  const Octets data = {0x61, 0x62, 0x63};
  ASSERT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 0);
  ASSERT_TRUE(tap.wait_octets([](const Octets& o) { return o.size() >= 3; }));
  CorbusLink_DisableMSTPFraming(name.c_str(), 0);
  ASSERT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 0);
  ASSERT_TRUE(wait_written(kDataNotExpectingReply, 1));
  const Octets all = tap.octets();
  ASSERT_EQ(all.size(), 3u + 13u);
  EXPECT_EQ(Octets(all.begin(), all.begin() + 3), data);
}

TEST_F(PtyPort, AnImmediateUpcallHandsUpEveryOctetReceived) {
  open_quiet();
  CorbusLink_EnableImmediateUpcall(name.c_str(), 1);
  const Octets sent = {0x10, 0x55, 0xFF, 0x7E};
  ASSERT_TRUE(tap.write(sent));
  ASSERT_TRUE(probe->wait_until([&] { return probe->upcalls().size() >= sent.size(); }));
  const auto ups = probe->upcalls();
  ASSERT_EQ(ups.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(ups[i].status, UpcallFrame);
    EXPECT_EQ(ups[i].length, 1);
    EXPECT_EQ(ups[i].data, Octets{sent[i]});
  }
}

TEST_F(PtyPort, AReplacedUpcallDelegateIsTheOneCalled) {
  open_quiet();
  CorbusLink_EnableImmediateUpcall(name.c_str(), 1);
  static std::atomic<int> calls{0};
  calls = 0;
  CorbusLink_SetUpcallDelegate(name.c_str(),
                               [](const char*, const std::uint8_t*, std::int32_t, std::int32_t,
                                  std::int32_t) -> std::uint8_t {
                                 ++calls;
                                 return 0;
                               });
  ASSERT_TRUE(tap.write(Octets{0x01, 0x02}));
  ASSERT_TRUE(probe->wait_until([] { return calls.load() >= 2; }));
  EXPECT_TRUE(probe->upcalls().empty());
}

TEST_F(PtyPort, ARequestFromTheTokenDropAddressIsAnsweredWithATestRequestAndNotHandedUp) {
  open_quiet();
  const Octets request = encode(kDataExpectingReply, 3, 4, Octets{0x01, 0x02});
  CorbusLink_TokenDrop(name.c_str(), 4);
  ASSERT_TRUE(tap.write(request));
  ASSERT_TRUE(wait_written(kTestRequest, 1));
  EXPECT_TRUE(written(kTestRequest)[0].is(kTestRequest, 3, 4));
  plat::sleep_ms(100);
  EXPECT_TRUE(probe->upcalls().empty());

  // 255 switches the hook off: the next request is handed up.
  CorbusLink_TokenDrop(name.c_str(), 255);
  ASSERT_TRUE(tap.write(request));
  ASSERT_TRUE(probe->wait_until([&] { return !probe->upcalls().empty(); }));
  const Upcall u = probe->upcalls()[0];
  EXPECT_EQ(u.status, UpcallFrame);
  EXPECT_EQ(u.source, 4);
  EXPECT_EQ(u.data, (Octets{0x01, 0x02}));
  EXPECT_EQ(written(kTestRequest).size(), 1u);
}

// --- The packet jam. ---

TEST_F(PtyPort, AJamFillsTheLineBlocksReceptionAndRefusesFramesUntilStoppedFromAnyThread) {
  const CorbusLinkConfig c = probe->config(3);
  ASSERT_EQ(CorbusLink_Init(&c), 0);
  CorbusLink_EnableImmediateUpcall(name.c_str(), 1);

  CorbusLink_PacketJam(name.c_str());
  CorbusLink_PacketJam(name.c_str());  // a second jam is the same jam
  const std::size_t start = tap.octet_count();
  ASSERT_TRUE(tap.wait_octets([&](const Octets& o) {
    std::size_t ff = 0;
    for (std::size_t i = start; i < o.size(); ++i) ff += o[i] == 0xFF ? 1 : 0;
    return ff >= 5;
  }));
  const Octets data = {1, 2, 3};
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 1);

  const Octets in = {0x21, 0x22};
  ASSERT_TRUE(tap.write(in));
  plat::sleep_ms(200);
  EXPECT_TRUE(probe->upcalls().empty()) << "received while jammed";

  // Ended on another thread than the one that jammed.
  std::thread([&] { CorbusLink_StopPacketJam(name.c_str()); }).join();
  ASSERT_TRUE(probe->wait_until([&] { return probe->upcalls().size() >= in.size(); }));
  EXPECT_EQ(probe->upcalls()[0].data, Octets{0x21});
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 0);
  ASSERT_TRUE(wait_written(kDataNotExpectingReply, 1));
}

TEST_F(PtyPort, AStoppedJamWritesNoMore) {
  open_quiet();
  CorbusLink_PacketJam(name.c_str());
  ASSERT_TRUE(tap.wait_octets([](const Octets& o) { return o.size() >= 3; }));
  CorbusLink_StopPacketJam(name.c_str());
  plat::sleep_ms(50);  // octets written before the stop reach the tap
  const std::size_t after = tap.octet_count();
  plat::sleep_ms(200);
  EXPECT_EQ(tap.octet_count(), after);
  const Octets all = tap.octets();
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xFF), static_cast<long>(all.size()));
  CorbusLink_StopPacketJam(name.c_str());  // nothing left to stop
  const Octets data = {1, 2, 3};
  EXPECT_EQ(CorbusLink_SendFrame(name.c_str(), 4, data.data(), 3, 0), 0);
  ASSERT_TRUE(wait_written(kDataNotExpectingReply, 1));
}

TEST_F(PtyPort, AJammedPortClosesAtOnce) {
  open_quiet();
  CorbusLink_PacketJam(name.c_str());
  ASSERT_TRUE(tap.wait_octets([](const Octets& o) { return !o.empty(); }));
  const std::uint64_t t0 = plat::monotonic_ms();
  EXPECT_EQ(CorbusLink_UnInit(name.c_str()), 0);
  EXPECT_LT(plat::monotonic_ms() - t0, 5000u);
  plat::sleep_ms(50);  // octets written before the close reach the tap
  const std::size_t after = tap.octet_count();
  plat::sleep_ms(100);
  EXPECT_EQ(tap.octet_count(), after) << "the jam went on after the port closed";
}

// --- Closing. ---

TEST_F(PtyPort, APortCannotCloseItselfFromItsOwnDelegate) {
  open_quiet();
  CorbusLink_EnableImmediateUpcall(name.c_str(), 1);
  std::atomic<int> result{-1};
  probe->on_upcall([&](const char* port, const Upcall&) {
    if (result.load() < 0) result = CorbusLink_UnInit(port);
  });
  ASSERT_TRUE(tap.write(Octets{0x01}));
  ASSERT_TRUE(probe->wait_until([&] { return result.load() >= 0; }));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(CorbusLink_GetAddress(name.c_str()), 3);
  EXPECT_EQ(CorbusLink_UnInit(name.c_str()), 0);
}

TEST_F(PtyPort, ClosingWaitsForABusyDelegateAndNoDelegateRunsAfterwards) {
  open_quiet();
  CorbusLink_EnableImmediateUpcall(name.c_str(), 1);
  std::atomic<bool> inside{false};
  std::atomic<int> calls_after_close{0};
  std::atomic<bool> closed{false};
  probe->on_upcall([&](const char*, const Upcall&) {
    if (closed.load()) ++calls_after_close;
    inside = true;
    plat::sleep_ms(300);
  });
  ASSERT_TRUE(tap.write(Octets{0x01, 0x02, 0x03}));
  ASSERT_TRUE(probe->wait_until([&] { return inside.load(); }));
  EXPECT_EQ(CorbusLink_UnInit(name.c_str()), 0);
  closed = true;
  const std::size_t calls = probe->upcalls().size();
  ASSERT_TRUE(tap.write(Octets{0x04, 0x05}));
  plat::sleep_ms(400);
  EXPECT_EQ(probe->upcalls().size(), calls);
  EXPECT_EQ(calls_after_close.load(), 0);
  EXPECT_EQ(lnk::link_ports_in_use(), 0u);
}

// The program returns from main with its port open: the port's threads are
// stopped before the program's own objects are torn down, so no delegate
// runs into a destroyed table and the exit status stays the program's.
TEST(ProgramEnd, APortLeftOpenStopsCallingTheDelegatesBeforeTheProgramIsTornDown) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    PtyTap tap;
    const std::string name = port_path("x" + std::to_string(run));
    ASSERT_TRUE(tap.open(name));
    plat::Process p;
    plat::ProcessOptions o;
    o.argv = {LINK_EXIT_HELPER, name};
    ASSERT_TRUE(p.start(o)) << p.error();
    const auto ended = p.wait(60'000);
    ASSERT_TRUE(ended.has_value()) << "the program did not end: " << p.output();
    EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
    EXPECT_EQ(ended->code, 0) << p.output();
    EXPECT_NE(p.output().find("leaving with the port open"), std::string::npos);
  }
}

// Ports opened and closed again and again while another port runs, octets
// arrive, and other threads use both ports: every start and every close
// succeeds, and (under ThreadSanitizer) nothing races.
TEST(Churn, PortsOpenAndCloseWhileOthersRunAndOtherThreadsUseThem) {
  PtyTap a, b;
  const std::string na = port_path("ca"), nb = port_path("cb");
  ASSERT_TRUE(a.open(na));
  ASSERT_TRUE(b.open(nb));
  auto pa = StationProbe::make(na), pb = StationProbe::make(nb);
  const CorbusLinkConfig ca = pa->config(1), cb = pb->config(2);
  ASSERT_EQ(CorbusLink_Init(&ca), 0);
  PortGuard guard_a(na);

  std::atomic<bool> done{false};
  std::thread user([&] {
    const Octets data = {1, 2, 3, 4};
    std::uint8_t k = 0;
    while (!done.load()) {
      for (const std::string* n : {&na, &nb}) {
        const char* p = n->c_str();
        CorbusLink_SetMaxRequestResend(p, k % 3);
        CorbusLink_TokenDrop(p, static_cast<std::uint8_t>(k % 2 ? 255 : 100));
        CorbusLink_EnableImmediateUpcall(p, k % 2);
        CorbusLink_SetUpcallDelegate(p, &StationProbe::upcall_delegate);
        CorbusLink_SetTokenObtainedDelegate(p, &StationProbe::token_delegate);
        (void)CorbusLink_GetAddress(p);
        (void)CorbusLink_SendFrame(p, 9, data.data(), 4, k % 2);
        (void)CorbusLink_SetBaud(p, 38400);
      }
      ++k;
      plat::sleep_ms(1);
    }
  });
  std::thread feeder([&] {
    const Octets noise = encode(kToken, 7, 6);
    while (!done.load()) {
      a.write(noise);
      b.write(noise);
      plat::sleep_ms(3);
    }
  });

  int failed_starts = 0, failed_closes = 0;
  for (int i = 0; i < 25; ++i) {
    if (CorbusLink_Init(&cb) != 0) ++failed_starts;
    plat::sleep_ms(static_cast<std::uint32_t>(i % 4) * 10);
    if (CorbusLink_UnInit(nb.c_str()) != 0) ++failed_closes;
  }
  done = true;
  user.join();
  feeder.join();

  EXPECT_EQ(failed_starts, 0);
  EXPECT_EQ(failed_closes, 0);
  EXPECT_EQ(lnk::link_ports_in_use(), 1u);
  EXPECT_TRUE(lnk::link_timer_running());
  EXPECT_EQ(CorbusLink_GetAddress(na.c_str()), 1);
  EXPECT_EQ(CorbusLink_UnInit(na.c_str()), 0);
  EXPECT_FALSE(lnk::link_timer_running());
}

}  // namespace
