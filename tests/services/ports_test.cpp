// The port probe, the port table and the request exchange, over a scripted
// link (tests/services/fake_link.h). Here the test plays the link's master
// thread itself: it offers the token and delivers frames and failures in
// exactly the order each case is about.
#include "services/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options/options.h"
#include "services/adu.h"
#include "tests/services/fake_link.h"
#include "tests/services/line_frames.h"

namespace {

using frames::Frame;
using frames::Join;
using ::testing::HasSubstr;

// --- The probe's parser, fed recorded line traffic. ---

struct ProbeOutcome {
  std::uint8_t chosen = 0;
  std::size_t octetsHeard = 0;  // octets fed before the listening ended
};

// Feeds the traffic one octet at a time and stops at the first octet for which ProbeFeed reports
// the listening over. ProbeFinish then runs whether the loop broke early, ran out or never
// started, and only after it does ProbeChoose pick from the inclusive range lowest..highest.
ProbeOutcome Listen(const std::vector<std::uint8_t>& traffic, std::uint8_t lowest,
                    std::uint8_t highest) {
  // A fresh listening state per call, so nothing one case heard carries over into the next.
  svc::ProbeListen p;
  ProbeOutcome out;
  for (const std::uint8_t octet : traffic) {
    // Counted before the feed, so the octet that ends the listening is included in octetsHeard.
    ++out.octetsHeard;
    if (svc::ProbeFeed(p, octet)) break;
  }
  svc::ProbeFinish(p);
  out.chosen = svc::ProbeChoose(p, lowest, highest);
  return out;
}

// One row of the table below: the recorded traffic, the inclusive address range to choose from,
// and the address expected back, where 255 means every address in the range is taken.
struct ProbeCase {
  const char* what;
  std::vector<std::uint8_t> traffic;
  std::uint8_t lowest;
  std::uint8_t highest;
  std::uint8_t chosen;
};

// Traced example, "a type 6 frame does not hide the sender before it": the token sent by 2 to 0
// marks 0 and 2, while the type 6 frame's 7 and 3 mark nothing, so 1 is the first free address. In
// "counters cover 0..15" the senders 0..14 take those addresses, and 16 and 20 lie above the
// range, so 15 is chosen.
TEST(ProbeParser, ChoosesTheFirstAddressNobodyUses) {
  using namespace frames;
  const std::vector<std::uint8_t> someData{0x01, 0x01};
  const ProbeCase cases[] = {
      {"silent line", {}, 0, 3, 0},
      {"masters 0 and 1 pass the token", Join({Frame(kToken, 1, 0), Frame(kToken, 0, 1)}), 0, 3,
       2},
      {"the token reaches each of 0..3",
       Join({Frame(kToken, 1, 0), Frame(kToken, 2, 1), Frame(kToken, 3, 2), Frame(kToken, 0, 3)}),
       0, 3, 255},
      {"a type 6 frame's source and destination do not count",
       Frame(kDataNotExpectingReply, 1, 0, someData), 0, 3, 0},
      {"a type 6 frame does not hide the sender before it",
       Join({Frame(kToken, 0, 2), Frame(kDataNotExpectingReply, 7, 3, someData)}), 0, 3, 1},
      {"the last sender counts, not the poll's destination", Frame(kPollForMaster, 1, 0), 0, 3,
       1},
      {"only the last sender counts", Join({Frame(kPollForMaster, 5, 0), Frame(kPollForMaster, 6, 1)}),
       0, 3, 0},
      {"a data request's destination does not count",
       Frame(kDataExpectingReply, 0, 20, someData), 0, 3, 0},
      {"55 55 FF does not start a frame", {0x55, 0x55, 0xFF, 0x00, 0x00, 0x05}, 0, 3, 0},
      {"counters cover 0..15 and nothing above",
       Join({Frame(kToken, 0, 20), Frame(kToken, 1, 20), Frame(kToken, 2, 20), Frame(kToken, 3, 20),
             Frame(kToken, 4, 20), Frame(kToken, 5, 20), Frame(kToken, 6, 20), Frame(kToken, 7, 20),
             Frame(kToken, 8, 20), Frame(kToken, 9, 20), Frame(kToken, 10, 20),
             Frame(kToken, 11, 20), Frame(kToken, 12, 20), Frame(kToken, 13, 20),
             Frame(kToken, 14, 20), Frame(kToken, 16, 20)}),
       0, 15, 15},
      {"a range other than 0..3", Join({Frame(kToken, 4, 5), Frame(kToken, 5, 4)}), 4, 7, 6},
      {"a range with its one address taken", Frame(kToken, 2, 9), 2, 2, 255},
  };
  // The row's label is streamed into the failure message, so a failing expectation names its own
  // case.
  for (const ProbeCase& c : cases) {
    EXPECT_EQ(Listen(c.traffic, c.lowest, c.highest).chosen, c.chosen) << c.what;
  }
}

TEST(ProbeParser, TheFourthTokenToOneAddressEndsTheListeningAtOnce) {
  using namespace frames;
  const auto token = Frame(kToken, 0, 1);  // 8 octets
  // After the fourth token to 0 a token reaches 2: heard, it would take 2.
  const auto traffic = Join({token, token, token, token, Frame(kToken, 2, 0)});
  // Three whole tokens are 3 * 8 = 24 octets, and the destination is the fourth octet of the next
  // one, so 28 octets are heard. The fifth frame, the token to 2, never reaches ProbeFeed.
  const ProbeOutcome out = Listen(traffic, 0, 3);
  // Listening ends on the destination octet of the fourth token.
  EXPECT_EQ(out.octetsHeard, 3 * token.size() + 4);
  EXPECT_EQ(out.chosen, 2) << "0 got the token and 1 sent the last whole frame";
}

// --- The probe on a line. ---

std::string Captured(const std::function<void()>& action) {
  // gtest's capture must be paired with GetCapturedStdout. Whatever the action prints in between
  // comes back as the returned string and is kept off the console.
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

// A lowest address of 16 is refused before any line is opened. The message repeats both bounds in
// the order they were given, and 255 is the failure result.
TEST(ProbePort, RefusesAnAddressRangeBeyond15) {
  std::uint8_t chosen = 0;
  const std::string out = Captured([&] { chosen = svc::ProbePort("whatever", 16, 3); });
  EXPECT_EQ(chosen, 255);
  EXPECT_EQ(out, "Invalid Address Range 16 to 3.\r\n");
}

// The file is created in the working directory so that it opens but is not a terminal. Opening a
// missing path fails at the first step instead. The two messages end differently, "\r\n" against
// "\n", exactly as expected below, and both cases also print the general error line.
TEST(ProbePort, SaysWhichStepOfOpeningTheLineFailed) {
  { std::FILE* f = std::fopen("plain-file", "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  struct Case {
    const char* port;
    const char* message;
  };
  const Case cases[] = {
      {"./no-such-line", "Opening port ./no-such-line Failed\r\n"},
      {"./plain-file", "Getting Com Port ./plain-file Status Failed\n"},
  };
  for (const Case& c : cases) {
    std::uint8_t chosen = 0;
    const std::string out = Captured([&] { chosen = svc::ProbePort(c.port, 0, 3); });
    EXPECT_EQ(chosen, 255) << c.port;
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_THAT(out, HasSubstr("Failed to open the comm port with error code "));
  }
}

// MakeLines gives a pseudo-terminal whose other end the test writes to. The three tokens are
// written before the probe starts listening, so it hears 0 and 1 in use and answers 2. The bytes
// are written only once, so the second probe hears nothing.
TEST(ProbePort, ListensToWhatIsOnTheLine) {
  auto lines = fake::MakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  using namespace frames;
  const auto traffic = Join({Frame(kToken, 1, 0), Frame(kToken, 0, 1), Frame(kToken, 1, 0)});
  ASSERT_EQ(lines[0]->write(traffic.data(), traffic.size()), static_cast<long>(traffic.size()));
  EXPECT_EQ(svc::ProbePort(lines[0]->path(), 0, 3), 2);
  // Now silent: the first address is free.
  EXPECT_EQ(svc::ProbePort(lines[0]->path(), 0, 3), 0);
}

// RS-485 mode asked for on a port that has none (a pty, like a USB
// adapter): said once per port and run, however often the port is opened
// again; the trace shows the port's mode at every open.
TEST(ProbePort, TellsAboutThePortsLineOncePerPortAndTracesEveryOpen) {
  // ForgetToldPorts clears the memory of which ports were already told about, so notices printed
  // by earlier tests cannot hide this one. The line options are process-wide and are restored at
  // the end.
  auto lines = fake::MakeLines(2);
  ASSERT_EQ(lines.size(), 2u);
  svc::ForgetToldPorts();
  plat::LineOptions rs485;
  rs485.rs485 = {true, 0, 0};
  plat::set_line_options(rs485);
  const std::string first = lines[0]->path();
  const std::string second = lines[1]->path();
  const std::string notice = "RS-485 mode (--rs485) is not available on this port";

  // The notice starts on a fresh line and is prefixed with the port's short name. With tracing off
  // no "Port mode(" line may appear.
  std::string out = Captured([&] { svc::ProbePort(first, 0, 3); });
  EXPECT_THAT(out, HasSubstr("\r\n" + std::string(plat::serial_port_short_name(first)) + ": " +
                             notice));
  EXPECT_EQ(out.find("Port mode("), std::string::npos) << "no trace asked for";
  // A second open of the same port prints nothing at all, while a different port gets its own
  // notice.
  EXPECT_EQ(Captured([&] { svc::ProbePort(first, 0, 3); }), "");
  EXPECT_THAT(Captured([&] { svc::ProbePort(second, 0, 3); }), HasSubstr(notice));

  // Once tracing is on, the exact output shows that the already-told notice stays silent and only
  // the mode line is printed.
  opt::Settings traced;
  traced.trace = true;
  opt::Install(traced);
  out = Captured([&] { svc::ProbePort(first, 0, 3); });
  EXPECT_EQ(out, "Port mode(" + first + "): no low-latency setting, no RS-485 mode\r\n");

  // The settings, the line options and the told-ports memory are all reset, so none of them leaks
  // into later tests.
  opt::Install(opt::Settings{});
  plat::set_line_options(plat::LineOptions{});
  svc::ForgetToldPorts();
  // Without the option there is nothing to tell about a pty.
  EXPECT_EQ(Captured([&] { svc::ProbePort(first, 0, 3); }), "");
}

TEST(DevicePath, IsThePlatformsDevicePath) {
  // A bare name gets the "/dev/" prefix, even one that looks like a COM name; a name containing a
  // slash is used as it stands.
  EXPECT_EQ(svc::DevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(svc::DevicePath("COM3"), "/dev/COM3");  // no device-namespace prefix here
  EXPECT_EQ(svc::DevicePath("./ttyV0"), "./ttyV0");
  EXPECT_EQ(svc::DevicePath("/tmp/ktsim/ttyV1"), "/tmp/ktsim/ttyV1");
}

// --- The port table. ---

class PortTable : public ::testing::Test {
 protected:
  // The fake link stays installed for the whole test. Its address is kept so the test can read the
  // recorded starts and stops and set the results the fake returns.
  void SetUp() override { link_ = &fake::FakeLink::Install(); }
  // Every slot still open is closed by name, so a test that stops at a failed assertion leaves no
  // port behind. This happens before Uninstall, because closing stops the link through the fake.
  void TearDown() override {
    for (std::size_t i = 0; i < svc::kPortSlots; ++i) {
      const std::string name = svc::PortSlotName(i);
      if (name != "None") svc::ClosePort(name);
    }
    fake::FakeLink::Uninstall();
  }

  // "None" is the name PortSlotName reports for an empty slot.
  static bool AllSlotsClosed() {
    for (std::size_t i = 0; i < svc::kPortSlots; ++i) {
      if (svc::PortSlotName(i) != "None") return false;
    }
    return true;
  }

  fake::FakeLink* link_ = nullptr;
};

// The line is silent, so the probe picks station 0. The second open of the same name returns 0
// without a second start. The fixed settings 38400, 15 and 3 and the module's own two callbacks
// are handed to the link.
TEST_F(PortTable, OpensOnceStartsTheLinkWithItsSettingsAndCloses) {
  auto lines = fake::MakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string name = lines[0]->path();

  EXPECT_EQ(svc::OpenPort(name), 0);
  EXPECT_EQ(svc::OpenPort(name), 0);
  const auto inits = link_->Inits();
  ASSERT_EQ(inits.size(), 1u) << "a second open neither listens nor starts the link";
  EXPECT_EQ(inits[0].portName, name);
  EXPECT_EQ(inits[0].baudRate, 38400);
  EXPECT_EQ(inits[0].maxMaster, 15);
  EXPECT_EQ(inits[0].maxInfoFrames, 3);
  EXPECT_EQ(inits[0].thisStation, 0) << "silent line";
  EXPECT_EQ(inits[0].tokenObtained, &svc::OnTokenObtained);
  EXPECT_EQ(inits[0].upcall, &svc::OnUpcall);
  EXPECT_EQ(svc::PortSlotName(0), name);

  // Closing stops the link once and empties slot 0. Closing a name not in the table, whether
  // already closed or never opened, returns -4.
  EXPECT_EQ(svc::ClosePort(name), 0);
  EXPECT_EQ(link_->Uninits(), 1);
  EXPECT_EQ(svc::PortSlotName(0), "None");
  EXPECT_EQ(svc::ClosePort(name), -4) << "not open any more";
  EXPECT_EQ(svc::ClosePort("never-opened"), -4);
}

// Eight ports fill the table. The ninth is refused with -5 and its name printed, and it never
// starts a link.
TEST_F(PortTable, HoldsEightPorts) {
  auto lines = fake::MakeLines(9);
  ASSERT_EQ(lines.size(), 9u);
  for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(svc::OpenPort(lines[i]->path()), 0) << i;
  std::string out;
  int rc = 0;
  out = Captured([&] { rc = svc::OpenPort(lines[8]->path()); });
  EXPECT_EQ(rc, -5);
  EXPECT_THAT(out, HasSubstr(lines[8]->path()));
  EXPECT_EQ(link_->Inits().size(), 8u);

  // A closed slot is taken again.
  ASSERT_EQ(svc::ClosePort(lines[3]->path()), 0);
  // The slot freed by closing the fourth port, slot 3, is the one the ninth port now takes.
  EXPECT_EQ(svc::OpenPort(lines[8]->path()), 0);
  EXPECT_EQ(svc::PortSlotName(3), lines[8]->path());
}

TEST_F(PortTable, RefusesANameLongerThanTheTableHolds) {
  // The two names are 2 + 18 = 20 and 2 + 19 = 21 characters. Both pseudo-terminals exist, so the
  // only difference between them is the length.
  const std::string twenty = "./" + std::string(18, 'p');
  const std::string twentyOne = "./" + std::string(19, 'q');
  plat::PtyEndpoint fits, tooLong;
  ASSERT_TRUE(fits.create(twenty));
  ASSERT_TRUE(tooLong.create(twentyOne));

  int rc = 0;
  const std::string out = Captured([&] { rc = svc::OpenPort(twentyOne); });
  // The name that is too long is refused with -5 before any link is started or any slot is taken;
  // 20 characters still fit, in slot 0.
  EXPECT_EQ(rc, -5);
  EXPECT_THAT(out, HasSubstr(twentyOne));
  EXPECT_THAT(out, HasSubstr("at most 20 characters"));
  EXPECT_TRUE(link_->Inits().empty());
  EXPECT_TRUE(AllSlotsClosed());

  EXPECT_EQ(svc::OpenPort(twenty), 0);
  EXPECT_EQ(svc::PortSlotName(0), twenty);
}

TEST_F(PortTable, ABusyLineLeavesNoSlotTaken) {
  auto lines = fake::MakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  using namespace frames;
  // Masters 0..3 pass the token round for longer than the listening lasts
  // to end by itself.
  const auto round = Join({Frame(kToken, 1, 0), Frame(kToken, 2, 1), Frame(kToken, 3, 2),
                           Frame(kToken, 0, 3)});
  // Each round is four 8-octet tokens, 32 octets, and five rounds are written. Every address 0..3
  // is heard, so OpenPort fails with -5 and the exact message, and takes no slot.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(lines[0]->write(round.data(), round.size()), 32);

  int rc = 0;
  const std::string out = Captured([&] { rc = svc::OpenPort(lines[0]->path()); });
  EXPECT_EQ(rc, -5);
  EXPECT_EQ(out, "No free station address from 0 to 3 on " + lines[0]->path() +
                     ": other masters use them all.\r\n");
  EXPECT_TRUE(link_->Inits().empty());
  EXPECT_TRUE(AllSlotsClosed());
}

TEST_F(PortTable, ALinkThatDoesNotStartGivesTheSlotBack) {
  auto lines = fake::MakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The fake's start now reports failure. OpenPort then returns -4, names the port and gives the
  // slot back, so a request to that port finds it not open and gets -1.
  link_->SetInitResult(255);
  int rc = 0;
  const std::string out = Captured([&] { rc = svc::OpenPort(lines[0]->path()); });
  EXPECT_EQ(rc, -4);
  EXPECT_THAT(out, HasSubstr(lines[0]->path()));
  EXPECT_TRUE(AllSlotsClosed());
  EXPECT_EQ(svc::SendRequest(lines[0]->path(), 5, std::array<std::uint8_t, 2>{1, 1}, 1, nullptr,
                             {}, nullptr, nullptr),
            -1);
}

TEST_F(PortTable, ALinkThatRefusesToStopKeepsThePortOpen) {
  auto lines = fake::MakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string name = lines[0]->path();
  ASSERT_EQ(svc::OpenPort(name), 0);
  // While the fake refuses to stop, ClosePort returns -4 and the port keeps its slot. Once the
  // stop succeeds, the same close returns 0.
  link_->SetUninitResult(1);
  EXPECT_EQ(svc::ClosePort(name), -4);
  EXPECT_EQ(svc::PortSlotName(0), name);
  link_->SetUninitResult(0);
  EXPECT_EQ(svc::ClosePort(name), 0);
}

// --- The request exchange, with the test as the link's master thread. ---

struct Completed {
  std::string port;
  // The length the callback was given is kept apart from the string, so a test can check it
  // against the port name's own size.
  std::size_t portLength = 0;
  std::vector<std::uint8_t> data;
  // A failure completes with null data, which is how it differs from a reply that has no octets.
  bool dataNull = false;
  std::uint8_t source = 0;
  std::uint16_t length = 0;
  std::uint8_t status = 0;
};

struct Recorder {
  std::mutex m;
  std::vector<Completed> calls;

  // A plain function with a context pointer, so it can be passed where a C-style callback is
  // taken. The bytes are copied before it returns, so the record does not depend on the caller's
  // buffer. Only the push is locked, because completion may come from whichever thread delivers
  // the upcall.
  static void Callback(const char* port, std::size_t portLength, const std::uint8_t* data,
                       std::uint8_t source, std::uint16_t length, std::uint8_t status,
                       void* context) {
    auto* self = static_cast<Recorder*>(context);
    Completed c;
    c.port = port;
    c.portLength = portLength;
    c.dataNull = data == nullptr;
    if (data != nullptr) c.data.assign(data, data + length);
    c.source = source;
    c.length = length;
    c.status = status;
    std::lock_guard<std::mutex> lock(self->m);
    self->calls.push_back(std::move(c));
  }
  // Returns a copy taken under the lock, so a test can inspect the calls while more may still
  // arrive.
  std::vector<Completed> Calls() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
};

// A SendRequest running on a thread of its own.
struct BlockingCall {
  // Before each start the buffer is filled with 0xEE, so any octet written past the capacity shows
  // up. rc and status start at 99, which no expected result uses.
  std::array<std::uint8_t, 16> buffer{};
  std::size_t capacity = 0;
  int rc = 99;
  std::uint8_t source = 0;
  std::uint16_t length = 0;
  std::uint8_t status = 99;
  std::atomic<bool> finished{false};
  std::thread thread;

  // bufferSize must not exceed the 16-octet array. The thread copies the port and the request, so
  // the caller's temporaries may go away, but it captures this, so the BlockingCall must outlive
  // the thread. Without a buffer an empty span is passed.
  void Start(const std::string& port, std::uint8_t destination, std::vector<std::uint8_t> request,
             std::size_t bufferSize, bool withBuffer = true) {
    buffer.fill(0xEE);
    capacity = bufferSize;
    thread = std::thread([this, port, destination, request, withBuffer] {
      const std::span<std::uint8_t> reply =
          withBuffer ? std::span<std::uint8_t>(buffer.data(), capacity) : std::span<std::uint8_t>{};
      rc = svc::SendRequest(port, destination, request, 1, &source, reply, &length, &status);
      finished = true;
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  // Joining in the destructor keeps a test that stops at a failed ASSERT from destroying a
  // joinable thread, which would call std::terminate.
  ~BlockingCall() { Join(); }
};

class Exchange : public ::testing::Test {
 protected:
  // Every exchange test gets a fresh fake link and one pseudo-terminal, opened on a silent line.
  void SetUp() override {
    link_ = &fake::FakeLink::Install();
    lines_ = fake::MakeLines(1);
    ASSERT_EQ(lines_.size(), 1u);
    port_ = lines_[0]->path();
    ASSERT_EQ(svc::OpenPort(port_), 0);
  }
  void TearDown() override {
    // Closing also runs when the test has already closed the port; the -4 it then returns is
    // ignored.
    svc::ClosePort(port_);
    fake::FakeLink::Uninstall();
  }

  // The test plays the link's master thread offering the token. The result is 1 when the port
  // handed over a frame and 0 when it had nothing to send.
  std::uint8_t Offer() { return svc::OnTokenObtained(port_.c_str()); }
  // Offers the token until the port hands over a frame.
  bool OfferUntilSent() {
    // Polling is needed because a BlockingCall queues its request from another thread, which may
    // not have queued it by the first offer.
    return fake::WaitFor([&] { return Offer() == 1; });
  }
  // Delivers a received frame as the link would, with the status UpcallFrame and the length
  // narrowed to the link's int32.
  void Deliver(std::uint8_t source, const std::vector<std::uint8_t>& data) {
    svc::OnUpcall(port_.c_str(), data.data(), source, static_cast<std::int32_t>(data.size()),
                  UpcallFrame);
  }
  // A failure carries no data, source 0 and length 0. It completes whatever request stands at the
  // front of the queue.
  void Fail(std::int32_t status) { svc::OnUpcall(port_.c_str(), nullptr, 0, 0, status); }
  int Post(std::uint8_t destination, std::vector<std::uint8_t> request, std::uint8_t expect = 1) {
    return svc::PostRequest(port_, destination, request, expect, &Recorder::Callback, &recorder_);
  }

  fake::FakeLink* link_ = nullptr;
  std::vector<std::unique_ptr<plat::PtyEndpoint>> lines_;
  std::string port_;
  Recorder recorder_;
};

// The buffer holds 4 octets and the reply has 10. Only the first 4 are copied, the length reports
// 4 rather than 10, and octets 4..15 keep their 0xEE.
TEST_F(Exchange, AReplyIsNeverCopiedBeyondTheCallersBuffer) {
  BlockingCall call;
  call.Start(port_, 5, {0x01, 0x03, 0x01, 0x01, 0x01, 0x01}, 4);
  ASSERT_TRUE(OfferUntilSent());
  Deliver(5, {0x01, 0x03, 0x01, 0x01, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00});
  call.Join();
  EXPECT_EQ(call.rc, 0);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.source, 5);
  EXPECT_EQ(call.length, 4) << "the length says what was kept";
  EXPECT_THAT(std::vector<std::uint8_t>(call.buffer.begin(), call.buffer.begin() + 4),
              ::testing::ElementsAre(0x01, 0x03, 0x01, 0x01));
  for (std::size_t i = 4; i < call.buffer.size(); ++i) EXPECT_EQ(call.buffer[i], 0xEE) << i;
}

// With an empty buffer nothing is copied, yet the full length of 501 and the status still come
// back.
TEST_F(Exchange, WithoutAReplyBufferTheLengthAndStatusStillCome) {
  BlockingCall call;
  call.Start(port_, 5, {0x01, 0x01}, 0, /*withBuffer=*/false);
  ASSERT_TRUE(OfferUntilSent());
  std::vector<std::uint8_t> reply(501, 0x42);
  reply[0] = 0x01;  // a ping reply, as long as a frame carries
  reply[1] = 0x01;
  Deliver(5, reply);
  call.Join();
  EXPECT_EQ(call.rc, 0);
  EXPECT_EQ(call.length, 501);
  EXPECT_EQ(call.status, 0);
}

// The first offer sends the request to 5, and the failure completes it with null data and length
// 0. The second offer sends the request to 6, and its reply completes it. A third offer finds the
// queue empty.
TEST_F(Exchange, RequestsCompleteInQueueOrderAndAFailureCompletesTheFront) {
  ASSERT_EQ(Post(5, {0x01, 0x01}), 0);
  ASSERT_EQ(Post(6, {0x01, 0x02, 0x02}), 0);

  ASSERT_EQ(Offer(), 1);
  Fail(UpcallNoReply);
  ASSERT_EQ(Offer(), 1);
  Deliver(6, {0x01, 0x02, 0x02, 0x01, 0x10});
  EXPECT_EQ(Offer(), 0) << "nothing left to send";

  const auto sent = link_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].destination, 5);
  EXPECT_EQ(sent[0].expectingReply, 1);
  EXPECT_EQ(sent[1].destination, 6);
  EXPECT_THAT(sent[1].data, ::testing::ElementsAre(0x01, 0x02, 0x02));

  const auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, UpcallNoReply);
  EXPECT_TRUE(calls[0].dataNull);
  EXPECT_EQ(calls[0].length, 0);
  EXPECT_EQ(calls[1].status, 0);
  EXPECT_EQ(calls[1].source, 6);
  EXPECT_EQ(calls[1].port, port_);
  EXPECT_EQ(calls[1].portLength, port_.size());
  EXPECT_THAT(calls[1].data, ::testing::ElementsAre(0x01, 0x02, 0x02, 0x01, 0x10));
  EXPECT_EQ(calls[1].length, 5);
}

// A frame counts only when it arrives after the front request went out and comes from the station
// that request was sent to. The early frame, the frame from 9 and both late answers from 5
// complete nothing.
TEST_F(Exchange, AFrameIsOnlyTheReplyOfASentRequestFromTheStationAsked) {
  ASSERT_EQ(Post(5, {0x01, 0x01}), 0);
  ASSERT_EQ(Post(6, {0x01, 0x01}), 0);

  Deliver(5, {0x01, 0x01, 0x00});  // before anything went out
  EXPECT_TRUE(recorder_.Calls().empty());
  ASSERT_EQ(Offer(), 1);  // request to 5
  Deliver(9, {0x01, 0x01, 0x00});  // another station
  EXPECT_TRUE(recorder_.Calls().empty());
  Fail(UpcallNoReply);  // 5 is silent
  ASSERT_EQ(recorder_.Calls().size(), 1u);

  // 5 answers late: not the reply of the request to 6, sent or not.
  Deliver(5, {0x01, 0x01, 0x00, 0x55});
  ASSERT_EQ(Offer(), 1);  // request to 6
  Deliver(5, {0x01, 0x01, 0x00, 0x55});
  EXPECT_EQ(recorder_.Calls().size(), 1u);
  Deliver(6, {0x01, 0x01, 0x00, 0x66});

  const auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].source, 6);
  EXPECT_THAT(calls[1].data, ::testing::ElementsAre(0x01, 0x01, 0x00, 0x66));
}

// The line gives a reply no number of its own: only its content tells a late
// answer to an earlier request from the answer awaited. Whatever does not
// repeat the request is set aside, counted and traced, and the link is told
// to go on waiting for the real answer.
TEST_F(Exchange, AReplyThatDoesNotRepeatTheRequestIsSetAsideAndTheWaitGoesOn) {
  opt::Settings traced;
  traced.trace = true;
  opt::Install(traced);
  // RepliesSetAside counts for this port; RepliesSetAsideTotal also counts other ports and earlier
  // tests, which is why it is only compared with >=.
  const std::vector<std::uint8_t> readSerial{0x01, 0x03, 0x01, 0x01, 0x07, 0x01};
  ASSERT_EQ(Post(20, readSerial), 0);
  ASSERT_EQ(Offer(), 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
  };
  const Case strays[] = {
      {"the late answer to a settle reading", {0x01, 0x03, 0x01, 0x10, 0x09, 0x01, 0x07, 0x01, 0x08}},
      {"a ping reply", {0x01, 0x01, 0x00, 0x01}},
      {"cut inside the member asked", {0x01, 0x03, 0x01, 0x01}},
      {"a refusal of another member", {0x01, 0x83, 0x01, 0x10, 0x09, 0x01}},
      {"no reply message", {0x02, 0x03}},
  };
  std::uint32_t count = 0;
  // Each stray is answered with UpcallNotTheReply, leaves the request waiting and uncompleted,
  // adds one to the count, and is traced with the waiting request in hex.
  for (const Case& c : strays) {
    std::string out = Captured([&] {
      EXPECT_EQ(svc::OnUpcall(port_.c_str(), c.reply.data(), 20,
                              static_cast<std::int32_t>(c.reply.size()), UpcallFrame),
                UpcallNotTheReply)
          << c.what;
    });
    EXPECT_TRUE(recorder_.Calls().empty()) << c.what;
    EXPECT_EQ(svc::RepliesSetAside(port_), ++count) << c.what;
    EXPECT_NE(out.find("Not the answer (from 20): "), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(out.find("the request waiting is 01 03 01 01 07 01"), std::string::npos) << out;
  }
  const std::uint32_t total = svc::RepliesSetAsideTotal();
  EXPECT_GE(total, count);
  // The real answer still completes the request, and a refusal of this very
  // read is its outcome too.
  const std::vector<std::uint8_t> answer{0x01, 0x03, 0x01, 0x01, 0x07, 0x01,
                                         0x05, 0x00, 0x3E, 0x8F, 0xC5};
  (void)Captured([&] {
    EXPECT_EQ(svc::OnUpcall(port_.c_str(), answer.data(), 20,
                            static_cast<std::int32_t>(answer.size()), UpcallFrame),
              UpcallTaken);
  });
  ASSERT_EQ(Post(20, readSerial), 0);
  ASSERT_EQ(Offer(), 1);
  // This differs from the request only in its second octet, yet it is taken as the outcome, while
  // the refusal of another member above was set aside.
  const std::vector<std::uint8_t> refused{0x01, 0x83, 0x01, 0x01, 0x07, 0x01};
  (void)Captured([&] {
    EXPECT_EQ(svc::OnUpcall(port_.c_str(), refused.data(), 20,
                            static_cast<std::int32_t>(refused.size()), UpcallFrame),
              UpcallTaken);
  });
  opt::Install(opt::Settings{});
  const auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].data, ::testing::ElementsAreArray(answer));
  EXPECT_THAT(calls[1].data, ::testing::ElementsAreArray(refused));
  // Taken answers leave both counters where the strays left them.
  EXPECT_EQ(svc::RepliesSetAside(port_), count) << "the answers are not counted";
  EXPECT_EQ(svc::RepliesSetAsideTotal(), total);
}

