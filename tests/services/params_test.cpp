// The parameter, identity and transfer services against canned replies: a
// scripted link thread answers each request the way the case needs.
#include "services/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "services/ports.h"
#include "tests/services/fake_link.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint8_t kAddress = 21;

Octets Text(std::string_view s) {
  // Built octet by octet: GCC 12 -O2 misreads an insert after a two-octet
  // initializer as an overflow.
  Octets o;
  o.reserve(s.size() + 3);
  o.push_back(0x09);
  o.push_back(static_cast<std::uint8_t>(s.size() + 1));
  for (const char c : s) o.push_back(static_cast<std::uint8_t>(c));
  o.push_back(0);
  return o;
}

Octets Int32(std::uint8_t type, std::uint32_t v) {
  return {type, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Octets Cat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = &fake::FakeLink::Install();
    link_->SetResponder([this](const fake::SentFrame& f) { return Answer(f); });
    lines_ = fake::MakeLines(1);
    ASSERT_EQ(lines_.size(), 1u);
    port_ = lines_[0]->path();
    ASSERT_EQ(svc::OpenPort(port_), 0);
  }
  void TearDown() override {
    svc::ClosePort(port_);
    fake::FakeLink::Uninstall();
  }

  // Every request gets `reply` from the address asked (or no reply).
  void ReplyWith(std::optional<Octets> reply) {
    Script([reply](const fake::SentFrame&) -> std::optional<fake::Answer> {
      if (!reply) return std::nullopt;
      return fake::Answer{UpcallFrame, 0, *reply};
    });
  }
  void FailWith(std::int32_t status) {
    Script([status](const fake::SentFrame&) -> std::optional<fake::Answer> {
      return fake::Answer{status, 0, {}};
    });
  }
  void Script(std::function<std::optional<fake::Answer>(const fake::SentFrame&)> script) {
    std::lock_guard<std::mutex> lock(m_);
    script_ = std::move(script);
  }
  std::vector<Octets> Requests() {
    std::vector<Octets> all;
    for (const auto& f : link_->Sent()) all.push_back(f.data);
    return all;
  }

  fake::FakeLink* link_ = nullptr;
  std::vector<std::unique_ptr<plat::PtyEndpoint>> lines_;
  std::string port_;

 private:
  std::optional<fake::Answer> Answer(const fake::SentFrame& f) {
    std::function<std::optional<fake::Answer>(const fake::SentFrame&)> script;
    {
      std::lock_guard<std::mutex> lock(m_);
      script = script_;
    }
    if (!script) return std::nullopt;
    std::optional<fake::Answer> a = script(f);
    if (a && a->status == UpcallFrame) a->source = f.destination;
    return a;
  }

  std::mutex m_;
  std::function<std::optional<fake::Answer>(const fake::SentFrame&)> script_;
};

// --- Ping. ---

TEST_F(Params, PingTellsAControllerFromItsLoaderAndFromSilence) {
  struct Case {
    const char* what;
    std::optional<Octets> reply;
    int expected;
  };
  const Case cases[] = {
      {"a three-octet reply is a loader", Octets{0x01, 0x01, 0x17}, svc::kPingLoader},
      {"four octets or more: a controller", Octets{0x01, 0x01, 0x00, 0x05}, svc::kPingController},
      {"unless octet 3 is 0xCC", Octets{0x01, 0x01, 0x00, 0xCC, 0x01}, svc::kPingLoader},
      {"no answer", std::nullopt, svc::kPingNoAnswer},
  };
  for (const Case& c : cases) {
    ReplyWith(c.reply);
    EXPECT_EQ(svc::PingDevice(port_, kAddress), c.expected) << c.what;
  }
  FailWith(UpcallBadReply);
  EXPECT_EQ(svc::PingDevice(port_, kAddress), svc::kPingNoAnswer) << "a damaged reply";
  EXPECT_EQ(svc::PingDevice("./not-open", kAddress), svc::kPingNoAnswer);

  const auto sent = link_->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].destination, kAddress);
  EXPECT_THAT(sent[0].data, ElementsAre(0x01, 0x01));
}

// --- Read and write one member. ---

