// Link frames as they appear on the line, for feeding the port probe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace frames {

inline constexpr std::uint8_t kToken = 0;
inline constexpr std::uint8_t kPollForMaster = 1;
inline constexpr std::uint8_t kReplyToPoll = 2;
inline constexpr std::uint8_t kDataExpectingReply = 5;
inline constexpr std::uint8_t kDataNotExpectingReply = 6;

inline std::uint8_t HeaderCrcStep(std::uint8_t octet, std::uint8_t crc) {
  unsigned c = static_cast<unsigned>(crc ^ octet);
  c = c ^ (c << 1) ^ (c << 2) ^ (c << 3) ^ (c << 4) ^ (c << 5) ^ (c << 6) ^ (c << 7);
  return static_cast<std::uint8_t>((c & 0xFE) ^ ((c >> 8) & 1));
}

inline std::uint16_t DataCrcStep(std::uint8_t octet, std::uint16_t crc) {
  const unsigned low = (crc & 0xFFu) ^ octet;
  return static_cast<std::uint16_t>((crc >> 8) ^ (low << 8) ^ (low << 3) ^ (low << 12) ^
                                    (low >> 4) ^ (low & 0x0F) ^ ((low & 0x0F) << 7));
}

// One whole frame with both checks, as a station writes it.
inline std::vector<std::uint8_t> Frame(std::uint8_t type, std::uint8_t destination,
                                       std::uint8_t source,
                                       const std::vector<std::uint8_t>& data = {}) {
  const auto hi = static_cast<std::uint8_t>(data.size() >> 8);
  const auto lo = static_cast<std::uint8_t>(data.size() & 0xFF);
  std::vector<std::uint8_t> f{0x55, 0xFF, type, destination, source, hi, lo};
  std::uint8_t crc = 0xFF;
  for (std::size_t i = 2; i < f.size(); ++i) crc = HeaderCrcStep(f[i], crc);
  f.push_back(static_cast<std::uint8_t>(~crc));
  if (!data.empty()) {
    std::uint16_t dcrc = 0xFFFF;
    for (const std::uint8_t b : data) dcrc = DataCrcStep(b, dcrc);
    dcrc = static_cast<std::uint16_t>(~dcrc);
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(static_cast<std::uint8_t>(dcrc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(dcrc >> 8));
  }
  return f;
}

inline std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace frames
