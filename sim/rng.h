// The simulator's random source: a small generator with a fixed algorithm
// (splitmix64), so that a run with the same seed draws the same faults on
// every machine and library, unlike the standard distributions.
#pragma once

#include <cstdint>

namespace sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed = 0) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // True with probability `rate` (0: never, 1 or more: always). Draws one
  // number whatever the rate, so that changing a rate does not shift the
  // draws of everything after it.
  bool chance(double rate) {
    const std::uint64_t draw = next();
    if (!(rate > 0.0)) return false;
    if (rate >= 1.0) return true;
    // 2^64 * rate, exact enough for rates down to 1e-15.
    const auto threshold = static_cast<std::uint64_t>(rate * 18446744073709551616.0);
    return draw < threshold;
  }

  // A number in [0, n); 0 when n is 0.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? (next(), 0) : next() % n; }

 private:
  std::uint64_t state_;
};

// Mixes a seed with a stream number, so that each controller and the line
// draw from streams of their own and one's draws do not shift another's.
inline std::uint64_t derive_seed(std::uint64_t seed, std::uint64_t stream) {
  Rng r(seed ^ (stream * 0xD1B54A32D192ED03ULL));
  return r.next();
}

}  // namespace sim
