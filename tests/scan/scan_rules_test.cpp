// The scan's rules for asking an address again, over a scripted link: every
// answer is chosen by the case, so each rule is shown on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "services/discovery.h"
#include "services/ports.h"
#include "tests/services/fake_link.h"

namespace {

using Octets = std::vector<std::uint8_t>;

// What one address does with the requests it gets, attempt by attempt: the
// i-th ping (or identity read) gets the i-th entry, the last one repeating.
enum class Does : std::uint8_t { Silent, Damaged, Controller, Loader };

struct Station {
  std::vector<Does> pings;
  std::vector<Does> identities{Does::Controller};
};

Octets IdentityReply(std::uint8_t address) {
  // 01 05 01 01, two members: 1 hardware id (type 6) and 7 serial number.
  const std::uint32_t serial = 1000u + address;
  return {0x01, 0x05, 0x01, 0x01, 2,   1, 6, 0, 0, 0, 28,
          7,    6,    static_cast<std::uint8_t>(serial >> 24), static_cast<std::uint8_t>(serial >> 16),
          static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial)};
}

class ScanRules : public ::testing::Test {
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

  void Set(std::uint8_t address, Station s) {
    std::lock_guard<std::mutex> lock(m_);
    stations_[address] = std::move(s);
  }
  // How often `address` was pinged.
  int Pings(std::uint8_t address) {
    int n = 0;
    for (const auto& f : link_->Sent()) {
      if (f.destination == address && f.data == Octets{0x01, 0x01}) ++n;
    }
    return n;
  }

  // How often `address` was asked for a member (the relocation's probe).
  int MemberReads(std::uint8_t address) {
    int n = 0;
    for (const auto& f : link_->Sent()) {
      if (f.destination == address && f.data.size() == 6 && f.data[1] == 0x03) ++n;
    }
    return n;
  }

  // How often the controller at `address` was told to move (a write of its
  // zone member, class 17 member 1).
  int MovesOf(std::uint8_t address) {
    int n = 0;
    for (const auto& f : link_->Sent()) {
      if (f.destination == address && f.data.size() > 4 && f.data[1] == 0x04 && f.data[2] == 17)
        ++n;
    }
    return n;
  }

  fake::FakeLink* link_ = nullptr;
  std::vector<std::unique_ptr<plat::PtyEndpoint>> lines_;
  std::string port_;

 private:
  std::optional<fake::Answer> Answer(const fake::SentFrame& f) {
    std::lock_guard<std::mutex> lock(m_);
    const auto it = stations_.find(f.destination);
    if (it == stations_.end()) return std::nullopt;
    const bool ping = f.data.size() == 2 && f.data[1] == 0x01;
    std::vector<Does>& script = ping ? it->second.pings : it->second.identities;
    int& count = ping ? pingCount_[f.destination] : identityCount_[f.destination];
    const Does does =
        script.empty() ? Does::Silent : script[std::min<std::size_t>(count, script.size() - 1)];
    ++count;
    switch (does) {
      case Does::Silent:
        return std::nullopt;
      case Does::Damaged:
        return fake::Answer{UpcallBadReply, 0, {}};
      case Does::Loader:
        if (ping) return fake::Answer{UpcallFrame, f.destination, {0x01, 0x01, 0x00}};
        return fake::Answer{UpcallFrame, f.destination, {0x01, 0xEB, 23, 'B', 'L', 0}};
      case Does::Controller:
        if (ping) return fake::Answer{UpcallFrame, f.destination, {0x01, 0x01, 0x00, 0x01}};
        if (f.data.size() == 6 && f.data[1] == 0x03) {
          // A read of one member (the relocation's probe): its hardware id.
          Octets r(f.data);
          r.insert(r.end(), {6, 0, 0, 0, 28});
          return fake::Answer{UpcallFrame, f.destination, r};
        }
        return fake::Answer{UpcallFrame, f.destination, IdentityReply(f.destination)};
    }
    return std::nullopt;
  }

  std::mutex m_;
  std::map<std::uint8_t, Station> stations_;
  std::map<std::uint8_t, int> pingCount_;
  std::map<std::uint8_t, int> identityCount_;
};

TEST_F(ScanRules, AQuietLineIsAskedOncePerAddressBesideTheRowTwice) {
  Set(5, {{Does::Controller}});
  Set(6, {{Does::Controller}});
  std::array<svc::DeviceRecord, 8> list{};
  svc::ScanStats stats;
  EXPECT_EQ(svc::ScanDevices(port_, 4, 8, list, &stats), 2);
  // Beside the row, 4 and 7 are asked a second time; 8 lies further off.
  for (std::uint8_t a = 5; a <= 6; ++a) EXPECT_EQ(Pings(a), 1) << "address " << int{a};
  EXPECT_EQ(Pings(4), 2);
  EXPECT_EQ(Pings(7), 2);
  EXPECT_EQ(Pings(8), 1);
  EXPECT_EQ(stats.damaged, 0u);
  EXPECT_EQ(stats.lost, 0u);
}