TEST_F(Params, ReadMemberDecodesTheValueAtOctet6) {
  ReplyWith(Octets{0x01, 0x03, 0x01, 0x10, 0x09, 0x01, 0x03, 0x01, 0x02});
  svc::Value v;
  EXPECT_EQ(svc::ReadMember(port_, kAddress, 0x10, 0x09, 0x01, v), 0);
  EXPECT_EQ(v.type, 3);
  EXPECT_EQ(svc::Slot(v) >> 16, 258u);
  EXPECT_THAT(link_->Sent().back().data, ElementsAre(0x01, 0x03, 0x01, 0x10, 0x09, 0x01));

  // A text goes to the caller's buffer; an array is not kept past the call.
  std::array<char, 32> text{};
  svc::Value t;
  t.textBuffer = text;
  ReplyWith(Cat({{0x01, 0x03, 0x01, 0x01, 0x09, 0x01}, Text("KT-200")}));
  EXPECT_EQ(svc::ReadMember(port_, kAddress, 1, 9, 1, t), 0);
  EXPECT_EQ(t.text, "KT-200");
  svc::Value a;
  ReplyWith(Octets{0x01, 0x03, 0x01, 0x02, 0x03, 0x01, 0x0A, 0x02, 0xAA, 0xBB});
  EXPECT_EQ(svc::ReadMember(port_, kAddress, 2, 3, 1, a), 0);
  EXPECT_EQ(a.type, 10);
  EXPECT_TRUE(a.array.empty());
}

TEST_F(Params, ReadMemberFailures) {
  struct Case {
    const char* what;
    std::optional<Octets> reply;  // used when status is 0
    std::int32_t status;
    int expected;
  };
  const Case cases[] = {
      {"no reply", std::nullopt, UpcallFrame, 1},
      {"damaged reply", std::nullopt, UpcallBadReply, 2},
      {"postponed", std::nullopt, UpcallReplyPostponed, 3},
      {"unexpected frame", std::nullopt, UpcallUnexpectedFrame, 4},
      {"refused", Octets{0x01, 0x83, 0x01, 0x10, 0x09, 0x01}, UpcallFrame, svc::kReadNoValue},
      {"value cut short", Octets{0x01, 0x03, 0x01, 0x10, 0x09, 0x01, 0x05, 0x00, 0x01}, UpcallFrame,
       svc::kReadNoValue},
      {"reply ends with the member asked, before the value",
       Octets{0x01, 0x03, 0x01, 0x10, 0x09, 0x01}, UpcallFrame, svc::kReadNoValue},
      // Not the answer: set aside, and the wait runs out.
      {"reply ends inside the member asked", Octets{0x01, 0x03, 0x01}, UpcallFrame, 1},
      {"a reply to the read of another member",
       Octets{0x01, 0x03, 0x01, 0x01, 0x07, 0x01, 0x05, 0x00, 0x3E, 0x8F, 0xC5}, UpcallFrame, 1},
      {"a refusal of the read of another member", Octets{0x01, 0x83, 0x01, 0x01, 0x07, 0x01},
       UpcallFrame, 1},
  };
  for (const Case& c : cases) {
    if (c.status == UpcallFrame) {
      ReplyWith(c.reply);
    } else {
      FailWith(c.status);
    }
    // Whatever v held before, a read that fails leaves no value in it.
    std::array<char, 8> text{'o', 'l', 'd', 0};
    svc::Value v;
    v.type = 77;
    v.textBuffer = text;
    v.text = "old";
    svc::SetSlot(v, 0x12345678u);
    EXPECT_EQ(svc::ReadMember(port_, kAddress, 0x10, 0x09, 0x01, v), c.expected) << c.what;
    EXPECT_FALSE(svc::HasValue(v)) << c.what;
    EXPECT_EQ(v.type, svc::kTypeNone) << c.what;
    EXPECT_EQ(svc::Slot(v), 0u) << c.what;
    EXPECT_TRUE(v.text.empty()) << c.what;
    EXPECT_EQ(text[0], '\0') << c.what;
  }
  svc::Value v;
  SCOPED_TRACE("a port that is not open");
  EXPECT_EQ(svc::ReadMember("./not-open", kAddress, 1, 1, 1, v), 4);
  EXPECT_FALSE(svc::HasValue(v));
}

