#include "link/serial_line.h"

#include "link/capture.h"
#include "platform/sync.h"

namespace lnk {

void SerialLine::write_octet(std::uint8_t octet) {
  if (pending_count_ == pending_.size()) flush();
  pending_[pending_count_++] = octet;
}

void SerialLine::flush() {
  if (pending_count_ == 0) return;
  const long written = serial_.write(pending_.data(), pending_count_);
  if (written != static_cast<long>(pending_count_) || !serial_.drain()) {
    counters_.write_failures.fetch_add(1, std::memory_order_relaxed);
  }
  pending_count_ = 0;
  port_.station.SilenceTimer.store(0);
}

bool SerialLine::read_octet(std::uint8_t& octet) {
  const long r = serial_.read(&octet, 1);
  if (r == 1) {
    counters_.octets_received.fetch_add(1, std::memory_order_relaxed);
    capture_received(capture_source_, octet);
    return true;
  }
  if (r < 0) counters_.read_failures.fetch_add(1, std::memory_order_relaxed);
  return false;
}

long SerialLine::reader_read(std::uint8_t& octet) {
  if (!lock_.try_lock()) return kReaderLockHeld;
  const long r = serial_.read(&octet, 1);
  lock_.unlock();
  if (r == 1) {
    counters_.octets_received.fetch_add(1, std::memory_order_relaxed);
    capture_received(capture_source_, octet);
  } else if (r < 0) {
    counters_.read_failures.fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

void SerialLine::discard_input() { serial_.discard_input(); }

// Every frame has left the driver before the port lock is given back
// (flush), so nothing of ours waits to be sent. Flushing the driver's output
// anyway would cut off the tail of a frame that a pseudo-terminal's reader
// (the virtual line) has not taken yet, or that a USB adapter whose drain
// returns early is still sending.
void SerialLine::discard_output() {}

void SerialLine::sleep_ms(std::uint32_t ms) { plat::sleep_ms(ms); }

void SerialLine::unlock() {
  flush();  // octets written without a frame_written call
  lock_.unlock();
}

void SerialLine::frame_written(std::span<const std::uint8_t> octets) {
  // Stamped as it goes to the driver: the time of its first octet.
  capture_sent(capture_source_, octets);
  flush();
  counters_.frames_sent.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace lnk
