// The link core's LineIo over a platform serial port: the port lock, the
// line's reads and writes, and the capture hooks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/frame.h"
#include "link/line_io.h"
#include "link/port.h"
#include "link/port_lock.h"
#include "platform/serial.h"

namespace lnk {

// What went wrong on a port's line without stopping it: a broken port shows
// to the master machine only as missing replies.
struct LineCounters {
  std::atomic<std::uint64_t> octets_received{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> read_failures{0};
  std::atomic<std::uint64_t> write_failures{0};

  void clear() {
    octets_received.store(0);
    frames_sent.store(0);
    read_failures.store(0);
    write_failures.store(0);
  }
};

class SerialLine final : public LineIo {
 public:
  SerialLine(LinkPort& port, plat::Serial& serial, PortLock& lock, LineCounters& counters,
             std::size_t capture_source)
      : port_(port),
        serial_(serial),
        lock_(lock),
        counters_(counters),
        capture_source_(capture_source) {}

  // The transmitter's octets are gathered while it holds the lock and go to
  // the driver as one write when the frame is complete: no gap between the
  // octets of a frame, however busy the machine.
  void write_octet(std::uint8_t octet) override;
  // One octet read at once, or none; read octets also go to the capture.
  bool read_octet(std::uint8_t& octet) override;
  void discard_input() override;
  void discard_output() override;
  void sleep_ms(std::uint32_t ms) override;
  void lock() override { lock_.lock(); }
  void unlock() override;
  void frame_written(std::span<const std::uint8_t> octets) override;

  // The reader thread's read: one octet, under the port lock. Returns 1 with
  // an octet, 0 without, -1 when the port failed, kReaderLockHeld when the
  // port lock is held elsewhere (a packet jam): the reader calls this between
  // the master's cycles, holding them off, and so must not wait for the lock.
  static constexpr long kReaderLockHeld = 2;
  long reader_read(std::uint8_t& octet);
  // Waits without the lock until an octet can be read (see plat::Serial).
  plat::Serial::Readiness reader_wait(std::uint32_t ms) { return serial_.wait_readable(ms); }

 private:
  // Writes the gathered octets and waits until they have left the driver:
  // the next frame begins by discarding unsent output, and the silence on
  // the line starts after our last octet.
  void flush();

  LinkPort& port_;
  plat::Serial& serial_;
  PortLock& lock_;
  LineCounters& counters_;
  std::size_t capture_source_;
  std::array<std::uint8_t, kMaxFrameOctets> pending_{};
  std::size_t pending_count_ = 0;
};

}  // namespace lnk