TEST_F(Exchange, ARequestToTheBroadcastAddressTakesAnAnswerFromAnyStation) {
  // With 255 as the destination, the reply from station 17 completes the request.
  ASSERT_EQ(Post(255, {0x01, 0x01}), 0);
  ASSERT_EQ(Offer(), 1);
  Deliver(17, {0x01, 0x01, 0x00});
  const auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, 17);
}

TEST_F(Exchange, AMessageExpectingNoReplyLeavesWhenSentAndIsNeverCompleted) {
  // Expecting no reply, this message leaves the queue when it is sent. The ping behind it goes out
  // at the very next offer without any wait, and only the ping is ever completed.
  ASSERT_EQ(Post(16, {0x01, svc::kServiceEnterLoader, 0x3C, 0x5A, 0xA5, 0xC3}, 0), 0);
  ASSERT_EQ(Post(16, {0x01, 0x01}), 0);

  ASSERT_EQ(Offer(), 1);
  ASSERT_EQ(Offer(), 1) << "the next request follows at the next token offer";
  const auto sent = link_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].expectingReply, 0);
  EXPECT_EQ(sent[1].expectingReply, 1);
  Deliver(16, {0x01, 0x01, 0x00});
  const auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u) << "only the ping is completed";
  EXPECT_THAT(calls[0].data, ::testing::ElementsAre(0x01, 0x01, 0x00));
}

