// The frame codec against the published examples, the check residues and an
// independent per-octet form of both checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "link/frame.h"
#include "link/include/corbuslink.h"

extern "C" std::size_t corbuslink_c_config_offsets(std::size_t* out, std::size_t n);

namespace {

using lnk::FrameType;

std::vector<std::uint8_t> encode(std::uint8_t type, std::uint8_t dest, std::uint8_t src,
                                 const std::vector<std::uint8_t>& data, bool framing_off = false,
                                 bool corrupt = false) {
  std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
  lnk::EncodedFrame enc;
  EXPECT_EQ(lnk::encode_frame(type, dest, src, data, framing_off, corrupt, buf, enc),
            lnk::EncodeResult::Ok);
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(enc.length)};
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return d;
}

// The header check written out per octet, as the MS/TP standard gives it
// (shifts and exclusive-ors instead of a table).
std::uint8_t header_crc_reference(std::uint8_t octet, std::uint8_t crc) {
  unsigned v = static_cast<unsigned>(octet ^ crc);
  unsigned c = v ^ (v << 1) ^ (v << 2) ^ (v << 3) ^ (v << 4) ^ (v << 5) ^ (v << 6) ^ (v << 7);
  return static_cast<std::uint8_t>((c & 0xFE) ^ ((c >> 8) & 1));
}

std::uint16_t data_crc_reference(std::uint8_t octet, std::uint16_t crc) {
  unsigned low = (crc & 0xFFu) ^ octet;
  unsigned r = (crc >> 8) ^ (low << 8) ^ (low << 3) ^ (low << 12) ^ (low >> 4) ^ (low & 0x0F) ^
               ((low & 0x0F) << 7);
  return static_cast<std::uint16_t>(r);
}

TEST(FrameChecks, TablesAgreeWithThePerOctetFormEverywhere) {
  for (unsigned crc = 0; crc < 256; crc += 17) {
    for (unsigned octet = 0; octet < 256; ++octet) {
      ASSERT_EQ(lnk::header_crc_update(static_cast<std::uint8_t>(crc),
                                       static_cast<std::uint8_t>(octet)),
                header_crc_reference(static_cast<std::uint8_t>(octet),
                                     static_cast<std::uint8_t>(crc)))
          << "crc " << crc << " octet " << octet;
    }
  }
  for (unsigned crc : {0x0000u, 0xFFFFu, 0x1234u, 0xF0B8u, 0x8000u}) {
    for (unsigned octet = 0; octet < 256; ++octet) {
      ASSERT_EQ(lnk::data_crc_update(static_cast<std::uint16_t>(crc),
                                     static_cast<std::uint8_t>(octet)),
                data_crc_reference(static_cast<std::uint8_t>(octet),
                                   static_cast<std::uint16_t>(crc)))
          << "crc " << crc << " octet " << octet;
    }
  }
}

TEST(FrameEncoding, PublishedExamplesBitForBit) {
  // Token 3 -> 4, whole frame.
  EXPECT_EQ(encode(0, 4, 3, {}),
            (std::vector<std::uint8_t>{0x55, 0xFF, 0x00, 0x04, 0x03, 0x00, 0x00, 0x73}));

  const auto pfm = encode(lnk::to_code(FrameType::PollForMaster), 5, 3, {});
  ASSERT_EQ(pfm.size(), 8u);
  EXPECT_EQ(pfm[7], 0x7C);

  const auto reply = encode(lnk::to_code(FrameType::ReplyToPollForMaster), 3, 5, {});
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[7], 0x93);

  const auto abc = encode(lnk::to_code(FrameType::DataNotExpectingReply), 3, 4, {'a', 'b', 'c'});
  ASSERT_EQ(abc.size(), 13u);
  EXPECT_EQ(abc[8], 'a');
  EXPECT_EQ(abc[10], 'c');
  EXPECT_EQ(abc[11], 0x25);  // low octet first
  EXPECT_EQ(abc[12], 0x9E);

  // 300 data octets: the length's high octet is in the header check too.
  const auto big = encode(lnk::to_code(FrameType::DataNotExpectingReply), 3, 4, pattern(300));
  ASSERT_EQ(big.size(), 310u);
  EXPECT_EQ(big[5], 0x01);
  EXPECT_EQ(big[6], 0x2C);
  EXPECT_EQ(big[7], 0x5B);
}

