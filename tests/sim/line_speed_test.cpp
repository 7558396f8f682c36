// The line's speeds: an octet is heard intact only at the speed it was sent
// at, and a paced octet lasts 10 bit times at its sender's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/serial.h"
#include "tests/sim/case_dir.h"
#include "sim/virtual_line.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Octets heard(std::uint8_t octet, std::uint32_t sent, std::uint32_t at) {
  const sim::GarbledOctets g = sim::hear_at_other_speed(octet, sent, at);
  return Octets(g.octets.begin(), g.octets.begin() + static_cast<std::ptrdiff_t>(g.count));
}

TEST(OtherSpeed, WhatAUartMakesOfAnOctetAtTheWrongSpeed) {
  struct Case {
    std::uint8_t octet;
    std::uint32_t sent;
    std::uint32_t at;
    Octets expected;
  };
  const Case cases[] = {
      // The same speed: the octet itself.
      {0x55, 38400, 38400, {0x55}},
      {0x55, 9600, 9600, {0x55}},
      // A slow receiver checks the start bit in its middle, where a fast
      // 0xFF has long gone high again: nothing is received.
      {0xFF, 38400, 9600, {}},
      // A fast 0x00 is low for nine of its bit times: the slow receiver
      // reads a start bit and ones from the middle of its second bit on.
      {0x00, 38400, 9600, {0xFE}},
      // A slow 0x00 holds the line low past the fast receiver's stop bit:
      // a framing error, delivered as 0x00, and nothing more.
      {0x00, 9600, 38400, {0x00}},
      // A slow 0xFF: the fast receiver sees a start bit four of its bits
      // long, then ones; its stop bit is high.
      {0xFF, 9600, 38400, {0xF8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heard(c.octet, c.sent, c.at), c.expected)
        << "octet " << int(c.octet) << " sent at " << c.sent << " heard at " << c.at;
  }
}

TEST(OtherSpeed, NoFrameCrossesBetweenTheModbusAndNativeSpeeds) {
  // The Modbus switch request and a token frame, each heard at the other
  // speed: what arrives is never the frame that was sent.
  const Octets frames[] = {{0x01, 0x06, 0x09, 0xBC, 0x05, 0x06, 0xC8, 0xE0},
                           {0x55, 0xFF, 0x00, 0x04, 0x03, 0x00, 0x00, 0x73}};
  for (const Octets& f : frames) {
    for (const auto& [sent, at] : {std::pair{9600u, 38400u}, std::pair{38400u, 9600u}}) {
      Octets got;
      for (std::uint8_t o : f) {
        const Octets h = heard(o, sent, at);
        got.insert(got.end(), h.begin(), h.end());
      }
      EXPECT_NE(got, f) << "sent at " << sent;
    }
  }
}

// A pty endpoint at 9600, one at 38400, and a tap that follows whichever
// speed it is told.
class TwoSpeeds : public ::testing::Test {
 protected:
  void SetUp() override {
    line_ = std::make_unique<sim::VirtualLine>(sim::LineConfig{38400});
    ASSERT_EQ(line_->add_pty("./slow"), 0);
    ASSERT_EQ(line_->add_pty("./fast"), 1);
    tap_ = line_->add_tap([this](std::size_t, std::uint8_t o, std::uint64_t t) {
      std::lock_guard<std::mutex> lock(m_);
      got_.push_back(o);
      times_.push_back(t);
    });
    ASSERT_EQ(tap_, 2);
    ASSERT_TRUE(line_->start());
    ASSERT_EQ(slow_.open(line_->path(0), 9600), plat::SerialError::None);
    ASSERT_EQ(fast_.open(line_->path(1), 38400), plat::SerialError::None);
    ASSERT_TRUE(fast_.set_read_timeouts(plat::ReadTimeouts::total(50)));
  }

  // Waits (generously) until the tap has `n` octets.
  Octets tap_octets(std::size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (got_.size() >= n || Clock::now() > deadline) return got_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const simtest::CaseDir dir_;
  std::unique_ptr<sim::VirtualLine> line_;
  int tap_ = -1;
  plat::Serial slow_;
  plat::Serial fast_;
  std::mutex m_;
  Octets got_;
  std::vector<std::uint64_t> times_;
};

TEST_F(TwoSpeeds, OnlyAReceiverAtTheSendersSpeedHearsItIntact) {
  ASSERT_TRUE(line_->set_tap_baud(static_cast<std::size_t>(tap_), 9600));
  EXPECT_EQ(line_->endpoint_baud(0), 9600u);
  EXPECT_EQ(line_->endpoint_baud(1), 38400u);
  const Octets request{0x01, 0x06, 0x09, 0xBC, 0x05, 0x06, 0xC8, 0xE0};
  ASSERT_EQ(slow_.write(request.data(), request.size()), 8);
  EXPECT_EQ(tap_octets(8), request);  // the tap listens at 9600

  // The 38400 endpoint got something, but not the request.
  Octets at_fast(64);
  const long n = fast_.read(at_fast.data(), at_fast.size());
  ASSERT_GE(n, 0);
  at_fast.resize(static_cast<std::size_t>(n));
  EXPECT_NE(at_fast, request);
  EXPECT_GT(line_->counters().garbled, 0u);
}

TEST_F(TwoSpeeds, AnOctetLastsTenBitTimesAtItsSendersSpeed) {
  ASSERT_TRUE(line_->set_tap_baud(static_cast<std::size_t>(tap_), 9600));
  Octets burst(97);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(slow_.write(burst.data(), burst.size()), 97);
  ASSERT_EQ(tap_octets(97), burst);
  std::lock_guard<std::mutex> lock(m_);
  // 96 octet times at 9600 baud between the first octet's end and the last
  // one's: 100 ms on the wire schedule (not the wall clock, which a loaded
  // machine may stretch).
  const double ms = static_cast<double>(times_.back() - times_.front()) / 1000.0;
  EXPECT_NEAR(ms, 100.0, 3.0);
}

TEST_F(TwoSpeeds, ATapChangesSpeedWhileTheLineRuns) {
  // Native speed first: the 38400 endpoint's octets are heard as sent.
  const Octets a{0x55, 0xFF, 0x00, 0x10, 0x03};
  ASSERT_EQ(fast_.write(a.data(), a.size()), 5);
  ASSERT_EQ(tap_octets(5), a);
  // At 9600 the same octets are not.
  ASSERT_TRUE(line_->set_tap_baud(static_cast<std::size_t>(tap_), 9600));
  {
    std::lock_guard<std::mutex> lock(m_);
    got_.clear();
  }
  const std::uint64_t crossed = line_->counters().octets;
  ASSERT_EQ(fast_.write(a.data(), a.size()), 5);
  // Once those have crossed the line, a marker at 9600, heard intact.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (line_->counters().octets < crossed + 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(slow_.write(a.data(), 1), 1);
  Octets got;
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(m_);
      got = got_;
    }
    if (!got.empty() && got.back() == 0x55) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), 0x55);
  got.pop_back();  // the marker
  EXPECT_NE(got, a);
  EXPECT_FALSE(line_->set_tap_baud(0, 9600)) << "a pty's speed is its program's";
  EXPECT_FALSE(line_->set_tap_baud(static_cast<std::size_t>(tap_), 0));
}

}  // namespace
