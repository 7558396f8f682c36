// One controller found on the bus, as the scan, the device table, the
// device-records store and the programming job see it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace svc {

// Longest identity text kept (model number, device name): the controller's
// text buffer holds 31 characters and a terminating zero.
inline constexpr std::size_t kIdentityTextMax = 31;
// Longest port name kept in a record (32-octet field with its zero).
inline constexpr std::size_t kRecordPortNameMax = 31;

struct DeviceRecord {
  std::array<char, 32> portName{};
  std::uint8_t address = 0;
  std::int32_t inLoader = 0;      // 1: answered the ping as its flash loader
  std::int32_t modelMatched = 0;  // set only by the catalogue's model filter
  std::int32_t hardwareId = 0;    // class 1 member 1 (loader: identity byte)
  std::int32_t softwareId = 0;    // member 2
  std::int32_t release = 0;       // member 3
  std::int32_t prototype = 0;     // member 4
  std::int32_t build = 0;         // member 5
  std::int32_t serialNumber = 0;  // member 7 (shown and used in names as signed)
  std::array<char, 33> modelNumber{};  // member 9 (loader: its model text)
  std::array<char, 33> deviceName{};   // member 11
};

// Copies `text` into a fixed text field, cut to `max` characters (and never
// beyond the field), always ending with a zero. Returns the characters kept.
template <std::size_t N>
std::size_t set_text(std::array<char, N>& field, std::string_view text,
                     std::size_t max = N - 1) {
  static_assert(N > 0);
  const std::size_t n = std::min({text.size(), max, N - 1});
  field.fill('\0');
  if (n > 0) std::memcpy(field.data(), text.data(), n);
  return n;
}

// The text held in a fixed field (up to its first zero, never past the field).
template <std::size_t N>
std::string_view text_of(const std::array<char, N>& field) {
  const auto* end = std::find(field.begin(), field.end(), '\0');
  return std::string_view(field.data(), static_cast<std::size_t>(end - field.begin()));
}

}  // namespace svc
