/*
 * Holds one process-wide divisor that PauseMs applies to every nominal pause length.
 */
#include "services/pauses.h"

#include <atomic>

namespace svc {
namespace {
std::atomic<std::uint32_t> g_divisor{1};
}  // namespace

// Zero is stored as 1, so PauseMs never divides by zero.
void SetPauseDivisor(std::uint32_t divisor) { g_divisor.store(divisor == 0 ? 1 : divisor); }
std::uint32_t PauseDivisor() { return g_divisor.load(); }
// Integer division rounds down: 10000 ms with divisor 100 gives 100 ms, and 50 ms gives 0.
std::uint32_t PauseMs(std::uint32_t nominalMs) { return nominalMs / g_divisor.load(); }

}  // namespace svc
