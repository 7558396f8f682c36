// Pseudo-terminal endpoints for the simulated line.
#include "platform/pty.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fd_util.h"

namespace plat {

namespace {

// A temporary name next to the link, unique within this process and host.
std::string temp_link_name(const std::string& link) {
  static std::atomic<unsigned> counter{0};
  return link + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// Publishes `link` -> `target`, replacing an old symbolic link in one step
// (rename), so that a program opening the link never finds it missing.
// Anything at `link` that is not a symbolic link is left alone.
bool publish_link(const std::string& target, const std::string& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    errno = EEXIST;
    return false;
  }
  const std::string tmp = temp_link_name(link);
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

PtyEndpoint::~PtyEndpoint() { close(); }

PtyEndpoint::PtyEndpoint(PtyEndpoint&& other) noexcept
    : master_fd_(other.master_fd_),
      slave_fd_(other.slave_fd_),
      slave_path_(std::move(other.slave_path_)),
      link_path_(std::move(other.link_path_)) {
  other.master_fd_ = -1;
  other.slave_fd_ = -1;
  other.slave_path_.clear();
  other.link_path_.clear();
}

PtyEndpoint& PtyEndpoint::operator=(PtyEndpoint&& other) noexcept {
  if (this != &other) {
    close();
    master_fd_ = other.master_fd_;
    slave_fd_ = other.slave_fd_;
    slave_path_ = std::move(other.slave_path_);
    link_path_ = std::move(other.link_path_);
    other.master_fd_ = -1;
    other.slave_fd_ = -1;
    other.slave_path_.clear();
    other.link_path_.clear();
  }
  return *this;
}

bool PtyEndpoint::create(const std::string& link_path) {
  close();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    detail::close_fd(master);
    return false;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    detail::close_fd(master);
    return false;
  }
  // A fresh pty echoes and edits lines like a terminal; a serial line does
  // neither. The settings live with the slave side.
  termios t{};
  bool ok = ::tcgetattr(slave, &t) == 0;
  if (ok) {
    detail::make_raw_8n1(t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ok = ::cfsetispeed(&t, B38400) == 0 && ::cfsetospeed(&t, B38400) == 0 &&
         ::tcsetattr(slave, TCSANOW, &t) == 0;
  }
  const int fl = ::fcntl(master, F_GETFL);
  ok = ok && fl >= 0 && ::fcntl(master, F_SETFL, fl | O_NONBLOCK) == 0;
  if (ok && !link_path.empty()) ok = publish_link(name, link_path);
  if (!ok) {
    detail::close_fd(slave);
    detail::close_fd(master);
    return false;
  }
  master_fd_ = master;
  slave_fd_ = slave;
  slave_path_ = name;
  link_path_ = link_path;
  return true;
}

void PtyEndpoint::close() {
  if (!link_path_.empty()) {
    // Take the link away only while it still names our device; another
    // endpoint may have published a new one at the same place meanwhile.
    char target[256];
    const ssize_t n = ::readlink(link_path_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slave_path_) {
      ::unlink(link_path_.c_str());
    }
  }
  detail::close_fd(slave_fd_);
  detail::close_fd(master_fd_);
  slave_fd_ = -1;
  master_fd_ = -1;
  slave_path_.clear();
  link_path_.clear();
}

long PtyEndpoint::read(std::uint8_t* buf, std::size_t n) {
  if (master_fd_ < 0) return -1;
  for (;;) {
    const ssize_t r = ::read(master_fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long PtyEndpoint::write(const std::uint8_t* buf, std::size_t n) {
  if (master_fd_ < 0) return -1;
  for (;;) {
    const ssize_t r = ::write(master_fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

std::uint32_t PtyEndpoint::slave_baud() const {
  if (master_fd_ < 0) return 0;
  // On Linux the master reports the settings of its slave side.
  termios t{};
  if (::tcgetattr(master_fd_, &t) != 0) return 0;
  return detail::code_to_baud(::cfgetospeed(&t));
}

int poll_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>& ready) {
  ready.assign(fds.size(), false);
  std::vector<pollfd> p(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  const int r = ::poll(p.data(), static_cast<nfds_t>(p.size()), timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  int count = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A hang-up or error also wakes the caller, whose read then reports it.
    if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ready[i] = true;
      ++count;
    }
  }
  return count;
}

}  // namespace plat