// A late answer to an earlier question reaches the line while the next one
// waits: a settle reading (class 16 member 9) answered after its time-out
// came in while the serial number (class 1 member 7) was asked. It must
// never be taken for the serial number, which once named a backup file
// after a serial number of 2^27.
TEST_F(Params, ALateAnswerToAnotherReadIsNotTakenForTheAnswer) {
  const Octets lateSettle{0x01, 0x03, 0x01, 0x10, 0x09, 0x01, 0x07, 0x01, 0x08};
  const Octets serial{0x01, 0x03, 0x01, 0x01, 0x07, 0x01, 0x05, 0x00, 0x3E, 0x8F, 0xC5};
  Script([&](const fake::SentFrame&) -> std::optional<fake::Answer> {
    fake::Answer a{UpcallFrame, kAddress, serial, {}};
    a.earlier.push_back(fake::Frame{kAddress, lateSettle});
    return a;
  });
  svc::Value v;
  ASSERT_EQ(svc::ReadMember(port_, kAddress, 1, 7, 1, v), 0);
  EXPECT_EQ(v.type, svc::kTypeInt32);
  EXPECT_EQ(svc::Slot(v), 4100037u) << "not 0x08000000, the settle reading's slot";
  EXPECT_EQ(svc::RepliesSetAside(port_), 1u);

  // Alone, the late answer is no answer at all: the read fails, with no
  // value, rather than give the settle reading for a serial number.
  ReplyWith(lateSettle);
  svc::Value w;
  EXPECT_EQ(svc::ReadMember(port_, kAddress, 1, 7, 1, w), UpcallNoReply);
  EXPECT_FALSE(svc::HasValue(w));
  EXPECT_EQ(svc::RepliesSetAside(port_), 2u);
}

TEST_F(Params, WriteMemberSendsTheValueAndReadsTheVerdict) {
  svc::Value zone;
  zone.type = 1;
  svc::SetSlot(zone, 2u << 24);
  Octets longEcho{0x01, 0x04, 17, 1, 1, 0x01, 0x02};
  longEcho.resize(100, 0x04);
  struct Case {
    const char* what;
    std::optional<Octets> reply;
    std::int32_t status;
    int expected;
  };
  const Case cases[] = {
      {"accepted, the service alone", Octets{0x01, 0x04}, UpcallFrame, 0},
      {"accepted, the request repeated", Octets{0x01, 0x04, 17, 1, 1, 0x01, 0x02}, UpcallFrame, 0},
      {"a long reply is cut to 64 octets", longEcho, UpcallFrame, 0},
      {"refused", Octets{0x01, 0x84}, UpcallFrame, svc::kWriteRefused},
      {"refused, the member repeated", Octets{0x01, 0x84, 17, 1, 1}, UpcallFrame,
       svc::kWriteRefused},
      {"no reply", std::nullopt, UpcallFrame, svc::kWriteFailedExchange},
      {"damaged reply", std::nullopt, UpcallBadReply, svc::kWriteFailedExchange},
      {"an empty reply", Octets{}, UpcallFrame, svc::kWriteFailedExchange},
      {"the answer to a write of another member", Octets{0x01, 0x04, 17, 51, 1, 0x07, 0x01, 0x6A},
       UpcallFrame, svc::kWriteFailedExchange},
      {"a refusal of a write of another member", Octets{0x01, 0x84, 1, 15, 1}, UpcallFrame,
       svc::kWriteFailedExchange},
      {"a reply cut inside the member written", Octets{0x01, 0x04, 17}, UpcallFrame,
       svc::kWriteFailedExchange},
  };
  for (const Case& c : cases) {
    if (c.status == UpcallFrame) {
      ReplyWith(c.reply);
    } else {
      FailWith(c.status);
    }
    EXPECT_EQ(svc::WriteMember(port_, kAddress, 17, 1, 1, zone), c.expected) << c.what;
  }
  EXPECT_THAT(link_->Sent().front().data, ElementsAre(0x01, 0x04, 17, 1, 1, 0x01, 0x02));
  EXPECT_EQ(svc::WriteMember("./not-open", kAddress, 17, 1, 1, zone), -1);
}

