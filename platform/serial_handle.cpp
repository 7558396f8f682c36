// What the two backends' Serial share: its lifetime and moves, and the
// open with the run's line options. They touch
// only the members both keep (a file descriptor in both; on Windows the C
// runtime's over the port's HANDLE) and leave the OS to close().
#include <utility>

#include "platform/serial.h"

namespace plat {

SerialError Serial::open(std::string_view name, std::uint32_t baud) {
  return open(name, baud, line_options());
}

Serial::~Serial() { close(); }

Serial::Serial(Serial&& other) noexcept
    : fd_(other.fd_),
      baud_(other.baud_),
      path_(std::move(other.path_)),
      errno_(other.errno_.load(std::memory_order_relaxed)),
      timeouts_(other.timeouts_),
      error_count_(other.error_count_),
      counts_known_(other.counts_known_),
      line_mode_(other.line_mode_) {
  other.fd_ = -1;
  other.baud_ = 0;
}

Serial& Serial::operator=(Serial&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    baud_ = other.baud_;
    path_ = std::move(other.path_);
    errno_.store(other.errno_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    timeouts_ = other.timeouts_;
    error_count_ = other.error_count_;
    counts_known_ = other.counts_known_;
    line_mode_ = other.line_mode_;
    other.fd_ = -1;
    other.baud_ = 0;
  }
  return *this;
}

}  // namespace plat
