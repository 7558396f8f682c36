#include "services/adu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

TEST(AduTrace, FormatsEachOctetAsTwoHexDigits) {
  const std::array<std::uint8_t, 6> ping{0x01, 0xEA, 0x3C, 0x5A, 0xA5, 0x0C};
  EXPECT_EQ(svc::FormatTrace(svc::TraceDirection::Sent, "/dev/ttyUSB0", ping),
            "Sent Over(/dev/ttyUSB0): 01 EA 3C 5A A5 0C \r\n");
  const std::array<std::uint8_t, 3> reply{0x01, 0x84, 0xFF};
  EXPECT_EQ(svc::FormatTrace(svc::TraceDirection::Received, "COM3", reply),
            "Received Over(COM3): 01 84 FF \r\n");
  EXPECT_EQ(svc::FormatTrace(svc::TraceDirection::Received, "", {}), "Received Over(): \r\n");
}

TEST(AduTrace, LongestMessageIsTracedWhole) {
  std::array<std::uint8_t, svc::kAduMax> adu{};
  adu.fill(0xAB);
  const std::string line = svc::FormatTrace(svc::TraceDirection::Sent, "p", adu);
  EXPECT_EQ(line.size(), std::string("Sent Over(p): ").size() + 3 * svc::kAduMax + 2);
  EXPECT_EQ(line.substr(line.size() - 5), "AB \r\n");
}

TEST(AduRefusal, TopBitOfTheReplyServiceOctet) {
  EXPECT_FALSE(svc::IsRefused(0x04));
  EXPECT_FALSE(svc::IsRefused(0x7F));
  EXPECT_TRUE(svc::IsRefused(0x80));
  EXPECT_TRUE(svc::IsRefused(0x84));
  EXPECT_TRUE(svc::IsRefused(0xFF));
}

}  // namespace
