// The latency timer of a USB serial adapter on Linux, through sysfs:
// <root>/bus/usb-serial/devices/<tty> is a link to the usb-serial port's
// directory, which holds latency_timer (FTDI) and a link to its driver;
// two levels up is the USB device, whose "product" names the adapter.
#include "platform/adapter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_util.h"

namespace plat {

namespace {

// A sysfs attribute is a small regular file. Anything else (a pipe that
// would never end, a device) is not read.
std::optional<std::string> read_attribute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) out = std::string(buf, static_cast<std::size_t>(n));
  }
  detail::close_fd(fd);
  return out;
}

// The timer in ms: decimal digits with white space around them.
std::optional<std::uint32_t> parse_ms(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// A name from sysfs goes on the technician's terminal: printable ASCII
// only, and not too long.
std::string shown(std::string_view raw) {
  std::string s;
  for (const char c : raw) {
    if (c == '\n') break;
    if (c >= 0x20 && c < 0x7F) s += c;
    if (s.size() >= 64) break;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Writes the low value into the timer's file. Only a plain file is
// written, never through a link: that is what the attribute is.
bool write_low_value(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const std::string text = std::to_string(kAdapterLatencyLowMs) + "\n";
    ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  return detail::close_fd(fd) && ok;
}

}  // namespace

std::string tty_name_of(std::string_view device_path) {
  const std::string path(device_path);
  const std::string real = real_path(path);
  return last_component(real.empty() ? path : real);
}

AdapterLatency read_adapter_latency_in(std::string_view device_path,
                                       const std::string& sysfs_root) {
  AdapterLatency a;
  a.port = tty_name_of(device_path);
  if (a.port.empty() || a.port == "." || a.port == ".." || a.port == "/") return a;
  const std::string dir = sysfs_root + "/bus/usb-serial/devices/" + a.port;
  const std::optional<std::string> value = read_attribute(dir + "/latency_timer");
  const std::optional<std::uint32_t> ms = value ? parse_ms(*value) : std::nullopt;
  if (!ms) return a;  // no timer here: not a fault

  a.setting = dir + "/latency_timer";
  a.found_ms = *ms;
  a.ms = *ms;
  a.verdict = *ms <= kAdapterLatencyMaxMs ? AdapterLatency::Verdict::Fast
                                          : AdapterLatency::Verdict::Slow;
  char link[PATH_MAX];
  const ssize_t n = ::readlink((dir + "/driver").c_str(), link, sizeof link - 1);
  if (n > 0) a.driver = shown(last_component(std::string_view(link, static_cast<std::size_t>(n))));
  const std::string device = parent_of(parent_of(real_path(dir)));
  if (!device.empty()) {
    if (const auto product = read_attribute(device + "/product")) a.product = shown(*product);
  }
  return a;
}

AdapterLatency check_adapter_latency_in(std::string_view device_path,
                                        const std::string& sysfs_root) {
  AdapterLatency a = read_adapter_latency_in(device_path, sysfs_root);
  if (a.verdict == AdapterLatency::Verdict::NoTimer || a.ms <= kAdapterLatencyLowMs) return a;
  // Writing it needs root, or a udev rule that hands the file to the user;
  // the value read back afterwards is what counts.
  if (write_low_value(a.setting)) {
    if (const auto value = read_attribute(a.setting)) {
      if (const auto ms = parse_ms(*value)) a.ms = *ms;
    }
  }
  if (a.ms > kAdapterLatencyMaxMs) {
    a.verdict = AdapterLatency::Verdict::Slow;
  } else {
    a.verdict = a.found_ms > kAdapterLatencyMaxMs ? AdapterLatency::Verdict::Lowered
                                                  : AdapterLatency::Verdict::Fast;
  }
  return a;
}

AdapterLatency check_adapter_latency(std::string_view device_path) {
  return check_adapter_latency_in(device_path, "/sys");
}

std::string adapter_latency_advice(const AdapterLatency& a) {
  if (a.verdict != AdapterLatency::Verdict::Slow) return {};
  std::string adapter = "the USB adapter";
  if (!a.product.empty()) adapter += " " + a.product;
  if (!a.driver.empty()) adapter += " (driver " + a.driver + ")";
  std::string rule = "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", ";
  if (!a.driver.empty()) rule += "DRIVER==\"" + a.driver + "\", ";
  rule += "ATTR{latency_timer}=\"" + std::to_string(kAdapterLatencyLowMs) + "\"";
  return a.port + ": " + adapter + " passes on what it receives up to " +
         std::to_string(a.ms) +
         " ms late (its latency timer), so replies and the token come late and the upgrade "
         "is slower; ktflash could not lower it. Fix: echo " +
         std::to_string(kAdapterLatencyLowMs) + " | sudo tee " + a.setting +
         " ; for good: echo '" + rule +
         "' | sudo tee /etc/udev/rules.d/99-ktflash-latency.rules";
}

}  // namespace plat
