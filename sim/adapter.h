// The receive side of a USB serial adapter, as its chip does it: octets
// heard on the line wait in the chip's buffer and go to the computer in one
// piece when the chip's latency timer fires (free-running: every
// `latency_ms`, whenever data arrived) or as soon as the buffer is full
// (62 octets, the data of one USB packet of an FTDI chip). A program behind
// such an adapter hears a frame up to `latency_ms` late, and in pieces.
//
// Echo: a 2-wire adapter that keeps its receiver on hears its own octets as
// they go on the line, through the same buffer.
//
// Time comes in as an argument (microseconds on the line's clock), so the
// model can be tested without a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sim {

// The octets an FTDI chip sends in one USB packet (64 less 2 status octets).
inline constexpr std::uint32_t kFtdiPacketOctets = 62;
// Longest latency timer of an FTDI chip; 0 means no adapter buffering.
inline constexpr std::uint32_t kMaxAdapterLatencyMs = 255;
inline constexpr std::uint32_t kMaxAdapterBufferOctets = 4096;

struct AdapterSettings {
  std::uint32_t latency_ms = 0;                     // 0: octets pass at once
  std::uint32_t buffer_octets = kFtdiPacketOctets;  // sent at once when this many wait
  bool echo = false;                                // hears its own octets

  bool buffers() const { return latency_ms > 0; }
  bool operator==(const AdapterSettings&) const = default;
};

class AdapterBuffer {
 public:
  AdapterBuffer() = default;
  // The timer fires at timer_origin_us + k * latency, k = 1, 2, ...
  AdapterBuffer(const AdapterSettings& settings, std::uint64_t timer_origin_us);

  // An octet reached the chip at t_us.
  void push(std::uint8_t octet, std::uint64_t t_us);
  // When the octets held go to the computer: at once (the time the buffer
  // filled) or at the timer's next firing after the oldest arrived; nothing
  // when none are held.
  std::optional<std::uint64_t> due_us() const;
  // Moves the octets due at now_us (all that are held, then) to `out`;
  // returns how many.
  std::size_t take_due(std::uint64_t now_us, std::vector<std::uint8_t>& out);
  std::size_t held() const { return held_.size(); }

  // The timer's first firing at or after t_us.
  std::uint64_t next_firing(std::uint64_t t_us) const;

 private:
  AdapterSettings settings_;
  std::uint64_t origin_us_ = 0;
  struct Held {
    std::uint8_t octet;
    std::uint64_t t_us;  // when it reached the chip
  };
  std::deque<Held> held_;
};

}  // namespace sim
