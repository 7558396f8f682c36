// Clearing the loading address: while a controller is programmed its flash
// loader answers at the loading address of its type (bus address 16, or 32
// for some types). Another controller on the same port at that address would
// clash with it, so before programming that controller is moved to a free
// address of the search range, and after the restart it is moved back.
//
// The per-type values come from the caller (the catalogue's type settings),
// so this code knows nothing of the catalogue.
#pragma once

#include <cstdint>
#include <span>

#include "services/device_record.h"

namespace prep {

struct LoadingPlan {
  std::uint8_t loadingAddress = 16;  // where the target's loader will answer
  std::uint8_t relocFirst = 16;      // free addresses are looked for here...
  std::uint8_t relocLast = 31;       // ...up to here
};

// The controller moved by the last clear, if any: a record of the caller's
// list, which must stay in place until the restore.
struct MovedController {
  bool moved = false;
  svc::DeviceRecord* record = nullptr;
  std::uint8_t home = 0;  // its address before the move
};

// The process-wide state between a clear and its restore (the dialogue's
// thread only).
MovedController& moved_controller();

// Frees the loading address for `target` among the controllers found by the
// last scan (`found`). Only controllers on the target's port can clash. True
// when the address is free (or nothing had to be done), false when it stays
// taken: no free address in the range, or the move failed ("Failed to change
// address") after being asked again for some seconds (it may be
// restarting). A moved controller's record in `found` follows it.
bool ClearLoadingAddress(std::span<svc::DeviceRecord> found, const svc::DeviceRecord& target,
                         const LoadingPlan& plan);

// Puts the controller moved by the last clear back at its home address. True
// when nothing was moved or it is back; false when the move failed ("Failed
// to change back address."). Moving it back twice is harmless: once home,
// it is not moved again.
bool RestoreMovedController();

}  // namespace prep
