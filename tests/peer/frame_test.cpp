// The peer's frame checks and receive state machine, octet by octet.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/peer/mstp_frame.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using peer::BadFrame;

constexpr std::uint8_t kUs = 3;

Octets frame(std::uint8_t type, std::uint8_t dest, std::uint8_t src, const Octets& data = {}) {
  return peer::encode_frame(type, dest, src, data);
}

peer::Receiver receiver() {
  peer::Receiver rx;
  rx.this_station = kUs;
  rx.input_buffer_size = 16;
  rx.frame_abort_us = 10'000;
  return rx;
}

// Feeds octets 100 us apart from `t`; returns the time after the last.
std::uint64_t feed(peer::Receiver& rx, const Octets& octets, std::uint64_t t = 0) {
  for (std::uint8_t o : octets) {
    rx_octet(rx, o, t);
    t += 100;
  }
  return t;
}

Octets operator+(Octets a, const Octets& b) {
  for (std::uint8_t o : b) a.push_back(o);
  return a;
}

// The worked examples for both checks, and the residues a receiver tests.
TEST(MstpCrc, MatchesTheWorkedExamples) {
  EXPECT_EQ(frame(0x00, 0x10, 0x05), (Octets{0x55, 0xFF, 0x00, 0x10, 0x05, 0x00, 0x00, 0x8C}));
  EXPECT_EQ(frame(0x06, 0x01, 0x02, {0x01, 0x22, 0x30}),
            (Octets{0x55, 0xFF, 0x06, 0x01, 0x02, 0x00, 0x03, 0x50, 0x01, 0x22, 0x30, 0x10, 0xBD}));

  // The data check is CRC-16/X.25, whose catalogue check value is 0x906E.
  std::uint16_t crc = peer::kDataCrcInit;
  for (char c : std::string("123456789")) crc = peer::data_crc_step(static_cast<std::uint8_t>(c), crc);
  EXPECT_EQ(static_cast<std::uint16_t>(~crc), 0x906E);

  std::uint8_t h = peer::kHeaderCrcInit;
  for (std::uint8_t o : Octets{0x00, 0x10, 0x05, 0x00, 0x00, 0x8C}) h = peer::header_crc_step(o, h);
  EXPECT_EQ(h, peer::kHeaderCrcResidue);
  crc = peer::kDataCrcInit;
  for (std::uint8_t o : Octets{0x01, 0x22, 0x30, 0x10, 0xBD}) crc = peer::data_crc_step(o, crc);
  EXPECT_EQ(crc, peer::kDataCrcResidue);
}

struct RxCase {
  const char* name;
  Octets octets;
  bool valid;
  BadFrame invalid;
  std::uint8_t type;
  Octets data;
};

Octets corrupt(Octets f, std::size_t at) {
  f[at] ^= 0x01;
  return f;
}

// Each case is followed by a token to us: whatever came before, the
// receiver must be back in step for it.
TEST(MstpReceiver, FramesAndTheirFaults) {
  const Octets data{0xDE, 0xAD, 0xBE, 0xEF};
  const std::vector<RxCase> cases{
      {"token to us", frame(0, kUs, 1), true, BadFrame::None, 0, {}},
      {"data to us", frame(5, kUs, 1, data), true, BadFrame::None, 5, data},
      {"broadcast data", frame(6, 255, 1, data), true, BadFrame::None, 6, data},
      {"data for another station is skipped", frame(5, 9, 1, data), false, BadFrame::None, 0, {}},
      {"token for another station", frame(0, 9, 1), false, BadFrame::None, 0, {}},
      {"bad header crc", corrupt(frame(0, kUs, 1), 7), false, BadFrame::HeaderCrc, 0, {}},
      {"bad header field", corrupt(frame(5, kUs, 1, data), 4), false, BadFrame::HeaderCrc, 0, {}},
      {"bad data crc", corrupt(frame(5, kUs, 1, data), 13), false, BadFrame::DataCrc, 0, {}},
      {"bad data octet", corrupt(frame(5, kUs, 1, data), 9), false, BadFrame::DataCrc, 0, {}},
      {"longer than the buffer", frame(5, kUs, 1, Octets(17, 0x55)), false, BadFrame::TooLong, 0, {}},
      {"exactly the buffer", frame(5, kUs, 1, Octets(16, 0xFF)), true, BadFrame::None, 5, Octets(16, 0xFF)},
      {"noise and repeated preambles first", Octets{0x00, 0xFF, 0x55, 0x55, 0x55} + frame(1, kUs, 7),
       true, BadFrame::None, 1, {}},
      {"preamble broken off", Octets{0x55, 0x00, 0xFF, 0x55, 0x01}, false, BadFrame::None, 0, {}},
  };
  for (const RxCase& c : cases) {
    SCOPED_TRACE(c.name);
    peer::Receiver rx = receiver();
    std::uint64_t t = feed(rx, c.octets);
    EXPECT_EQ(rx.received_valid_frame, c.valid);
    EXPECT_EQ(rx.received_invalid_frame, c.invalid != BadFrame::None);
    EXPECT_EQ(rx.why_invalid, c.invalid);
    if (c.valid) {
      EXPECT_EQ(rx.frame.type, c.type);
      EXPECT_EQ(rx.frame.data, c.data);
    }
    EXPECT_EQ(rx.event_count, c.octets.size());

    rx.received_valid_frame = rx.received_invalid_frame = false;
    feed(rx, frame(0, kUs, 42), t);
    EXPECT_TRUE(rx.received_valid_frame);
    EXPECT_FALSE(rx.received_invalid_frame);
    EXPECT_EQ(rx.frame.source, 42);
    EXPECT_EQ(rx.state, peer::RxState::Idle);
  }
}

