// The compiled-in test image block by block against its Intel HEX file, read
// here with a reader of its own so that a fault in the generator cannot hide
// behind the same fault in the check.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firmware/catalogue.h"

namespace {

constexpr std::int32_t kHardwareId = 28;
constexpr std::uint32_t kFirst = 0x08003000;
constexpr std::size_t kBlocks = 1850;

// Octets by address, from every data record of the file.
std::map<std::uint32_t, std::uint8_t> ReadHex(const std::string& path) {
  std::map<std::uint32_t, std::uint8_t> octets;
  std::ifstream in(path);
  std::string line;
  std::uint32_t upper = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != ':') continue;
    std::vector<std::uint8_t> b;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
      b.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(b[1] << 8 | b[2]);
    if (b[3] == 0x04) upper = static_cast<std::uint32_t>(b[4] << 8 | b[5]) << 16;
    if (b[3] == 0x00) {
      for (std::size_t i = 0; i < b[0]; ++i) octets[upper + offset + static_cast<std::uint32_t>(i)] = b[4 + i];
    }
  }
  return octets;
}

class ShippedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KT_SHIPPED_CATALOGUE) GTEST_SKIP() << "a real image is compiled in";
  }
};

TEST_F(ShippedImage, EveryBlockHoldsTheFilesData) {
  const auto octets = ReadHex(KT_SHIPPED_IMAGE_HEX);
  ASSERT_EQ(octets.size(), kBlocks * 128) << "cannot read " << KT_SHIPPED_IMAGE_HEX;
  ASSERT_EQ(fw::ImageBlockCount(kHardwareId), kBlocks);
  for (std::uint16_t n = 0; n < kBlocks; ++n) {
    const fw::ImageBlock* b = fw::ImageBlockAt(kHardwareId, n);
    ASSERT_NE(b, nullptr) << "block " << n;
    ASSERT_EQ(b->flashAddress, kFirst + 128u * n) << "block " << n;
    ASSERT_EQ(b->length, 128) << "block " << n;
    for (std::uint32_t i = 0; i < 128; ++i) {
      const auto it = octets.find(b->flashAddress + i);
      ASSERT_NE(it, octets.end()) << "address not in the file";
      ASSERT_EQ(b->data[i], it->second) << "block " << n << " octet " << i;
    }
    if (n > 0) {
      // Addresses run without gap and the data lies back to back.
      const fw::ImageBlock* prev = fw::ImageBlockAt(kHardwareId, static_cast<std::uint16_t>(n - 1));
      ASSERT_EQ(prev->flashAddress + prev->length, b->flashAddress);
      ASSERT_EQ(prev->data + prev->length, b->data);
    }
  }
}

// The pattern says what it is and which block it is, so that a test further
// up (a simulated controller) can tell blocks apart and spot one sent twice
// or in the wrong place.
TEST_F(ShippedImage, BlocksAreMarkedAndDistinct) {
  const std::string marker = "KTFLASH SYNTHETIC TEST IMAGE - NOT CONTROLLER FIRMWARE";
  std::set<std::string> seen;
  for (std::uint16_t n = 0; n < kBlocks; ++n) {
    const fw::ImageBlock* b = fw::ImageBlockAt(kHardwareId, n);
    ASSERT_NE(b, nullptr);
    const std::string text(reinterpret_cast<const char*>(b->data), b->length);
    ASSERT_EQ(text.substr(0, marker.size()), marker) << "block " << n;
    char label[40];
    std::snprintf(label, sizeof label, " BLOCK %04u @0x%08X ", static_cast<unsigned>(n), b->flashAddress);
    ASSERT_EQ(text.substr(marker.size(), std::string(label).size()), label);
    seen.insert(text.substr(marker.size() + std::string(label).size()));  // the fill alone
  }
  EXPECT_EQ(seen.size(), kBlocks) << "the fill repeats between blocks";
}

}  // namespace