TEST_F(Params, WriteMemberRefusesAValueLongerThanItsRequestHolds) {
  ReplyWith(Octets{0x01, 0x04});
  const std::string fits(56, 'n');     // 09 L, 56 characters and the zero: 59 octets
  const std::string tooLong(57, 'n');  // 60 octets
  svc::Value v;
  v.type = 9;
  v.text = fits;
  EXPECT_EQ(svc::WriteMember(port_, kAddress, 1, 11, 1, v), 0);
  ASSERT_EQ(link_->Sent().size(), 1u);
  EXPECT_EQ(link_->Sent()[0].data.size(), 64u);
  v.text = tooLong;
  EXPECT_EQ(svc::WriteMember(port_, kAddress, 1, 11, 1, v), -1);
  EXPECT_EQ(link_->Sent().size(), 1u) << "nothing sent";
}

// --- Identity. ---

svc::DeviceRecord Marked() {
  svc::DeviceRecord d;
  d.hardwareId = -1;
  d.softwareId = -2;
  d.release = -3;
  d.prototype = -4;
  d.build = -5;
  d.serialNumber = -7;
  svc::set_text(d.modelNumber, "old model");
  svc::set_text(d.deviceName, "old name");
  return d;
}

bool SameRecord(const svc::DeviceRecord& a, const svc::DeviceRecord& b) {
  return a.hardwareId == b.hardwareId && a.softwareId == b.softwareId && a.release == b.release &&
         a.prototype == b.prototype && a.build == b.build && a.serialNumber == b.serialNumber &&
         a.modelNumber == b.modelNumber && a.deviceName == b.deviceName;
}

TEST_F(Params, ReadIdentityFillsTheMembersListed) {
  // Every identity member, with others between them that are not kept.
  ReplyWith(Cat({{0x01, 0x05, 0x01, 0x01, 11},
                 {1},  Int32(5, 23),
                 {2},  Int32(6, 512),
                 {3},  Int32(5, 4),
                 {4},  Int32(5, 0),
                 {5},  Int32(5, 1207),
                 {6},  Text("not kept"),
                 {7},  Int32(6, 0xFFFFFFFEu),
                 {8},  Int32(5, 99),
                 {9},  Text("KT-200/4"),
                 {10}, {0x0B},
                 {11}, Text("Boiler room")}));
  svc::DeviceRecord d = Marked();
  ASSERT_EQ(svc::ReadIdentity(port_, kAddress, 1, d), 1);
  EXPECT_THAT(link_->Sent().back().data, ElementsAre(0x01, 0x05, 0x01, 0x01));
  EXPECT_EQ(d.hardwareId, 23);
  EXPECT_EQ(d.softwareId, 512);
  EXPECT_EQ(d.release, 4);
  EXPECT_EQ(d.prototype, 0);
  EXPECT_EQ(d.build, 1207);
  EXPECT_EQ(d.serialNumber, -2);
  EXPECT_EQ(svc::text_of(d.modelNumber), "KT-200/4");
  EXPECT_EQ(svc::text_of(d.deviceName), "Boiler room");
}

TEST_F(Params, ReadIdentityLeavesWhatTheReplyDoesNotList) {
  const svc::DeviceRecord before = Marked();

  ReplyWith(Octets{0x01, 0x05, 0x01, 0x01, 0});
  svc::DeviceRecord none = before;
  EXPECT_EQ(svc::ReadIdentity(port_, kAddress, 1, none), 1);
  EXPECT_TRUE(SameRecord(none, before)) << "member count 0 changes nothing";

  ReplyWith(Cat({{0x01, 0x05, 0x01, 0x01, 3}, {1}, Int32(5, 23), {7}, Int32(5, 4711), {9},
                 Text("KT-100")}));
  svc::DeviceRecord some = before;
  EXPECT_EQ(svc::ReadIdentity(port_, kAddress, 1, some), 1);
  EXPECT_EQ(some.hardwareId, 23);
  EXPECT_EQ(some.serialNumber, 4711);
  EXPECT_EQ(svc::text_of(some.modelNumber), "KT-100");
  EXPECT_EQ(some.softwareId, before.softwareId);
  EXPECT_EQ(some.release, before.release);
  EXPECT_EQ(some.prototype, before.prototype);
  EXPECT_EQ(some.build, before.build);
  EXPECT_EQ(svc::text_of(some.deviceName), "old name");
}

