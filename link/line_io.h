// The serial line as the link core sees it. The threaded side of the link
// implements it over a platform serial port; tests implement it over a fake
// line whose time moves only when they say so. The core makes no other
// system call.
#pragma once

#include <cstdint>
#include <span>

namespace lnk {

class LineIo {
 public:
  virtual ~LineIo() = default;

  // Writes one octet on the line.
  virtual void write_octet(std::uint8_t octet) = 0;
  // Reads one octet directly from the line without waiting; false when none
  // is there.
  virtual bool read_octet(std::uint8_t& octet) = 0;
  // Throws away what was received and not yet read / written and not sent.
  virtual void discard_input() = 0;
  virtual void discard_output() = 0;
  // The transmitter's turnaround pause before its first octet.
  virtual void sleep_ms(std::uint32_t ms) = 0;
  // The port lock, held from the first to the last octet of a frame.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Called once per frame, while the lock is still held, with the octets
  // that went on the line (not called when nothing was written).
  virtual void frame_written(std::span<const std::uint8_t> /*octets*/) {}
};

// Holds the port lock for one scope.
class LineLock {
 public:
  explicit LineLock(LineIo& io) : io_(io) { io_.lock(); }
  ~LineLock() { io_.unlock(); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

 private:
  LineIo& io_;
};

}  // namespace lnk
