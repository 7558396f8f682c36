// Finding controllers on a port: scanning a range of bus addresses, finding
// a controller in its flash loader by its hardware id, finding a running
// controller again by model and serial number, waiting for one to come back
// (switching it from Modbus when it still speaks Modbus), and moving a
// controller to another bus address with the operator's help.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/console.h"
#include "services/device_record.h"

namespace svc {

inline constexpr std::uint8_t kNotFound = 255;
// How long WaitForDevice keeps looking.
inline constexpr std::uint32_t kWaitForDeviceMs = 60000;

// The number the operator sees for a bus address: 0..3 as they are, 4..11
// as 1..8, 12..15 as 1..4, 16 and above as 1 and up.
std::uint8_t BusAddressToZone(std::uint8_t address);

// How many times one address is asked at most: once, and again after a
// damaged answer or an identity that could not be read.
inline constexpr int kScanAttempts = 3;

// What a scan saw besides the controllers it lists.
struct ScanStats {
  std::uint32_t damaged = 0;  // answers that arrived damaged (bad check, cut short)
  std::uint32_t lost = 0;     // addresses that answered but could not be listed
};

// Pings every address from first to last (inclusive) and reads the identity
// of what answers (a controller's, or its flash loader's) into `list`, in
// address order. Returns the number of records filled. Every record filled
// starts empty: a loader's record holds only what the loader said (hardware
// id and model text). An address whose answer came back damaged, or whose
// identity could not be read after it answered the ping, is asked again, up
// to kScanAttempts in all, and once the range has been asked it gets a
// second round of as many. A silent address is asked a second time only on
// a line that damaged answers, between controllers that answered, or just
// beside their row, so a quiet line is scanned hardly slower. A device whose
// identity still cannot be read is left out (counted in stats->lost). When `list` is full the scan stops there and
// says so on the console. `last` must be below 255.
std::uint16_t ScanDevices(std::string_view portName, std::uint8_t first, std::uint8_t last,
                          std::span<DeviceRecord> list, ScanStats* stats = nullptr);

// Bus address of the first flash loader in the range with this hardware id,
// or 255. The search stops at the first match.
std::uint8_t FindLoader(std::string_view portName, std::uint8_t first, std::uint8_t last,
                        std::int32_t hardwareId);

// Bus address of the first running controller in the range with exactly
// this model number and serial number, or 255.
std::uint8_t FindDevice(std::string_view portName, std::uint8_t first, std::uint8_t last,
                        std::string_view modelNumber, std::int32_t serialNumber);

// Looks for the controller for up to 60 s: a search, and when it is not
// found, the port is closed, the Modbus request that switches a Modbus
// controller to the native bus is sent (to `modbusRegister`, which depends
// on the controller type), the port is opened again, and after a second the
// search is made once more. Each search covers first..last and, when it is
// not 255 and lies outside that range, the controller's own address `home`
// (a controller that comes back at its own address outside the range is
// found there). Returns the address, or 255. Must not run while another
// thread has requests on the port.
std::uint8_t WaitForDevice(std::string_view portName, std::uint8_t first, std::uint8_t last,
                           std::uint16_t modbusRegister, std::string_view modelNumber,
                           std::int32_t serialNumber, std::uint8_t home = kNotFound);

// Moves the controller at `from` to `to` (its zone member, class 17 member
// 1, gets the zone number of `to`). While something answers at `to`, the
// operator is asked to move it away and press a key; `to` counts as free
// only when it is silent to kScanAttempts asks in a row. 1 moved, 0 the
// write failed or nobody could press the key.
int RelocateDevice(std::string_view portName, std::uint8_t from, std::uint8_t to);

// Console helpers of the prompts.
plat::ConsolePos GetCursor();
bool SetCursor(plat::ConsolePos pos);
bool ClearRow(std::int16_t row);

}  // namespace svc
