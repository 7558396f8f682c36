// Feeds arbitrary line traffic to the port probe the way OpenPort's probe
// listens: octet by octet until the probe says to stop, then the last
// sender is counted and an address chosen. The choice must be a free
// address of the range asked, or none; no counter may wrap.
//
// Input: one octet gives the range asked (low nibble the lowest address,
// high nibble the highest), the rest is what the line carried.
#include <cstddef>
#include <cstdint>

#include "services/ports.h"

namespace {

[[noreturn]] void Fault() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto lowest = static_cast<std::uint8_t>(data[0] & 0x0F);
  const auto highest = static_cast<std::uint8_t>(data[0] >> 4);

  svc::ProbeListen listen;
  std::size_t heard = 0;
  bool stopped = false;
  for (std::size_t i = 1; i < size && !stopped; ++i) {
    stopped = svc::ProbeFeed(listen, data[i]);
    ++heard;
  }
  // A token takes at least four octets of the line (two preamble octets,
  // the type and the destination): more counted than that is a wrapped or
  // stray count.
  unsigned counted = 0;
  for (const std::uint8_t c : listen.TokenReceiveCount) {
    if (c > svc::kProbeTokenLimit) Fault();
    counted += c;
  }
  if (counted > heard / 4) Fault();
  if (stopped && counted < svc::kProbeTokenLimit) Fault();

  svc::ProbeFinish(listen);
  const std::uint8_t chosen = svc::ProbeChoose(listen, lowest, highest);
  if (chosen == svc::kNoStationAddress) {
    // Only when every address of the range is taken.
    for (unsigned a = lowest; a <= highest; ++a) {
      if (listen.TokenReceiveCount[a] == 0) Fault();
    }
    return 0;
  }
  if (chosen < lowest || chosen > highest || listen.TokenReceiveCount[chosen] != 0) Fault();
  return 0;
}
