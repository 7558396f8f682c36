// Request messages (Adu) exchanged with the controllers: their size limit,
// the service codes, the fixed codes of the loader services, and the hex
// trace of a message as it goes to or comes from the link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace svc {

// Longest request or reply message the services build or accept.
inline constexpr std::size_t kAduMax = 512;

// Octet 0 of every message.
inline constexpr std::uint8_t kAduHeader = 0x01;

// A reply whose service octet (octet 1) has this bit set is a refusal.
inline constexpr std::uint8_t kRefusedBit = 0x80;

inline constexpr bool IsRefused(std::uint8_t replyService) {
  return (replyService & kRefusedBit) != 0;
}

// Service codes (octet 1 of a request).
inline constexpr std::uint8_t kServicePing = 0x01;
inline constexpr std::uint8_t kServiceList = 0x02;           // classes or instances
inline constexpr std::uint8_t kServiceReadMember = 0x03;
inline constexpr std::uint8_t kServiceWriteMember = 0x04;
inline constexpr std::uint8_t kServiceReadInstance = 0x05;   // all members
inline constexpr std::uint8_t kServiceWriteInstance = 0x0A;  // all members
inline constexpr std::uint8_t kServiceTransfer = 0x11;
inline constexpr std::uint8_t kServiceEnterLoader = 0xEA;     // expects no reply
inline constexpr std::uint8_t kServiceLoaderIdentity = 0xEB;
inline constexpr std::uint8_t kServiceLoaderHandshake = 0xEC;
inline constexpr std::uint8_t kServiceWriteBlock = 0xED;
inline constexpr std::uint8_t kServicePrepareFlash = 0xEE;
inline constexpr std::uint8_t kServiceLeaveLoader = 0xEF;     // also: restart

// Octet 2 of a list request: what is listed.
inline constexpr std::uint8_t kListClasses = 0x02;
inline constexpr std::uint8_t kListInstances = 0x03;  // followed by the class

// Fixed code after 01 EA: without it the controller stays in its application.
inline constexpr std::array<std::uint8_t, 4> kLoaderEntryCode{0x3C, 0x5A, 0xA5, 0xC3};
// Fixed code after 01 EF that makes a running controller restart.
inline constexpr std::array<std::uint8_t, 4> kRestartCode{0x6B, 0x2E, 0xD1, 0x94};

// Which way a traced message went.
enum class TraceDirection : std::uint8_t { Sent, Received };

// One line of the hex trace: "Sent Over(<port>): " or
// "Received Over(<port>): ", then "XX " for each octet, then "\r\n".
inline std::string FormatTrace(TraceDirection direction, std::string_view portName,
                               std::span<const std::uint8_t> bytes) {
  std::string line;
  line.reserve(24 + portName.size() + 3 * bytes.size());
  line += (direction == TraceDirection::Sent) ? "Sent Over(" : "Received Over(";
  line += portName;
  line += "): ";
  for (const std::uint8_t b : bytes) {
    std::array<char, 4> hex{};
    std::snprintf(hex.data(), hex.size(), "%02X ", static_cast<unsigned>(b));
    line.append(hex.data(), 3);
  }
  line += "\r\n";
  return line;
}

}  // namespace svc
