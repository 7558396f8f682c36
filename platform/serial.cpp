// Serial lines on Linux: termios for the line settings, poll() and the
// monotonic clock for the read time-outs, TIOCEXCL plus flock() so that a
// device has one user at a time, the serial driver's low-latency flag and
// the kernel's RS-485 mode (TIOCSSERIAL, TIOCSRS485).
#include "platform/serial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fd_util.h"

namespace plat {

namespace {

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

SerialError error_from_open_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return SerialError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return SerialError::PermissionDenied;
    case EBUSY:
    case EWOULDBLOCK:
      return SerialError::Busy;
    case EISDIR:
    case ENOTTY:
      return SerialError::NotASerialPort;
    default:
      return SerialError::Io;
  }
}

// Gives up a descriptor this module opened: lifts the exclusive-use mark
// first, because a pseudo-terminal whose other side stays open keeps the
// mark after our close and would refuse every later open by a normal user.
bool release_fd(int fd) {
  if (fd < 0) return true;
  ::ioctl(fd, TIOCNXCL);
  return detail::close_fd(fd);
}

bool apply_speed(int fd, speed_t code) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  if (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0) return false;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part of the request was taken: read back.
  termios check{};
  if (::tcgetattr(fd, &check) != 0) return false;
  return ::cfgetospeed(&check) == code;
}

bool sum_error_counts(int fd, std::uint64_t* sum) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return false;
  auto u = [](int v) { return static_cast<std::uint64_t>(static_cast<unsigned>(v)); };
  *sum = u(c.frame) + u(c.parity) + u(c.overrun) + u(c.brk) + u(c.buf_overrun);
  return true;
}

// Waits up to `ms` for the descriptor to become readable (or report a
// hang-up). 1: go and read; 0: time is up; -1: poll failed.
int wait_fd_readable(int fd, std::uint64_t ms) {
  const std::uint64_t deadline = now_ms() + ms;
  for (;;) {
    const std::uint64_t now = now_ms();
    const std::uint64_t left = deadline > now ? deadline - now : 0;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(left, 1u << 30)));
    if (r > 0) return 1;
    if (r == 0) {
      // poll rounds its time-out up to the clock tick; a return a hair
      // early still counts as the end of the wait.
      if (now_ms() >= deadline || left == 0) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// Asks the driver to hand received octets up at once rather than on its
// own schedule (a USB adapter's latency timer: the FTDI driver sets it to
// 1 ms in this mode). Only the low-latency flag is changed, which the
// driver lets any user do; everything else goes back as it was read.
LineMode::LowLatency request_low_latency(int fd) {
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return LineMode::LowLatency::NotAvailable;
  if ((static_cast<unsigned>(ss.flags) & ASYNC_LOW_LATENCY) != 0) return LineMode::LowLatency::On;
  ss.flags = static_cast<int>(static_cast<unsigned>(ss.flags) | ASYNC_LOW_LATENCY);
  if (::ioctl(fd, TIOCSSERIAL, &ss) != 0) return LineMode::LowLatency::Refused;
  serial_struct check{};
  if (::ioctl(fd, TIOCGSERIAL, &check) != 0 ||
      (static_cast<unsigned>(check.flags) & ASYNC_LOW_LATENCY) == 0) {
    return LineMode::LowLatency::Refused;
  }
  return LineMode::LowLatency::On;
}

Rs485Config config_of(const serial_rs485& k) {
  return Rs485Config{k.flags, k.delay_rts_before_send, k.delay_rts_after_send};
}

// Reads the port's RS-485 mode and, when asked for, turns it on with the
// delays asked for, then reads back what the driver took. Without the
// option nothing is changed: a board whose system turns RS-485 mode on
// keeps it.
void apply_rs485(int fd, const Rs485Request& asked, LineMode& mode) {
  mode.rs485_asked = asked.enable;
  mode.rs485_request = asked;
  mode.rs485_error = 0;
  serial_rs485 current{};
  const bool has_mode = ::ioctl(fd, TIOCGRS485, &current) == 0;
  if (has_mode) mode.rs485_config = config_of(current);
  if (!asked.enable) {
    if (!has_mode) {
      mode.rs485 = Rs485Status::NotAvailable;
    } else {
      mode.rs485 = (current.flags & kRs485Enabled) != 0 ? Rs485Status::On : Rs485Status::Off;
    }
    return;
  }
  const Rs485Config want = rs485_config_for(asked, has_mode ? config_of(current) : Rs485Config{});
  serial_rs485 set = current;  // fields we do not know about stay as read
  set.flags = want.flags;
  set.delay_rts_before_send = want.before_ms;
  set.delay_rts_after_send = want.after_ms;
  if (::ioctl(fd, TIOCSRS485, &set) != 0) {
    mode.rs485_error = errno;
    // A port without the read has no RS-485 mode at all (a USB adapter, a
    // pseudo-terminal); one with it refused what was asked.
    mode.rs485 = has_mode ? Rs485Status::Refused : Rs485Status::NotAvailable;
    return;
  }
  // The driver may drop bits it cannot do and cut delays it cannot time:
  // what counts is what it reports now. The set call hands back the new
  // state too, for a driver that cannot be read.
  serial_rs485 back{};
  mode.rs485_config = config_of(::ioctl(fd, TIOCGRS485, &back) == 0 ? back : set);
  mode.rs485 = judge_rs485_readback(mode.rs485_config);
}

}  // namespace

