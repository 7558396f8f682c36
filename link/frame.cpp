#include "link/frame.h"

namespace lnk {

namespace {
constexpr std::array<std::string_view, kHighestFrameType + 1> kFrameTypeNames = {
    "Token",        "PollForMaster",      "ReplyToPollForMaster",  "TestRequest",
    "TestResponse", "DataExpectingReply", "DataNotExpectingReply", "ReplyPostponed",
};
}  // namespace

std::string_view frame_type_name(std::uint8_t code) {
  if (code > kHighestFrameType) return "?";
  return kFrameTypeNames[code];
}

EncodeResult encode_frame(std::uint8_t type, std::uint8_t destination, std::uint8_t source,
                          std::span<const std::uint8_t> data, bool framing_disabled,
                          bool corrupt_checksum, std::span<std::uint8_t> out,
                          EncodedFrame& encoded) {
  const std::size_t n = data.size();
  if (n > kMaxDataLength) return EncodeResult::TooLong;

  std::size_t needed = 0;
  if (framing_disabled) {
    needed = n;
  } else {
    needed = kHeaderOctets + (n > 0 ? n + 2 : 0);
  }
  if (out.size() < needed) return EncodeResult::BufferTooSmall;

  std::size_t pos = 0;
  if (!framing_disabled) {
    out[pos++] = kPreamble1;
    out[pos++] = kPreamble2;
    const std::array<std::uint8_t, 5> header = {
        type, destination, source, static_cast<std::uint8_t>(n >> 8),
        static_cast<std::uint8_t>(n & 0xFF)};
    std::uint8_t crc = kHeaderCrcInitial;
    for (std::uint8_t octet : header) {
      crc = header_crc_update(crc, octet);
      out[pos++] = octet;
    }
    out[pos++] = static_cast<std::uint8_t>(crc ^ 0xFF);
  }

  if (n > 0) {
    std::uint16_t crc = kDataCrcInitial;
    for (std::uint8_t octet : data) {
      crc = data_crc_update(crc, octet);
      out[pos++] = octet;
    }
    crc = static_cast<std::uint16_t>(~crc);
    // A test hook: the receiver must see a bad data check once.
    if (corrupt_checksum) crc = 0xFFFF;
    if (!framing_disabled) {
      out[pos++] = static_cast<std::uint8_t>(crc & 0xFF);
      out[pos++] = static_cast<std::uint8_t>(crc >> 8);
    }
  }

  encoded.length = pos;
  encoded.frame_octets = frame_octets(n, framing_disabled);
  return EncodeResult::Ok;
}

}  // namespace lnk
