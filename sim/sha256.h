// SHA-256 for the simulated flash: the summary names the flash content by its
// digest so that a test can compare it with the image it meant to write,
// without shipping the flash itself. The hashing is nettle's; this keeps the
// callers to update, finish and hex.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "sim/param_store.h"

namespace sim {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

  Sha256() { sha256_init(&ctx_); }
  void update(std::span<const std::uint8_t> data) {
    if (!data.empty()) sha256_update(&ctx_, data.size(), data.data());
  }
  // Ends the message and starts a new, empty one.
  Digest finish() {
    Digest d;
    sha256_digest(&ctx_, d.size(), d.data());
    return d;
  }

 private:
  sha256_ctx ctx_;
};

// Lower-case hex of a digest (64 characters), as the summary shows it.
inline std::string to_hex(const Sha256::Digest& digest) { return hex(digest); }

}  // namespace sim
