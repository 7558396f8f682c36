// Small helpers shared by the platform sources (not part of the interface).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <csignal>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace plat::detail {

// The signals that end the program as an interruption: they are blocked in
// every thread and taken by the control handler's own thread.
inline sigset_t control_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// close() that is not retried on EINTR (on Linux the descriptor is gone
// either way); true when the kernel reported no error.
inline bool close_fd(int fd) {
  if (fd < 0) return true;
  return ::close(fd) == 0 || errno == EINTR;
}

// Writes all n octets to a descriptor that may be non-blocking: waits for
// room with poll() and carries on after signals and partial writes.
// Returns n, or -1 with errno set.
inline long write_all(int fd, const std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno != EINTR) return -1;
      if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
        errno = EIO;
        return -1;
      }
      continue;
    }
    if (w == 0) errno = EIO;
    return -1;
  }
  return static_cast<long>(n);
}

// Baud rate <-> termios speed code for the rates a serial driver offers.
struct BaudCode {
  std::uint32_t baud;
  speed_t code;
};
inline constexpr BaudCode kBaudCodes[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

inline bool baud_to_code(std::uint32_t baud, speed_t* code) {
  for (const BaudCode& b : kBaudCodes) {
    if (b.baud == baud) {
      *code = b.code;
      return true;
    }
  }
  return false;
}

inline std::uint32_t code_to_baud(speed_t code) {
  for (const BaudCode& b : kBaudCodes) {
    if (b.code == code) return b.baud;
  }
  return 0;
}

// Raw 8N1, receiver on, modem lines ignored, no flow control of any kind.
inline void make_raw_8n1(termios& t) {
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

}  // namespace plat::detail