TEST_F(Params, ReadIdentityKeepsTextsTo31Characters) {
  const std::string forty(40, 'M');
  ReplyWith(Cat({{0x01, 0x05, 0x01, 0x01, 2}, {9}, Text(forty), {11}, Text(std::string(31, 'N'))}));
  svc::DeviceRecord d = Marked();
  ASSERT_EQ(svc::ReadIdentity(port_, kAddress, 1, d), 1);
  EXPECT_EQ(svc::text_of(d.modelNumber), std::string(31, 'M'));
  EXPECT_EQ(d.modelNumber[31], '\0');
  EXPECT_EQ(d.modelNumber[32], '\0');
  EXPECT_EQ(svc::text_of(d.deviceName), std::string(31, 'N'));
}

TEST_F(Params, ReadIdentityOfABrokenReplyChangesNothing) {
  struct Case {
    const char* what;
    std::optional<Octets> reply;
  };
  const Case cases[] = {
      {"no answer", std::nullopt},
      {"no member count", Octets{0x01, 0x05, 0x01, 0x01}},
      {"fewer members than counted", Cat({{0x01, 0x05, 0x01, 0x01, 3}, {1}, Int32(5, 23)})},
      {"a value cut short", Cat({{0x01, 0x05, 0x01, 0x01, 2}, {1}, Int32(5, 23), {9}, {0x09, 20, 'K'}})},
  };
  const svc::DeviceRecord before = Marked();
  for (const Case& c : cases) {
    ReplyWith(c.reply);
    svc::DeviceRecord d = before;
    EXPECT_EQ(svc::ReadIdentity(port_, kAddress, 1, d), 0) << c.what;
    EXPECT_TRUE(SameRecord(d, before)) << c.what;
  }
}

TEST_F(Params, ReadLoaderIdentityTakesTheIdAndTheModelText) {
  struct Case {
    const char* what;
    Octets reply;
    int expected;
    std::int32_t hardwareId;
    std::string model;
  };
  const Octets longText = Cat({{0x01, 0xEB, 23}, Octets(40, 'L')});
  const Case cases[] = {
      {"text with its zero", {0x01, 0xEB, 23, 'K', 'T', '-', '2', 0, 'x'}, 1, 23, "KT-2"},
      {"text to the end of the reply", {0x01, 0xEB, 25, 'L', 'D'}, 1, 25, "LD"},
      {"no text", {0x01, 0xEB, 7}, 1, 7, ""},
      {"a 40-character text", longText, 1, 23, std::string(31, 'L')},
      {"no hardware id", {0x01, 0xEB}, 0, -1, "old model"},
  };
  for (const Case& c : cases) {
    ReplyWith(c.reply);
    svc::DeviceRecord d = Marked();
    EXPECT_EQ(svc::ReadLoaderIdentity(port_, 16, d), c.expected) << c.what;
    EXPECT_EQ(d.hardwareId, c.hardwareId) << c.what;
    EXPECT_EQ(svc::text_of(d.modelNumber), c.model) << c.what;
  }
  EXPECT_THAT(link_->Sent().back().data, ElementsAre(0x01, 0xEB));
}

// --- Commit. ---

// Answers the commit write and the settle indicator reads from a list of
// readings (the last one repeats).
struct SettleScript {
  std::mutex m;
  std::vector<std::uint8_t> readings;
  std::size_t reads = 0;
  bool failReads = false;

  std::optional<fake::Answer> operator()(const fake::SentFrame& f) {
    std::lock_guard<std::mutex> lock(m);
    if (f.data[1] == 0x04) return fake::Answer{UpcallFrame, 0, {0x01, 0x04}};
    if (failReads) return std::nullopt;
    const std::uint8_t r = readings[std::min(reads, readings.size() - 1)];
    ++reads;
    return fake::Answer{UpcallFrame, 0, {0x01, 0x03, 0x01, 0x10, 0x09, 0x01, 0x07, 0x01, r}};
  }
  std::size_t Reads() {
    std::lock_guard<std::mutex> lock(m);
    return reads;
  }
};

