// Switching a controller from Modbus RTU to the native bus: a controller set
// to Modbus does not answer on the native bus, so when a search cannot find
// a controller the port is closed, one Modbus RTU Write Single Register is
// sent to slave 1 at 9600 baud asking it to change protocol, and the native
// port is opened again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace prep {

inline constexpr std::uint32_t kModbusBaud = 9600;
inline constexpr std::uint8_t kModbusSlave = 1;
inline constexpr std::uint8_t kWriteSingleRegister = 6;
// The value that selects the native protocol.
inline constexpr std::uint16_t kNativeProtocolValue = 1286;

// CRC-16 of Modbus RTU (start 0xFFFF, reflected polynomial 0xA001, no final
// exclusive-or). Sent low octet first.
std::uint16_t ModbusCrc(std::span<const std::uint8_t> bytes);

// The 8-octet Write Single Register request.
std::array<std::uint8_t, 8> WriteRegisterRequest(std::uint8_t slave, std::uint16_t reg,
                                                 std::uint16_t value);

// The process-wide Modbus line. Open: 9600 8N1 raw, a read ends 50 ms after
// the last octet or after 1000 ms + 1 ms per requested octet. True on success.
bool OpenModbusPort(std::string_view portName, std::uint32_t baud);
// Discards what waits in the receive buffer, sends the request, waits 100 ms
// and reads up to 128 octets. True when any reply octets arrived; the reply's
// content is not examined. Without an open line: "ERROR: Null Ptr" and false.
bool WriteSingleRegister(std::uint8_t slave, std::uint16_t reg, std::uint16_t value);
// True when the line was open and closed cleanly.
bool CloseModbusPort();

// The whole switch as a search makes it: open at 9600, write the protocol
// register (which depends on the controller type: the caller hands it down
// from the catalogue's type settings), close. The results are not looked at
// by the callers; returned for tests.
bool SwitchToNativeBus(std::string_view portName, std::uint16_t protocolRegister);

}  // namespace prep
