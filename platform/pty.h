// Pseudo-terminals for the simulated line and the tests: each endpoint is a
// pty whose slave side a program opens like a serial device, while the line
// reads and writes the master side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

class PtyEndpoint {
 public:
  PtyEndpoint() = default;
  ~PtyEndpoint();
  PtyEndpoint(const PtyEndpoint&) = delete;
  PtyEndpoint& operator=(const PtyEndpoint&) = delete;
  PtyEndpoint(PtyEndpoint&& other) noexcept;
  PtyEndpoint& operator=(PtyEndpoint&& other) noexcept;

  // Creates the pty in raw 8N1 at 38400 baud. When `link_path` is not empty a
  // symbolic link to the slave device is made there (an old link is
  // replaced). The endpoint keeps one slave handle of its own open so that a
  // program closing and reopening its side never hangs the line up.
  bool create(const std::string& link_path = {});
  void close();
  bool is_open() const { return master_fd_ >= 0; }

  // Slave device path (/dev/pts/N) and the published link (may be empty).
  const std::string& slave_path() const { return slave_path_; }
  const std::string& link_path() const { return link_path_; }
  // Path a program should open: the link when there is one.
  const std::string& path() const { return link_path_.empty() ? slave_path_ : link_path_; }

  // Non-blocking master-side I/O: what the program on the slave wrote, and
  // octets for it to read. Return the count (0 when nothing / would block)
  // or -1 on error.
  long read(std::uint8_t* buf, std::size_t n);
  long write(const std::uint8_t* buf, std::size_t n);
  // The baud rate the program on the slave side has set (0 when unknown).
  std::uint32_t slave_baud() const;
  int master_fd() const { return master_fd_; }

 private:
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string slave_path_;
  std::string link_path_;
};

// Waits until one of the fds is readable or timeout_ms passes (-1: forever).
// Fills `ready` with a flag per fd. Returns the number ready, 0 on timeout,
// -1 on error (EINTR counts as 0).
int poll_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>& ready);

}  // namespace plat