TEST(FrameEncoding, IntactFramesLeaveTheResidues) {
  struct Case {
    std::uint8_t type, dest, src;
    std::size_t n;
  };
  const Case cases[] = {
      {0, 4, 3, 0}, {1, 127, 0, 0}, {6, 255, 3, 1}, {5, 16, 2, 128}, {6, 3, 4, 300}, {5, 64, 1, 501},
  };
  for (const Case& c : cases) {
    const auto f = encode(c.type, c.dest, c.src, pattern(c.n));
    ASSERT_EQ(f.size(), c.n == 0 ? 8u : c.n + 10) << "n " << c.n;
    EXPECT_EQ(f[0], 0x55);
    EXPECT_EQ(f[1], 0xFF);
    std::uint8_t h = lnk::kHeaderCrcInitial;
    for (std::size_t i = 2; i < 8; ++i) h = lnk::header_crc_update(h, f[i]);
    EXPECT_EQ(h, 0x55) << "n " << c.n;
    if (c.n > 0) {
      std::uint16_t d = lnk::kDataCrcInitial;
      for (std::size_t i = 8; i < f.size(); ++i) d = lnk::data_crc_update(d, f[i]);
      EXPECT_EQ(d, 0xF0B8) << "n " << c.n;
    }
  }
}

TEST(FrameEncoding, FramingOffWritesOnlyTheData) {
  EXPECT_TRUE(encode(0, 4, 3, {}, true).empty());
  EXPECT_EQ(encode(6, 4, 3, {'a', 'b', 'c'}, true), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // A pending corruption changes nothing that is written.
  EXPECT_EQ(encode(6, 4, 3, {'a', 'b', 'c'}, true, true),
            (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(FrameEncoding, CorruptedCheckIsAllOnesAndFailsTheResidue) {
  const auto f = encode(6, 3, 4, {'a', 'b', 'c'}, false, true);
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[11], 0xFF);
  EXPECT_EQ(f[12], 0xFF);
  std::uint16_t d = lnk::kDataCrcInitial;
  for (std::size_t i = 8; i < f.size(); ++i) d = lnk::data_crc_update(d, f[i]);
  EXPECT_NE(d, 0xF0B8);
  // Header and data are those of the intact frame.
  const auto intact = encode(6, 3, 4, {'a', 'b', 'c'});
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + 11, intact.begin()));
}

TEST(FrameEncoding, FrameOctetsForTheReplyWait) {
  struct Case {
    std::size_t n;
    bool framing_off;
    std::uint16_t expected;
  };
  for (const Case& c : {Case{0, false, 8}, Case{0, true, 8}, Case{1, false, 11},
                        Case{10, false, 20}, Case{10, true, 18}, Case{501, false, 511}}) {
    std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
    lnk::EncodedFrame enc;
    ASSERT_EQ(lnk::encode_frame(5, 9, 3, pattern(c.n), c.framing_off, false, buf, enc),
              lnk::EncodeResult::Ok);
    EXPECT_EQ(enc.frame_octets, c.expected) << "n " << c.n << " framing off " << c.framing_off;
  }
}

TEST(FrameEncoding, RefusesOversizeDataAndShortBuffersWithoutWritingPastThem) {
  std::array<std::uint8_t, lnk::kMaxFrameOctets + 8> buf{};
  buf.fill(0xA5);
  lnk::EncodedFrame enc;
  enc.length = 77;
  EXPECT_EQ(lnk::encode_frame(6, 3, 4, pattern(502), false, false, buf, enc),
            lnk::EncodeResult::TooLong);
  EXPECT_EQ(enc.length, 77u);

  // A buffer one octet short of a 10-octet frame is refused untouched.
  std::span<std::uint8_t> small(buf.data(), 12);
  EXPECT_EQ(lnk::encode_frame(6, 3, 4, pattern(3), false, false, small, enc),
            lnk::EncodeResult::BufferTooSmall);
  for (std::uint8_t b : buf) ASSERT_EQ(b, 0xA5);

  // An exact fit leaves the octets beyond it alone.
  std::span<std::uint8_t> exact(buf.data(), 13);
  ASSERT_EQ(lnk::encode_frame(6, 3, 4, pattern(3), false, false, exact, enc),
            lnk::EncodeResult::Ok);
  EXPECT_EQ(enc.length, 13u);
  EXPECT_EQ(buf[13], 0xA5);
}

TEST(CorbusLinkHeader, CAndCppAgreeOnTheConfigurationLayout) {
  std::size_t c_offsets[7] = {};
  const std::size_t c_size = corbuslink_c_config_offsets(c_offsets, 7);
  const std::size_t cpp_offsets[7] = {
      offsetof(CorbusLinkConfig, portName),      offsetof(CorbusLinkConfig, baudRate),
      offsetof(CorbusLinkConfig, maxMaster),     offsetof(CorbusLinkConfig, maxInfoFrames),
      offsetof(CorbusLinkConfig, thisStation),   offsetof(CorbusLinkConfig, tokenObtainedDelegate),
      offsetof(CorbusLinkConfig, upcallDelegate),
  };
  EXPECT_EQ(c_size, sizeof(CorbusLinkConfig));
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(c_offsets[i], cpp_offsets[i]) << "field " << i;
    if (i > 0) {
      EXPECT_GT(cpp_offsets[i], cpp_offsets[i - 1]) << "field " << i << " out of order";
    }
  }
}

}  // namespace
