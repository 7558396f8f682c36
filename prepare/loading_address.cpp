#include "prepare/loading_address.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/sync.h"
#include "services/discovery.h"

namespace prep {

MovedController& moved_controller() {
  static MovedController m;
  return m;
}

namespace {

bool same_port(const svc::DeviceRecord& a, const svc::DeviceRecord& b) {
  return svc::text_of(a.portName) == svc::text_of(b.portName);
}

// A controller that does not take the move may be restarting (the one just
// upgraded is restarted right before the next is prepared): it is asked
// again for a while before the move counts as failed.
constexpr int kMoveAttempts = 15;
constexpr std::uint32_t kMoveRetryMs = 1000;

bool move(std::string_view port, std::uint8_t from, std::uint8_t to) {
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    if (attempt > 0) plat::sleep_ms(kMoveRetryMs);
    if (svc::RelocateDevice(port, from, to) == 1) return true;
  }
  return false;
}

}  // namespace

bool ClearLoadingAddress(std::span<svc::DeviceRecord> found, const svc::DeviceRecord& target,
                         const LoadingPlan& plan) {
  MovedController& m = moved_controller();
  m = MovedController{};
  m.home = plan.loadingAddress;
  const std::uint8_t loading = plan.loadingAddress;
  if (found.size() == 1 || target.address == loading || target.modelMatched == 1) return true;

  // A controller at the loading address on another port does not clash,
  // and could not be moved "on the target's port" anyway.
  const auto occupant = std::find_if(found.begin(), found.end(), [&](const svc::DeviceRecord& d) {
    return d.address == loading && same_port(d, target);
  });
  if (occupant == found.end()) return true;

  std::uint8_t free = svc::kNotFound;
  for (unsigned a = plan.relocFirst; a <= plan.relocLast && a < svc::kNotFound; ++a) {
    const bool used = std::any_of(found.begin(), found.end(), [&](const svc::DeviceRecord& d) {
      return d.address == a && same_port(d, target);
    });
    if (!used) {
      free = static_cast<std::uint8_t>(a);
      break;
    }
  }
  if (free == svc::kNotFound) return false;

  if (!move(svc::text_of(target.portName), loading, free)) {
    plat::con_write("Failed to change address\r\n");
    return false;
  }
  m.record = &*occupant;
  m.record->address = free;
  m.moved = true;
  return true;
}

bool RestoreMovedController() {
  MovedController& m = moved_controller();
  if (!m.moved || m.record == nullptr) return true;
  if (m.record->address == m.home) return true;  // back already
  if (!move(svc::text_of(m.record->portName), m.record->address, m.home)) {
    plat::con_write("Failed to change back address.\r\n");
    return false;
  }
  m.record->address = m.home;
  return true;
}

}  // namespace prep