TEST_F(Exchange, AFrameTheLinkRefusesGoesOutAtTheNextOffer) {
  ASSERT_EQ(Post(16, {0x01, svc::kServiceEnterLoader, 0x3C, 0x5A, 0xA5, 0xC3}, 0), 0);
  ASSERT_EQ(Post(7, {0x01, 0x01}), 0);

  // The fake refuses the next send. The offer still returns 1, but nothing is recorded, and the
  // same request stays at the front for the next offer.
  link_->RefuseSends(1);
  ASSERT_EQ(Offer(), 1);
  EXPECT_TRUE(link_->Sent().empty());
  ASSERT_EQ(Offer(), 1);  // the no-reply message, now taken
  link_->RefuseSends(1);
  ASSERT_EQ(Offer(), 1);  // the ping, refused
  // The ping was refused, so nothing is waiting for a reply from 7 and this frame is not taken.
  // Only after the resend does 7's answer complete it.
  Deliver(7, {0x01, 0x01, 0x00});
  EXPECT_TRUE(recorder_.Calls().empty()) << "the ping never went out";
  ASSERT_EQ(Offer(), 1);
  Deliver(7, {0x01, 0x01, 0x00});

  const auto sent = link_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].destination, 16);
  EXPECT_EQ(sent[1].destination, 7);
  EXPECT_EQ(recorder_.Calls().size(), 1u);
}

