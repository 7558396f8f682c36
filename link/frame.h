// The Corbus frame: two preamble octets, a header with its own 8-bit check,
// and optional data with a 16-bit check, exactly the MS/TP frame.
//
//   55 FF type dest src lenHi lenLo hdrCheck [data... dataCheckLo dataCheckHi]
//
// This file holds the two check tables, the check updates and the encoder.
// The receiver decodes octet by octet (receiver.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lnk {

// Largest data a receiver accepts; a header announcing more is rejected.
inline constexpr std::size_t kMaxDataLength = 501;
// Preamble, header and header check.
inline constexpr std::size_t kHeaderOctets = 8;
// Largest frame on the line: header, 501 data octets, two check octets.
inline constexpr std::size_t kMaxFrameOctets = kHeaderOctets + kMaxDataLength + 2;

inline constexpr std::uint8_t kPreamble1 = 0x55;
inline constexpr std::uint8_t kPreamble2 = 0xFF;
inline constexpr std::uint8_t kBroadcastAddress = 255;
// Address of a station: 0..127.
inline constexpr std::uint8_t kMaxStationAddress = 127;

enum class FrameType : std::uint8_t {
  Token = 0,
  PollForMaster = 1,
  ReplyToPollForMaster = 2,
  TestRequest = 3,
  TestResponse = 4,
  DataExpectingReply = 5,
  DataNotExpectingReply = 6,
  ReplyPostponed = 7,
};
// Codes above this are not defined; a frame carrying one is discarded.
inline constexpr std::uint8_t kHighestFrameType = 7;

constexpr std::uint8_t to_code(FrameType t) { return static_cast<std::uint8_t>(t); }

// Name of a frame type code for traces ("Type 9" style codes give "?").
std::string_view frame_type_name(std::uint8_t code);

// --- Header check: x^8 + x^7 + 1, least significant bit first. ---

// T8[i] is the header check of octet i folded into an accumulator of 0.
constexpr std::array<std::uint8_t, 256> make_header_crc_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? ((crc >> 1) ^ 0x81u) : (crc >> 1);
    }
    t[i] = static_cast<std::uint8_t>(crc);
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kHeaderCrcTable = make_header_crc_table();

inline constexpr std::uint8_t kHeaderCrcInitial = 0xFF;
// What the accumulator holds after the five header octets and the check.
inline constexpr std::uint8_t kHeaderCrcResidue = 0x55;

constexpr std::uint8_t header_crc_update(std::uint8_t crc, std::uint8_t octet) {
  return kHeaderCrcTable[static_cast<std::uint8_t>(crc ^ octet)];
}

// --- Data check: CRC-CCITT x^16 + x^12 + x^5 + 1, reflected (0x8408). ---

constexpr std::array<std::uint16_t, 256> make_data_crc_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? ((crc >> 1) ^ 0x8408u) : (crc >> 1);
    }
    t[i] = static_cast<std::uint16_t>(crc);
  }
  return t;
}
inline constexpr std::array<std::uint16_t, 256> kDataCrcTable = make_data_crc_table();

inline constexpr std::uint16_t kDataCrcInitial = 0xFFFF;
// What the accumulator holds after the data and both check octets.
inline constexpr std::uint16_t kDataCrcResidue = 0xF0B8;

constexpr std::uint16_t data_crc_update(std::uint16_t crc, std::uint8_t octet) {
  return static_cast<std::uint16_t>((crc >> 8) ^
                                    kDataCrcTable[static_cast<std::uint8_t>(crc ^ octet)]);
}

// The first entries of both tables as the published MS/TP tables list them:
// a wrong generator would not build.
static_assert(kHeaderCrcTable[0] == 0x00 && kHeaderCrcTable[1] == 0xFE &&
              kHeaderCrcTable[2] == 0xFF && kHeaderCrcTable[3] == 0x01 &&
              kHeaderCrcTable[4] == 0xFD && kHeaderCrcTable[5] == 0x03 &&
              kHeaderCrcTable[6] == 0x02 && kHeaderCrcTable[7] == 0xFC &&
              kHeaderCrcTable[8] == 0xF9 && kHeaderCrcTable[9] == 0x07 &&
              kHeaderCrcTable[10] == 0x06 && kHeaderCrcTable[11] == 0xF8 &&
              kHeaderCrcTable[12] == 0x04 && kHeaderCrcTable[13] == 0xFA &&
              kHeaderCrcTable[14] == 0xFB && kHeaderCrcTable[15] == 0x05);
static_assert(kDataCrcTable[0] == 0x0000 && kDataCrcTable[1] == 0x1189 &&
              kDataCrcTable[2] == 0x2312 && kDataCrcTable[3] == 0x329B &&
              kDataCrcTable[4] == 0x4624 && kDataCrcTable[5] == 0x57AD &&
              kDataCrcTable[6] == 0x6536 && kDataCrcTable[7] == 0x74BF);

// Size of a frame for the reply-wait rule (FrameOctets): 8 without data,
// N + 10 with data, N + 8 with data while framing is switched off.
constexpr std::uint16_t frame_octets(std::size_t data_length, bool framing_disabled) {
  if (data_length == 0) return static_cast<std::uint16_t>(kHeaderOctets);
  return static_cast<std::uint16_t>(data_length + (framing_disabled ? 8 : 10));
}

enum class EncodeResult : std::uint8_t {
  Ok = 0,
  TooLong = 1,         // more than 501 data octets: no receiver would accept it
  BufferTooSmall = 2,  // the caller's buffer cannot hold the frame
};

struct EncodedFrame {
  std::size_t length = 0;         // octets placed in the buffer: what goes on the line
  std::uint16_t frame_octets = 0;  // FrameOctets of this frame
};

// Encodes one frame into `out`. With `framing_disabled` only the data octets
// are placed (none for a frame without data). With `corrupt_checksum` the
// data check is replaced by 0xFFFF; the caller decides whether the pending
// corruption was used (only a frame with data uses it). On any result other
// than Ok nothing in `out` is meaningful and `encoded` is left as it was.
EncodeResult encode_frame(std::uint8_t type, std::uint8_t destination, std::uint8_t source,
                          std::span<const std::uint8_t> data, bool framing_disabled,
                          bool corrupt_checksum, std::span<std::uint8_t> out,
                          EncodedFrame& encoded);

}  // namespace lnk