SerialError Serial::open(std::string_view name, std::uint32_t baud, const LineOptions& line) {
  if (is_open()) close();
  path_ = serial_device_path(name);
  timeouts_ = ReadTimeouts::immediate();
  counts_known_ = false;
  error_count_ = 0;
  line_mode_ = LineMode{};

  speed_t code{};
  if ((baud != 9600 && baud != 19200 && baud != 38400) || !detail::baud_to_code(baud, &code)) {
    fail(EINVAL);
    return SerialError::BadSetting;
  }
  if (path_.empty()) {
    fail(ENOENT);
    return SerialError::NotFound;
  }

  // Non-blocking from the start: the open must not wait for a carrier, and
  // every read and write below waits through poll() under our own clock.
  const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    fail(e);
    return error_from_open_errno(e);
  }
  if (!::isatty(fd)) {
    detail::close_fd(fd);
    fail(ENOTTY);
    return SerialError::NotASerialPort;
  }
  // TIOCEXCL keeps out other opens of the device, but not those of root;
  // the lock keeps out everyone who asks for it, this program included.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    detail::close_fd(fd);
    fail(e == EWOULDBLOCK ? EBUSY : e);
    return e == EWOULDBLOCK ? SerialError::Busy : SerialError::Io;
  }
  ::ioctl(fd, TIOCEXCL);
  // RS-485 mode first: until it is on, RTS is a modem line, which the open
  // has just raised, and an RTS-driven transmitter would hold the bus.
  LineMode mode;
  apply_rs485(fd, line.rs485, mode);

  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    const int e = errno;
    release_fd(fd);
    fail(e);
    return e == ENOTTY ? SerialError::NotASerialPort : SerialError::Io;
  }
  detail::make_raw_8n1(t);
  // VMIN 1 with O_NONBLOCK: "nothing yet" reads as EAGAIN, so a read of 0
  // can only mean the device hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0 ||
      ::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int e = errno;
    release_fd(fd);
    fail(e);
    return SerialError::BadSetting;
  }
  termios check{};
  if (::tcgetattr(fd, &check) != 0 || ::cfgetospeed(&check) != code ||
      (check.c_cflag & CSIZE) != CS8 || (check.c_cflag & PARENB) != 0) {
    release_fd(fd);
    fail(EINVAL);
    return SerialError::BadSetting;
  }

  mode.low_latency = request_low_latency(fd);

  fd_ = fd;
  baud_ = baud;
  line_mode_ = mode;
  fail(0);
  // Start the error count from what the driver has counted so far.
  counts_known_ = sum_error_counts(fd_, &error_count_);
  return SerialError::None;
}

bool Serial::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  baud_ = 0;
  counts_known_ = false;
  if (!release_fd(fd)) {
    fail(errno);
    return false;
  }
  return true;
}

bool Serial::set_baud(std::uint32_t baud) {
  if (fd_ < 0) {
    fail(EBADF);
    return false;
  }
  speed_t code{};
  if (!detail::baud_to_code(baud, &code)) {
    fail(EINVAL);
    return false;
  }
  if (!apply_speed(fd_, code)) {
    fail(errno != 0 ? errno : EINVAL);
    // Leave the old rate in force if the driver took only part of it.
    speed_t old{};
    if (detail::baud_to_code(baud_, &old)) apply_speed(fd_, old);
    return false;
  }
  baud_ = baud;
  return true;
}

bool Serial::set_read_timeouts(const ReadTimeouts& t) {
  if (fd_ < 0) {
    fail(EBADF);
    return false;
  }
  timeouts_ = t;
  return true;
}