// One blocking request is on the line and one posted request is still queued. Closing completes
// both with UpcallNoReply: the blocking call returns 0 with length 0, and the callback gets null
// data. The port is gone afterwards, so a new post gets -1.
TEST_F(Exchange, ClosingThePortCompletesWhatIsStillQueued) {
  BlockingCall call;
  call.Start(port_, 5, {0x01, 0x01}, 8);
  ASSERT_TRUE(OfferUntilSent());  // on the line, no answer yet
  ASSERT_EQ(Post(6, {0x01, 0x01}), 0);

  ASSERT_EQ(svc::ClosePort(port_), 0);
  call.Join();
  EXPECT_EQ(call.rc, 0);
  EXPECT_EQ(call.status, UpcallNoReply);
  EXPECT_EQ(call.length, 0);
  const auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, UpcallNoReply);
  EXPECT_TRUE(calls[0].dataNull);
  EXPECT_EQ(svc::PostRequest(port_, 6, std::array<std::uint8_t, 2>{1, 1}, 1, &Recorder::Callback,
                             &recorder_),
            -1);
}

TEST_F(Exchange, RefusesRequestsThatCannotBeMadeAndAFullQueue) {
  const std::array<std::uint8_t, 2> ping{0x01, 0x01};
  const std::vector<std::uint8_t> tooLong(svc::kFrameDataMax + 1, 0x01);
  const std::span<const std::uint8_t> noData{};
  struct Case {
    const char* what;
    std::string port;
    std::span<const std::uint8_t> data;
    std::uint8_t expectReply;
  };
  // Each invalid request is refused with -1 by both the blocking and the posting call, and nothing
  // reaches the link.
  const Case cases[] = {
      {"no port name", "", ping, 1},
      {"a port that is not open", "./not-open", ping, 1},
      {"no data", port_, noData, 1},
      {"longer than a frame carries", port_, tooLong, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc::SendRequest(c.port, 5, c.data, c.expectReply, nullptr, {}, nullptr, nullptr),
              -1)
        << c.what;
    EXPECT_EQ(svc::PostRequest(c.port, 5, c.data, c.expectReply, &Recorder::Callback, &recorder_),
              -1)
        << c.what;
  }
  EXPECT_EQ(svc::SendRequest(port_, 5, ping, 0, nullptr, {}, nullptr, nullptr), -1)
      << "a blocking request that expects no reply would never end";
  EXPECT_TRUE(link_->Sent().empty());

  // No token is offered, so every post stays queued. One more than kPortQueueCapacity gets -3 from
  // both calls, and closing completes each of the queued requests through the callback.
  for (int i = 0; i < svc::kPortQueueCapacity; ++i) ASSERT_EQ(Post(5, {0x01, 0x01}), 0) << i;
  EXPECT_EQ(Post(5, {0x01, 0x01}), -3);
  EXPECT_EQ(svc::SendRequest(port_, 5, ping, 1, nullptr, {}, nullptr, nullptr), -3);
  ASSERT_EQ(svc::ClosePort(port_), 0);
  EXPECT_EQ(recorder_.Calls().size(), static_cast<std::size_t>(svc::kPortQueueCapacity));
}

