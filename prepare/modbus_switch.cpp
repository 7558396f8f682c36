#include "prepare/modbus_switch.h"

#include <mutex>

#include "platform/console.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace prep {
namespace {

constexpr std::uint32_t kIntervalMs = 50;
constexpr std::uint32_t kTotalMs = 1000;
constexpr std::uint32_t kPerOctetMs = 1;
constexpr std::uint32_t kReplyPauseMs = 100;
// A Modbus RTU frame must follow at least 3.5 character times of silence
// (3.6 ms at 9600 baud), or the slave takes it for the tail of what came
// before. The native port closed a moment ago may just have sent a frame.
constexpr std::uint32_t kQuietBeforeRequestMs = 10;
constexpr std::size_t kReplyMax = 128;

// One Modbus line per process; the searches that use it run one at a time,
// the lock only keeps a stray second caller from racing on the handle.
std::mutex g_mutex;
plat::Serial g_line;  // guarded by g_mutex

}  // namespace

std::uint16_t ModbusCrc(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ b);
    for (int i = 0; i < 8; ++i) {
      const bool out = (crc & 1u) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (out) crc = static_cast<std::uint16_t>(crc ^ 0xA001u);
    }
  }
  return crc;
}

std::array<std::uint8_t, 8> WriteRegisterRequest(std::uint8_t slave, std::uint16_t reg,
                                                 std::uint16_t value) {
  std::array<std::uint8_t, 8> f{slave,
                                kWriteSingleRegister,
                                static_cast<std::uint8_t>(reg >> 8),
                                static_cast<std::uint8_t>(reg & 0xFF),
                                static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value & 0xFF),
                                0,
                                0};
  const std::uint16_t crc = ModbusCrc(std::span(f).first(6));
  f[6] = static_cast<std::uint8_t>(crc & 0xFF);
  f[7] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

bool OpenModbusPort(std::string_view portName, std::uint32_t baud) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_line.close();
  if (g_line.open(portName, baud) != plat::SerialError::None) return false;
  if (!g_line.set_read_timeouts(
          plat::ReadTimeouts::interval_total(kIntervalMs, kTotalMs, kPerOctetMs))) {
    plat::con_write("Setting timeout failed\n");
    g_line.close();
    return false;
  }
  return true;
}

bool WriteSingleRegister(std::uint8_t slave, std::uint16_t reg, std::uint16_t value) {
  std::lock_guard<std::mutex> lk(g_mutex);
  if (!g_line.is_open()) {
    plat::con_write("ERROR: Null Ptr\r\n");
    return false;
  }
  // Native-bus octets still waiting would be taken for the reply.
  g_line.discard_input();
  plat::sleep_ms(kQuietBeforeRequestMs);
  g_line.discard_input();
  const auto request = WriteRegisterRequest(slave, reg, value);
  if (g_line.write(request.data(), request.size()) != static_cast<long>(request.size())) {
    return false;
  }
  plat::sleep_ms(kReplyPauseMs);
  std::array<std::uint8_t, kReplyMax> reply{};
  return g_line.read(reply.data(), reply.size()) > 0;
}

bool CloseModbusPort() {
  std::lock_guard<std::mutex> lk(g_mutex);
  if (!g_line.is_open()) return false;
  return g_line.close();
}

bool SwitchToNativeBus(std::string_view portName, std::uint16_t protocolRegister) {
  OpenModbusPort(portName, kModbusBaud);
  const bool answered = WriteSingleRegister(kModbusSlave, protocolRegister, kNativeProtocolValue);
  CloseModbusPort();
  return answered;
}

}  // namespace prep