TEST_F(ScanRules, DamagedAnswersAndFailedIdentitiesAreAskedAgainInTwoRoundsOfThree) {
  struct Case {
    const char* what;
    Station station;
    bool listed;
    int pings;
    std::uint32_t damaged;
  };
  const Case cases[] = {
      {"a damaged ping, then an answer", {{Does::Damaged, Does::Controller}}, true, 2, 1},
      // Something answers, so it gets a second round of three once the
      // range has been asked; only then is it given up.
      {"damaged in both rounds: given up", {{Does::Damaged}}, false, 6, 6},
      {"an identity that does not come", {{Does::Controller}, {Does::Silent, Does::Controller}}, true, 2, 0},
      {"an identity damaged twice", {{Does::Controller}, {Does::Damaged, Does::Damaged, Does::Controller}},
       true, 3, 2},
      {"an identity that never comes", {{Does::Controller}, {Does::Silent}}, false, 6, 0},
      {"an identity that comes in the second round",
       {{Does::Controller}, {Does::Silent, Does::Silent, Does::Silent, Does::Controller}}, true, 4, 0},
  };
  std::uint8_t address = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(address, c.station);
    std::array<svc::DeviceRecord, 4> list{};
    svc::ScanStats stats;
    EXPECT_EQ(svc::ScanDevices(port_, address, address, list, &stats), c.listed ? 1 : 0);
    EXPECT_EQ(Pings(address), c.pings);
    EXPECT_EQ(stats.damaged, c.damaged);
    EXPECT_EQ(stats.lost, c.listed ? 0u : 1u);
    if (c.listed) {
      EXPECT_EQ(list[0].serialNumber, 1000 + address);
    }
    ++address;  // a fresh address, so its counts start at 0
  }
}

TEST_F(ScanRules, SilentAddressesAreAskedAgainBetweenControllersOrOnANoisyLine) {
  // 6 lies between two controllers and 8 just above the row: a lost request
  // is likelier there than a gap. 4 lies just below the row and is asked
  // twice too; 3 and 9 lie further off and the line is quiet: asked once.
  Set(5, {{Does::Controller}});
  Set(6, {{Does::Silent, Does::Controller}});
  Set(7, {{Does::Controller}});
  Set(8, {{Does::Silent, Does::Controller}});
  std::array<svc::DeviceRecord, 8> list{};
  EXPECT_EQ(svc::ScanDevices(port_, 3, 9, list), 4);
  EXPECT_EQ(list[1].address, 6);  // in address order
  EXPECT_EQ(list[3].address, 8);
  EXPECT_EQ(Pings(3), 1);
  EXPECT_EQ(Pings(4), 2);
  EXPECT_EQ(Pings(6), 2);
  EXPECT_EQ(Pings(8), 2);
  EXPECT_EQ(Pings(9), 1);

  // A row that starts at the scan's first address: nothing below it to ask.
  Set(40, {{Does::Controller}});
  EXPECT_EQ(svc::ScanDevices(port_, 40, 42, list), 1);
  EXPECT_EQ(Pings(41), 2);
  EXPECT_EQ(Pings(42), 1);

  // On a line that damaged an answer, every silent address gets a second ask.
  Set(31, {{Does::Damaged, Does::Controller}});
  svc::ScanStats stats;
  EXPECT_EQ(svc::ScanDevices(port_, 30, 33, list, &stats), 1);
  EXPECT_EQ(stats.damaged, 1u);
  EXPECT_EQ(Pings(30), 2);
  EXPECT_EQ(Pings(32), 2);
  EXPECT_EQ(Pings(33), 2);
}

TEST_F(ScanRules, ALoadersRecordHoldsOnlyWhatTheLoaderSaid) {
  Set(17, {{Does::Loader}, {Does::Loader}});
  // A list left over from an earlier scan of another controller.
  std::array<svc::DeviceRecord, 2> list{};
  for (svc::DeviceRecord& d : list) {
    svc::set_text(d.deviceName, "Somebody else");
    svc::set_text(d.modelNumber, "TQ99999-6999999");
    d.serialNumber = 4242;
    d.build = 170;
    d.release = 13;
    d.softwareId = 9;
    d.modelMatched = 1;
  }
  ASSERT_EQ(svc::ScanDevices(port_, 17, 17, list), 1);
  const svc::DeviceRecord& d = list[0];
  EXPECT_EQ(d.inLoader, 1);
  EXPECT_EQ(d.hardwareId, 23);
  EXPECT_EQ(svc::text_of(d.modelNumber), "BL");
  EXPECT_EQ(svc::text_of(d.deviceName), "");
  EXPECT_EQ(d.serialNumber, 0);
  EXPECT_EQ(d.build, 0);
  EXPECT_EQ(d.release, 0);
  EXPECT_EQ(d.softwareId, 0);
  EXPECT_EQ(d.modelMatched, 0);
  EXPECT_EQ(svc::text_of(d.portName), port_);
}

// A controller at the destination whose first answer is lost must not get
// a second controller put on its address: the destination is free only
// after it stayed silent to every ask. With nobody at the keyboard to move
// the controller that is there, nothing is moved.
TEST_F(ScanRules, ARelocationTakesTheDestinationAsFreeOnlyAfterItStaysSilent) {
  struct Case {
    const char* what;
    std::vector<Does> destination;
    bool held;
    int asks;
  };
  const Case cases[] = {
      {"answers at once", {Does::Controller}, true, 1},
      {"first answer lost", {Does::Silent, Does::Controller}, true, 2},
      {"answers damaged, then whole", {Does::Damaged, Does::Damaged, Does::Controller}, true, 3},
      {"only ever damaged answers", {Does::Damaged}, true, 3},
      {"silent", {Does::Silent}, false, 3},
  };
  const int saved = ::dup(STDIN_FILENO);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ::dup2(null_fd, STDIN_FILENO);
  std::uint8_t to = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(to, {{}, c.destination});
    const int writesBefore = MovesOf(70);
    testing::internal::CaptureStdout();
    svc::RelocateDevice(port_, 70, to);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(MemberReads(to), c.asks);
    EXPECT_EQ(said.find("A device is present at the destination address") != std::string::npos,
              c.held)
        << said;
    EXPECT_EQ(MovesOf(70) - writesBefore, c.held ? 0 : 1);
    ++to;
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null_fd);
}

}  // namespace