TEST_F(Exchange, TheTraceShowsWhatWentOutCameInAndWasDropped) {
  opt::Settings traced;
  traced.trace = true;
  opt::Install(traced);
  ASSERT_EQ(Post(5, {0x01, 0x01}), 0);
  const std::string out = Captured([&] {
    Deliver(5, {0x01, 0x81});
    Offer();
    Deliver(9, {0x01, 0x01, 0x00});
    Deliver(5, {0x01, 0x01, 0xAB});
  });
  opt::Install(opt::Settings{});
  // Every delivered frame is traced as received, even one that is not taken. A rejected frame gets
  // a second line with the reason, while the accepted 01 01 AB gets none.
  EXPECT_EQ(out, "Received Over(" + port_ + "): 01 81 \r\n" +
                     "Not a reply (from 5): the request waiting has not been sent yet\r\n" +
                     "Sent Over(" + port_ + "): 01 01 \r\n" +
                     "Received Over(" + port_ + "): 01 01 00 \r\n" +
                     "Not a reply (from 9): the request waiting went to 5\r\n" +
                     "Received Over(" + port_ + "): 01 01 AB \r\n");
  EXPECT_EQ(recorder_.Calls().size(), 1u);
  // Without the switch, nothing is printed.
  ASSERT_EQ(Post(5, {0x01, 0x01}), 0);
  EXPECT_EQ(Captured([&] { Offer(); Deliver(5, {0x01, 0x01, 0x00}); }), "");
}