TEST_F(Params, CommitSettingsWaitsForTwoReadingsThatAgree) {
  const svc::CommitTiming quick{10, 2000};
  auto settled = std::make_shared<SettleScript>();
  settled->readings = {106};
  Script([settled](const fake::SentFrame& f) { return (*settled)(f); });
  EXPECT_EQ(svc::CommitSettings(port_, kAddress, quick), 1);
  EXPECT_EQ(settled->Reads(), 1u) << "the first reading equals the command value";
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], ElementsAre(0x01, 0x04, 17, 51, 1, 0x07, 0x01, 106));
  EXPECT_THAT(requests[1], ElementsAre(0x01, 0x03, 0x01, 16, 9, 1));

  auto settling = std::make_shared<SettleScript>();
  settling->readings = {3, 4, 5, 5};
  Script([settling](const fake::SentFrame& f) { return (*settling)(f); });
  EXPECT_EQ(svc::CommitSettings(port_, kAddress, quick), 1);
  EXPECT_EQ(settling->Reads(), 4u);
}

TEST_F(Params, CommitSettingsGivesUpOnAFailedReadingOrAfterTheLimit) {
  auto silent = std::make_shared<SettleScript>();
  silent->readings = {106};
  silent->failReads = true;
  Script([silent](const fake::SentFrame& f) { return (*silent)(f); });
  EXPECT_EQ(svc::CommitSettings(port_, kAddress, {10, 2000}), 0);

  auto restless = std::make_shared<SettleScript>();
  for (std::uint8_t i = 0; i < 200; ++i) restless->readings.push_back(i);
  Script([restless](const fake::SentFrame& f) { return (*restless)(f); });
  const std::uint32_t start = plat::monotonic_ms();
  EXPECT_EQ(svc::CommitSettings(port_, kAddress, {20, 200}), 0);
  EXPECT_GE(plat::monotonic_ms() - start, 200u);
  EXPECT_GE(restless->Reads(), 2u);
}

// --- Transfer channel. ---

// A transfer channel: answers sub-codes 1..4 as the controllers do.
struct Channel {
  std::mutex m;
  int resetAnswers = 0;     // sends answered "reset needed"; -1: always
  bool resetStarted = false;
  int busyPolls = 0;        // result polls answered "not finished" first
  std::uint8_t resetState = 0;  // state answered to sub-code 1
  std::uint8_t resultCode = 7;
  Octets result;

  std::optional<fake::Answer> operator()(const fake::SentFrame& f) {
    std::lock_guard<std::mutex> lock(m);
    const std::uint8_t sub = f.data[2];
    auto reply = [&](std::uint8_t state, std::uint8_t code, const Octets& data) {
      Octets r{0x01, 0x11, sub, 0x02, 0x0C, state, code, static_cast<std::uint8_t>(data.size() >> 8),
               static_cast<std::uint8_t>(data.size())};
      r.insert(r.end(), data.begin(), data.end());
      return fake::Answer{UpcallFrame, 0, r};
    };
    switch (sub) {
      case 1:
        resetStarted = true;
        return reply(resetState, 0, {});
      case 2:
        if (resetStarted && resetAnswers > 0) --resetAnswers;
        resetStarted = false;
        return reply(0, 0, {});
      case 3:
        if (resetAnswers != 0) return reply(3, 0, {});
        result.assign(f.data.begin() + 8, f.data.end());
        return reply(2, 0, {});
      case 4:
        if (busyPolls > 0) {
          --busyPolls;
          return reply(1, 0, {});
        }
        return reply(0, resultCode, result);
      default:
        return std::nullopt;
    }
  }
};

std::vector<std::uint8_t> SubCodes(const std::vector<Octets>& requests) {
  std::vector<std::uint8_t> subs;
  for (const Octets& r : requests) subs.push_back(r[2]);
  return subs;
}

TEST_F(Params, TransferWithoutWaitingReturnsAfterTheSend) {
  auto channel = std::make_shared<Channel>();
  Script([channel](const fake::SentFrame& f) { return (*channel)(f); });
  const Octets data{0xA1, 0xA2, 0xA3};
  std::uint8_t source = 99, result = 99;
  std::uint16_t length = 99;
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(svc::TransferRequest(port_, kAddress, data, 0, &source, buffer, &length, &result), 0);
  EXPECT_EQ(source, kAddress);
  EXPECT_EQ(length, 9) << "the send's reply length";
  EXPECT_EQ(result, 0) << "the send's link status";
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], ElementsAre(0x01, 0x11, 0x03, 0x02, 0x0C, 0x01, 0x00, 0x03, 0xA1, 0xA2,
                                       0xA3));
}

