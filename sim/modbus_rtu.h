// The Modbus RTU side of a simulated controller that has been set to Modbus:
// its check code, the frame assembler with the RTU silence rule, and the
// slave's answer to a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// CRC-16 of Modbus RTU: start 0xFFFF, reflected polynomial 0xA001, no final
// exclusive-or; sent low octet first.
std::uint16_t modbus_crc(std::span<const std::uint8_t> octets);

// A frame ends when the line has been silent for 3.5 octet times (at baud
// rates above 19200 the fixed 1750 us of the standard).
std::uint64_t modbus_frame_gap_us(std::uint32_t baud);

// One frame as delimited by silence: its octets and when the last one ended.
struct RtuFrame {
  std::vector<std::uint8_t> octets;
  std::uint64_t end_us = 0;
};

// Gathers octets into frames by the silence between them.
class RtuAssembler {
 public:
  explicit RtuAssembler(std::uint32_t baud = 9600) : gap_us_(modbus_frame_gap_us(baud)) {}

  // Feeds an octet that ended at t_us. When the silence before it ended a
  // frame, that frame is returned (the octet begins the next one).
  std::optional<RtuFrame> feed(std::uint8_t octet, std::uint64_t t_us);
  // The frame gathered so far, once the line has been silent long enough.
  std::optional<RtuFrame> poll(std::uint64_t now_us);
  // When poll() should be asked next, or nothing when no frame is open.
  std::optional<std::uint64_t> due_us() const;
  void clear() { octets_.clear(); }

 private:
  static constexpr std::size_t kMaxFrame = 256;  // RTU frames are at most 256 octets
  std::uint64_t gap_us_;
  std::uint64_t last_us_ = 0;
  std::vector<std::uint8_t> octets_;
  bool overlong_ = false;
};

// What a Modbus slave does with one frame.
struct ModbusOutcome {
  enum class Kind : std::uint8_t {
    Ignored,     // bad check, too short, or for another slave: no answer
    Answered,    // `reply` holds the answer
    Switched,    // the protocol switch request: `reply` holds its echo
    Broadcast,   // a broadcast write was applied; broadcasts get no answer
  };
  Kind kind = Kind::Ignored;
  std::vector<std::uint8_t> reply;
  bool bad_check = false;
};

struct ModbusSlaveConfig {
  std::uint8_t slave = 1;
  std::uint16_t switch_register = 2492;
  std::uint16_t switch_value = 1286;
};

// A small holding-register bank: function 6 writes a register and is echoed
// (the switch register with the switch value also switches the protocol),
// function 3 reads registers, other functions get exception 1 (illegal
// function); a read past the bank gets exception 2 (illegal address).
class ModbusSlave {
 public:
  explicit ModbusSlave(ModbusSlaveConfig config) : config_(config) {}
  ModbusOutcome handle(std::span<const std::uint8_t> frame);

 private:
  static constexpr std::size_t kRegisters = 4096;
  ModbusSlaveConfig config_;
  std::vector<std::uint16_t> registers_ = std::vector<std::uint16_t>(kRegisters, 0);
};

// Appends the check code, low octet first.
void append_modbus_crc(std::vector<std::uint8_t>& frame);

}  // namespace sim