// A frame that stops for longer than Tframe_abort is invalid inside the
// header or data, quietly dropped in the preamble or skipped data, and the
// next frame is received either way.
TEST(MstpReceiver, SilenceAbortsAFrame) {
  struct Case {
    const char* name;
    std::size_t cut;  // octets sent before the silence
    Octets whole;
    BadFrame expected;
  };
  const Octets data{1, 2, 3};
  const std::vector<Case> cases{
      {"in the preamble", 1, frame(0, kUs, 1), BadFrame::None},
      {"in the header", 4, frame(0, kUs, 1), BadFrame::Timeout},
      {"in the data", 9, frame(5, kUs, 1, data), BadFrame::Timeout},
      {"before the data crc", 11, frame(5, kUs, 1, data), BadFrame::Timeout},
      {"in skipped data", 9, frame(5, 9, 1, data), BadFrame::None},
  };
  for (const Case& c : cases) {
    for (bool by_tick : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_tick ? ", noticed by a tick" : ", noticed at the next octet"));
      peer::Receiver rx = receiver();
      std::uint64_t t = feed(rx, Octets(c.whole.begin(), c.whole.begin() + static_cast<long>(c.cut)));
      // Just at Tframe_abort nothing happens yet.
      rx_tick(rx, t - 100 + 10'000);
      EXPECT_FALSE(rx.received_invalid_frame);
      EXPECT_NE(rx.state, peer::RxState::Idle);
      t += 20'000;
      if (by_tick) rx_tick(rx, t);
      feed(rx, frame(0, kUs, 42), t);
      EXPECT_EQ(rx.received_invalid_frame, c.expected != BadFrame::None);
      EXPECT_EQ(rx.why_invalid, c.expected);
      EXPECT_TRUE(rx.received_valid_frame);
      EXPECT_EQ(rx.frame.source, 42);
    }
  }
}

TEST(MstpReceiver, LineErrorInsideAFrameMakesItInvalid) {
  peer::Receiver rx = receiver();
  const Octets f = frame(5, kUs, 1, {1, 2, 3});
  std::uint64_t t = feed(rx, Octets(f.begin(), f.begin() + 9));
  rx_error(rx, t);
  EXPECT_TRUE(rx.received_invalid_frame);
  EXPECT_EQ(rx.why_invalid, BadFrame::LineError);
  EXPECT_EQ(rx.event_count, 10u);
  // An error between frames is only counted.
  rx = receiver();
  rx_error(rx, 0);
  EXPECT_FALSE(rx.received_invalid_frame);
  EXPECT_EQ(rx.event_count, 1u);
}

// Random noise never upsets the receiver; after a silence longer than
// Tframe_abort (the noise may have looked like a long frame) it receives a
// good frame again.
TEST(MstpReceiver, SurvivesNoise) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    peer::Receiver rx = receiver();
    Octets noise(2000);
    for (auto& o : noise) o = static_cast<std::uint8_t>(rng());
    std::uint64_t t = feed(rx, noise);
    ASSERT_LE(rx.frame.data.size(), rx.input_buffer_size);
    t += 50'000;
    rx_tick(rx, t);
    rx.received_valid_frame = false;
    feed(rx, frame(6, kUs, 9, {7}), t);
    ASSERT_TRUE(rx.received_valid_frame) << "round " << round;
    EXPECT_EQ(rx.frame.data, Octets{7});
  }
}

}  // namespace