TEST_F(Params, TransferPollsForTheResultAndKeepsItToTheCallersBuffer) {
  auto channel = std::make_shared<Channel>();
  channel->busyPolls = 2;
  Script([channel](const fake::SentFrame& f) { return (*channel)(f); });
  Octets data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);

  std::array<std::uint8_t, 12> buffer{};
  buffer.fill(0xEE);
  std::uint8_t source = 0, result = 0;
  std::uint16_t length = 0;
  ASSERT_EQ(svc::TransferRequest(port_, kAddress, data, 1, &source,
                                 std::span<std::uint8_t>(buffer.data(), 10), &length, &result),
            0);
  EXPECT_EQ(result, 7) << "the channel's result code";
  EXPECT_EQ(length, 10) << "cut to the buffer";
  EXPECT_THAT(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 10),
              ElementsAreArray(data.begin(), data.begin() + 10));
  EXPECT_EQ(buffer[10], 0xEE);
  EXPECT_EQ(buffer[11], 0xEE);
  EXPECT_THAT(SubCodes(Requests()), ElementsAre(3, 4, 4, 4));
}

TEST_F(Params, TransferGivesUpAfterFivePollsWithoutAResult) {
  auto channel = std::make_shared<Channel>();
  channel->busyPolls = 100;
  Script([channel](const fake::SentFrame& f) { return (*channel)(f); });
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(svc::TransferRequest(port_, kAddress, Octets{1}, 1, nullptr, buffer, nullptr, nullptr),
            -2);
  EXPECT_THAT(SubCodes(Requests()), ElementsAre(3, 4, 4, 4, 4, 4));
}

TEST_F(Params, TransferResetsTheChannelWhenAskedAndSendsAgain) {
  auto channel = std::make_shared<Channel>();
  channel->resetAnswers = 1;
  Script([channel](const fake::SentFrame& f) { return (*channel)(f); });
  std::array<std::uint8_t, 8> buffer{};
  std::uint16_t length = 0;
  EXPECT_EQ(svc::TransferRequest(port_, kAddress, Octets{5, 6}, 1, nullptr, buffer, &length,
                                 nullptr),
            0);
  EXPECT_EQ(length, 2);
  EXPECT_THAT(SubCodes(Requests()), ElementsAre(3, 1, 2, 3, 4));
}

TEST_F(Params, TransferStopsWhenTheResetFailsOrDoesNotHelp) {
  auto refusing = std::make_shared<Channel>();
  refusing->resetAnswers = -1;
  refusing->resetState = 1;  // the reset is not taken
  Script([refusing](const fake::SentFrame& f) { return (*refusing)(f); });
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(svc::TransferRequest(port_, kAddress, Octets{1}, 1, nullptr, buffer, nullptr, nullptr),
            -2);
  EXPECT_THAT(SubCodes(Requests()), ElementsAre(3, 1));

  // A channel that asks for a reset after every reset: a bounded number of
  // tries, not a caller held for ever.
  auto stuck = std::make_shared<Channel>();
  stuck->resetAnswers = -1;
  Script([stuck](const fake::SentFrame& f) { return (*stuck)(f); });
  EXPECT_EQ(svc::TransferRequest(port_, kAddress, Octets{1}, 1, nullptr, buffer, nullptr, nullptr),
            -2);
  EXPECT_THAT(SubCodes(Requests()), ElementsAre(3, 1, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3));
}

TEST_F(Params, TransferRefusesMoreDataThanAFrameCarries) {
  ReplyWith(Octets{0x01, 0x11});
  const Octets tooMuch(svc::kTransferDataMax + 1, 0x00);
  std::uint8_t source = 9, result = 9;
  std::uint16_t length = 9;
  EXPECT_EQ(svc::TransferRequest(port_, kAddress, tooMuch, 0, &source, {}, &length, &result), -1);
  EXPECT_EQ(source, 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(link_->Sent().empty());
}

}  // namespace
