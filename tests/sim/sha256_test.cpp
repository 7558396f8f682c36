// SHA-256 against the published test vectors (FIPS 180-4 examples and the
// NIST long-message vector), in one piece and fed in every split.
#include "sim/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::sha256_hex(bytes(c.message)), c.digest) << c.message;
}

TEST(Sha256, AMillionAs) {
  sim::Sha256 h;
  h.update_repeated('a', 1'000'000);
  EXPECT_EQ(sim::to_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AnySplitOfTheInputGivesTheSameDigest) {
  // Lengths around the 64-octet block and the 56-octet padding edge.
  std::vector<std::uint8_t> msg(200);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    const std::span<const std::uint8_t> whole(msg.data(), len);
    const std::string expected = sim::sha256_hex(whole);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      sim::Sha256 h;
      h.update(whole.first(cut));
      h.update(whole.subspan(cut));
      ASSERT_EQ(sim::to_hex(h.finish()), expected) << "length " << len << " cut at " << cut;
    }
  }
}

}  // namespace