long Serial::read(std::uint8_t* buf, std::size_t n) {
  if (fd_ < 0) {
    fail(EBADF);
    return -1;
  }
  if (n == 0) return 0;
  const std::uint64_t start = now_ms();

  // One non-blocking read: >0 octets, 0 nothing yet, -1 error or hang-up.
  auto read_some = [this](std::uint8_t* p, std::size_t len) -> long {
    for (;;) {
      const ssize_t r = ::read(fd_, p, len);
      if (r > 0) return static_cast<long>(r);
      if (r == 0) {  // hung up (with VMIN 1 "no data" is EAGAIN)
        fail(EIO);
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      fail(errno);
      return -1;
    }
  };

  switch (timeouts_.style) {
    case ReadTimeouts::Style::Immediate:
      return read_some(buf, n);

    case ReadTimeouts::Style::Total: {
      const std::uint64_t deadline = start + timeouts_.total_ms;
      for (;;) {
        const long r = read_some(buf, n);
        if (r != 0) return r;
        const std::uint64_t now = now_ms();
        if (now >= deadline) return 0;
        const int w = wait_fd_readable(fd_, deadline - now);
        if (w == 0) return read_some(buf, n);  // a last look: octets at the bell
        if (w < 0) {
          fail(errno);
          return -1;
        }
      }
    }

    case ReadTimeouts::Style::IntervalTotal: {
      const std::uint64_t deadline =
          start + timeouts_.total_ms + static_cast<std::uint64_t>(timeouts_.per_octet_ms) * n;
      std::size_t got = 0;
      for (;;) {
        const long r = read_some(buf + got, n - got);
        if (r < 0) return got > 0 ? static_cast<long>(got) : -1;
        got += static_cast<std::size_t>(r);
        if (got == n) return static_cast<long>(got);
        const std::uint64_t now = now_ms();
        if (now >= deadline) return static_cast<long>(got);
        std::uint64_t wait = deadline - now;
        if (got > 0 && timeouts_.interval_ms > 0) {
          wait = std::min<std::uint64_t>(wait, timeouts_.interval_ms);
        }
        const int w = wait_fd_readable(fd_, wait);
        if (w == 0) {
          const long last = read_some(buf + got, n - got);
          if (last > 0) {
            got += static_cast<std::size_t>(last);
            // Octets arrived right at the end of the gap: keep listening.
            if (got < n && now_ms() < deadline) continue;
          }
          return got > 0 ? static_cast<long>(got) : (last < 0 ? -1 : 0);
        }
        if (w < 0) {
          fail(errno);
          return got > 0 ? static_cast<long>(got) : -1;
        }
      }
    }
  }
  return 0;
}

long Serial::write(const std::uint8_t* buf, std::size_t n) {
  if (fd_ < 0) {
    fail(EBADF);
    return -1;
  }
  const long r = detail::write_all(fd_, buf, n);
  if (r < 0) fail(errno);
  return r;
}

bool Serial::drain() {
  if (fd_ < 0) {
    fail(EBADF);
    return false;
  }
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) {
      fail(errno);
      return false;
    }
  }
  return true;
}

bool Serial::discard_input() {
  if (fd_ < 0 || ::tcflush(fd_, TCIFLUSH) != 0) {
    fail(fd_ < 0 ? EBADF : errno);
    return false;
  }
  return true;
}

bool Serial::discard_output() {
  if (fd_ < 0 || ::tcflush(fd_, TCOFLUSH) != 0) {
    fail(fd_ < 0 ? EBADF : errno);
    return false;
  }
  return true;
}

Serial::Readiness Serial::wait_readable(std::uint32_t ms) {
  if (fd_ < 0) return Readiness::Unsupported;
  const int w = wait_fd_readable(fd_, ms);
  if (w > 0) return Readiness::Readable;
  if (w == 0) return Readiness::TimedOut;
  fail(errno);
  return Readiness::Unsupported;
}

bool Serial::take_receive_error() {
  if (fd_ < 0) return false;
  std::uint64_t sum = 0;
  if (!sum_error_counts(fd_, &sum)) return false;  // no counts kept (a pty)
  if (!counts_known_) {
    counts_known_ = true;
    error_count_ = sum;
    return false;
  }
  if (sum == error_count_) return false;
  error_count_ = sum;
  return true;
}

std::string serial_device_path(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return "/dev/" + std::string(name);
}

