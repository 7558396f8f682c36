// After programming: finding the programmed controller again, and repairing
// its identity when the flash left it blank.
#pragma once

#include <cstdint>

#include "services/device_record.h"
#include "services/params.h"

namespace upg {

// True when a model number looks blanked by a flash: it holds an 'X'.
bool ModelLooksBlank(const svc::DeviceRecord& d);

// Where the programmed controller answers now, or 255: at its own address,
// a controller of its type is the one just programmed whatever its identity
// says (no other controller can share that address, and a flash may have
// blanked the identity); then its loading address, for a controller that
// comes back there with a blanked identity; elsewhere in the search range
// it is known by its model and serial number (the search waits up to 60 s,
// switching a controller that came back in Modbus mode).
std::uint8_t FindProgrammed(const svc::DeviceRecord& device);

// Reads the controller's identity at its address and, when the flash left
// its model number blank ('X's), writes back the model number, device name
// and serial number the record holds (unlock, write instance, lock), then
// commits the settings. A controller found in its loader whose identity was
// never stored is left as it is: there is nothing true to write. Returns 1.
// `seen` (when given) receives the identity read from the controller before
// any repair (its version after programming, among others).
int RepairIdentity(svc::DeviceRecord& device, svc::DeviceRecord* seen = nullptr);
int RepairIdentity(svc::DeviceRecord& device, const svc::CommitTiming& commit,
                   svc::DeviceRecord* seen = nullptr);

}  // namespace upg
