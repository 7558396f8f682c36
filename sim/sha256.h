// SHA-256 (FIPS 180-4) for the simulated flash: the summary names the
// flash content by its digest so that a test can compare it with the image
// it meant to write, without shipping the flash itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sim {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void update(std::span<const std::uint8_t> data);
  // Appends `count` copies of `octet` (erased flash between written blocks)
  // without building them in memory.
  void update_repeated(std::uint8_t octet, std::uint64_t count);
  // Ends the message; the object must not be updated afterwards.
  Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // octets hashed so far
};

// Lower-case hex of a digest (64 characters).
std::string to_hex(const Sha256::Digest& digest);
// Digest of one buffer, as lower-case hex.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace sim
