#include "sim/modbus_rtu.h"

namespace sim {

std::uint16_t modbus_crc(std::span<const std::uint8_t> octets) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : octets) {
    crc = static_cast<std::uint16_t>(crc ^ b);
    for (int i = 0; i < 8; ++i) {
      const bool lsb = (crc & 1u) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (lsb) crc = static_cast<std::uint16_t>(crc ^ 0xA001);
    }
  }
  return crc;
}

void append_modbus_crc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = modbus_crc(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::uint64_t modbus_frame_gap_us(std::uint32_t baud) {
  if (baud == 0 || baud > 19200) return 1750;
  // 3.5 octets of 11 bit times (8 data, start, stop and the parity or
  // second stop bit slot the standard counts), rounded up.
  return (35ULL * 11ULL * 1'000'000ULL + 10ULL * baud - 1) / (10ULL * baud);
}

std::optional<RtuFrame> RtuAssembler::feed(std::uint8_t octet, std::uint64_t t_us) {
  std::optional<RtuFrame> done;
  if (!octets_.empty() && t_us > last_us_ && t_us - last_us_ >= gap_us_) {
    if (!overlong_) done = RtuFrame{std::move(octets_), last_us_};
    octets_.clear();
    overlong_ = false;
  }
  last_us_ = t_us;
  if (octets_.size() < kMaxFrame) {
    octets_.push_back(octet);
  } else {
    overlong_ = true;  // noise, not a frame: dropped whole at its end
  }
  return done;
}

std::optional<RtuFrame> RtuAssembler::poll(std::uint64_t now_us) {
  if (octets_.empty() || now_us < last_us_ || now_us - last_us_ < gap_us_) return std::nullopt;
  std::optional<RtuFrame> done;
  if (!overlong_) done = RtuFrame{std::move(octets_), last_us_};
  octets_.clear();
  overlong_ = false;
  return done;
}

std::optional<std::uint64_t> RtuAssembler::due_us() const {
  if (octets_.empty()) return std::nullopt;
  return last_us_ + gap_us_;
}

namespace {

std::vector<std::uint8_t> exception_reply(std::uint8_t slave, std::uint8_t function,
                                          std::uint8_t code) {
  std::vector<std::uint8_t> r{slave, static_cast<std::uint8_t>(function | 0x80), code};
  append_modbus_crc(r);
  return r;
}

}  // namespace

ModbusOutcome ModbusSlave::handle(std::span<const std::uint8_t> frame) {
  ModbusOutcome out;
  if (frame.size() < 4) return out;
  const std::uint16_t got = static_cast<std::uint16_t>(frame[frame.size() - 2] |
                                                       (frame[frame.size() - 1] << 8));
  if (modbus_crc(frame.first(frame.size() - 2)) != got) {
    out.bad_check = true;
    return out;
  }
  const std::uint8_t slave = frame[0];
  const bool broadcast = slave == 0;
  if (!broadcast && slave != config_.slave) return out;
  const std::uint8_t function = frame[1];
  const std::span<const std::uint8_t> pdu = frame.subspan(2, frame.size() - 4);

  if (function == 6) {
    if (pdu.size() != 4) {
      if (!broadcast) {
        out.kind = ModbusOutcome::Kind::Answered;
        out.reply = exception_reply(slave, function, 3);  // illegal data value
      }
      return out;
    }
    const auto reg = static_cast<std::uint16_t>((pdu[0] << 8) | pdu[1]);
    const auto value = static_cast<std::uint16_t>((pdu[2] << 8) | pdu[3]);
    if (reg >= kRegisters) {
      if (!broadcast) {
        out.kind = ModbusOutcome::Kind::Answered;
        out.reply = exception_reply(slave, function, 2);  // illegal data address
      }
      return out;
    }
    registers_[reg] = value;
    const bool switching = reg == config_.switch_register && value == config_.switch_value;
    if (broadcast) {
      out.kind = switching ? ModbusOutcome::Kind::Switched : ModbusOutcome::Kind::Broadcast;
      return out;
    }
    out.kind = switching ? ModbusOutcome::Kind::Switched : ModbusOutcome::Kind::Answered;
    out.reply.assign(frame.begin(), frame.end());  // the echo, check code included
    return out;
  }
  if (broadcast) return out;  // only writes are meaningful as broadcasts

  if (function == 3) {
    if (pdu.size() != 4) {
      out.kind = ModbusOutcome::Kind::Answered;
      out.reply = exception_reply(slave, function, 3);
      return out;
    }
    const auto first = static_cast<std::uint16_t>((pdu[0] << 8) | pdu[1]);
    const auto count = static_cast<std::uint16_t>((pdu[2] << 8) | pdu[3]);
    out.kind = ModbusOutcome::Kind::Answered;
    if (count == 0 || count > 125) {
      out.reply = exception_reply(slave, function, 3);
      return out;
    }
    if (static_cast<std::size_t>(first) + count > kRegisters) {
      out.reply = exception_reply(slave, function, 2);
      return out;
    }
    out.reply = {slave, function, static_cast<std::uint8_t>(count * 2)};
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t v = registers_[first + i];
      out.reply.push_back(static_cast<std::uint8_t>(v >> 8));
      out.reply.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    append_modbus_crc(out.reply);
    return out;
  }

  out.kind = ModbusOutcome::Kind::Answered;
  out.reply = exception_reply(slave, function, 1);  // illegal function
  return out;
}

}  // namespace sim
