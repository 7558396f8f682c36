// The fixed pauses of an upgrade (the 10 s before the flash is prepared, the
// settle polls, ...) are made for real controllers. A run against the
// simulator may shorten them all at once: KTFLASH_SIM_TIMING=fast divides
// every fixed pause by kFastPauseDivisor. Searches and reply time-outs keep
// their length. Set once at start-up, before any worker starts.
#pragma once

#include <cstdint>
#include <string_view>

namespace svc {

inline constexpr const char* kSimTimingEnv = "KTFLASH_SIM_TIMING";
inline constexpr std::uint32_t kFastPauseDivisor = 100;

void SetPauseDivisor(std::uint32_t divisor);
std::uint32_t PauseDivisor();
// `nominalMs` as this run makes it.
std::uint32_t PauseMs(std::uint32_t nominalMs);

}  // namespace svc