// --- Blocking requests from several threads, with a link thread answering. ---

TEST(ExchangeThreads, EachBlockingCallerWakesWithItsOwnReply) {
  fake::FakeLink& link = fake::FakeLink::Install();
  // Each station answers with its own address in the reply.
  link.SetResponder([](const fake::SentFrame& f) -> std::optional<fake::Answer> {
    // Each answer carries the destination as its source and as its third octet, and repeats the
    // request's third octet, the round number.
    return fake::Answer{UpcallFrame, f.destination, {0x01, 0x01, f.destination, f.data[2]}};
  });
  auto lines = fake::MakeLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string port = lines[0]->path();
  ASSERT_EQ(svc::OpenPort(port), 0);

  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto station = static_cast<std::uint8_t>(10 + t);
      // Four callers, stations 10..13, make 100 rounds each. A caller woken with another caller's
      // reply or another round's reply counts as wrong, and the 400 recorded sends show that each
      // request went out once.
      for (int r = 0; r < kRounds; ++r) {
        const std::array<std::uint8_t, 3> request{0x01, 0x01, static_cast<std::uint8_t>(r)};
        std::array<std::uint8_t, 8> reply{};
        std::uint8_t source = 0;
        std::uint8_t status = 99;
        std::uint16_t length = 0;
        const int rc =
            svc::SendRequest(port, station, request, 1, &source, reply, &length, &status);
        if (rc != 0 || status != 0 || source != station || length != 4 || reply[2] != station ||
            reply[3] != static_cast<std::uint8_t>(r)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(link.Sent().size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(svc::ClosePort(port), 0);
  fake::FakeLink::Uninstall();
}

}  // namespace