std::string_view serial_port_short_name(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string serial_error_text(SerialError err, std::string_view path) {
  const std::string p(path.empty() ? std::string_view("the serial port") : path);
  switch (err) {
    case SerialError::None:
      return p + ": no error";
    case SerialError::NotFound:
      return "cannot find " + p +
             ": check the cable and the USB adapter, and list the adapters with ls /dev/ttyUSB*";
    case SerialError::Busy:
      return p + " is in use by another program: close that program (or the other ktflash) "
                 "and try again";
    case SerialError::PermissionDenied:
      return "permission denied on " + p +
             ": add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in "
             "again";
    case SerialError::NotASerialPort:
      return p + " is not a serial port: choose the adapter's device, such as /dev/ttyUSB0";
    case SerialError::BadSetting:
      return p + " refused the line settings (8 data bits, no parity, 1 stop bit at 9600, "
                 "19200 or 38400 baud): check that it is an RS-485 serial adapter";
    case SerialError::Io:
      return "cannot use " + p + ": unplug the adapter, plug it in again and retry";
  }
  return "cannot use " + p;
}

bool natural_less(std::string_view a, std::string_view b) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && a[is] == '0') ++is;  // leading zeros do not count
      while (js + 1 < je && b[js] == '0') ++js;
      const std::string_view da = a.substr(is, ie - is);
      const std::string_view db = b.substr(js, je - js);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      if (ie - i != je - j) return ie - i < je - j;  // "1" before "01"
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

namespace {

// Opens, checks and closes a candidate device. With `need_uart` the driver
// must also report a real UART behind it (most ttyS names are placeholders).
bool probe_port(const std::string& path, bool need_uart,
                std::vector<std::string>* refused = nullptr,
                std::vector<std::string>* busy = nullptr) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (refused != nullptr && (errno == EACCES || errno == EPERM)) refused->push_back(path);
    // A port opened exclusively by another program (TIOCEXCL) refuses us.
    if (busy != nullptr && errno == EBUSY) busy->push_back(path);
    return false;
  }
  bool ok = ::isatty(fd) != 0;
  if (ok && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another program (another ktflash, a terminal program) holds its lock.
    // Placeholders that need a UART are not named: they are no port at all.
    ok = false;
    if (busy != nullptr && !need_uart) busy->push_back(path);
  }
  if (ok && need_uart) {
    serial_struct ss{};
    ok = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
  }
  detail::close_fd(fd);
  return ok;
}

struct Family {
  const char* prefix;
  bool need_uart;
};
constexpr Family kFamilies[] = {
    {"ttyUSB", false},
    {"ttyACM", false},
    {"ttyS", true},
    {"ttyAMA", false},
};

}  // namespace

bool serial_port_opens(const std::string& path) { return probe_port(path, false); }

std::vector<std::string> list_serial_ports_in(const std::string& dev_dir,
                                              std::string_view extra,
                                              std::vector<std::string>* refused,
                                              std::vector<std::string>* busy) {
  std::vector<std::string> families[std::size(kFamilies)];
  if (DIR* d = ::opendir(dev_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      for (std::size_t f = 0; f < std::size(kFamilies); ++f) {
        const std::string_view prefix(kFamilies[f].prefix);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view num = name.substr(prefix.size());
        if (std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          families[f].emplace_back(name);
        }
        break;
      }
    }
    ::closedir(d);
  }

  std::vector<std::string> out;
  std::string dir = dev_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  for (std::size_t f = 0; f < std::size(kFamilies); ++f) {
    std::sort(families[f].begin(), families[f].end(),
              [](const std::string& x, const std::string& y) { return natural_less(x, y); });
    for (const std::string& name : families[f]) {
      std::string path = dir + name;
      if (probe_port(path, kFamilies[f].need_uart, refused, busy)) out.push_back(std::move(path));
    }
  }

  while (!extra.empty()) {
    const std::size_t colon = extra.find(':');
    const std::string_view entry = extra.substr(0, colon);
    extra = colon == std::string_view::npos ? std::string_view{} : extra.substr(colon + 1);
    if (entry.empty()) continue;
    std::string path = serial_device_path(entry);
    if (std::find(out.begin(), out.end(), path) != out.end()) continue;
    if (probe_port(path, false, refused, busy)) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> list_serial_ports(std::vector<std::string>* refused,
                                           std::vector<std::string>* busy) {
  const char* extra = ::getenv(kExtraPortsEnv);
  return list_serial_ports_in(
      "/dev", extra != nullptr ? std::string_view(extra) : std::string_view{}, refused, busy);
}

}  // namespace plat
