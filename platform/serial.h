// Serial line access for the link, the port probe, the port menu and the
// Modbus switch. The only serial code that touches the operating system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_mode.h"

namespace plat {

// Why an open failed, so the caller can tell the technician what to do next.
enum class SerialError : std::uint8_t {
  None = 0,
  NotFound,          // no such device
  Busy,              // another program (or another open here) holds it
  PermissionDenied,  // usually: the user is not in the dialout group
  NotASerialPort,    // the path exists but is not a terminal device
  BadSetting,        // the driver refused 8N1 raw or the baud rate
  Io,                // anything else
};

// The three read styles the link, the probe and the Modbus switch use.
//   Immediate:      a read returns at once with what is there (maybe nothing).
//   Total:          a read waits up to total_ms for the first octet, then
//                   returns what is there (probe: 200 ms).
//   IntervalTotal:  a read returns when `interval_ms` passes without a new
//                   octet after the first one, or when
//                   total_ms + per_octet_ms * requested octets have passed
//                   (Modbus: 50 ms / 1000 ms + 1 ms per octet); interval_ms 0
//                   means only the total limit applies.
// Every style also returns as soon as the requested count has arrived.
// Times are kept on the monotonic clock with millisecond resolution.
struct ReadTimeouts {
  enum class Style : std::uint8_t { Immediate, Total, IntervalTotal };
  Style style = Style::Immediate;
  std::uint32_t interval_ms = 0;
  std::uint32_t total_ms = 0;
  std::uint32_t per_octet_ms = 0;

  static ReadTimeouts immediate() { return {}; }
  static ReadTimeouts total(std::uint32_t ms) { return {Style::Total, 0, ms, 0}; }
  static ReadTimeouts interval_total(std::uint32_t interval, std::uint32_t constant,
                                     std::uint32_t per_octet) {
    return {Style::IntervalTotal, interval, constant, per_octet};
  }
};

// One open serial device, raw 8N1, opened exclusively: a second open of the
// same device (from this process or another) fails with Busy.
// Move-only; the destructor closes.
// One thread may read while another writes (the link's reader thread and a
// transmitter); open, close and the settings belong to one thread at a time.
class Serial {
 public:
  Serial() = default;
  ~Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;
  Serial(Serial&& other) noexcept;
  Serial& operator=(Serial&& other) noexcept;

  // `name` is a port name as the technician types it: a bare name such as
  // "ttyUSB0" means "/dev/ttyUSB0"; anything with a '/' is used as given.
  // baud must be one of 9600, 19200, 38400 (others: BadSetting).
  // The read style starts as Immediate.
  // The line options of the run (set_line_options) are applied: the
  // driver's low-latency mode always, RS-485 mode when asked for. Neither
  // fails the open; line_mode() says what the driver made of them.
  SerialError open(std::string_view name, std::uint32_t baud);
  SerialError open(std::string_view name, std::uint32_t baud, const LineOptions& line);
  const LineMode& line_mode() const { return line_mode_; }
  bool is_open() const { return fd_ >= 0; }
  // Returns false when closing reported an error (the device is closed anyway).
  bool close();

  // Any rate the driver offers (1200 to 921600); false leaves the old rate.
  bool set_baud(std::uint32_t baud);
  std::uint32_t baud() const { return baud_; }
  bool set_read_timeouts(const ReadTimeouts& t);

  // Reads up to n octets following the current read style. Returns the count
  // read (0: nothing arrived in time) or -1 on an error (device gone).
  long read(std::uint8_t* buf, std::size_t n);
  // Writes all n octets (blocking until the driver took them). Returns n or -1.
  long write(const std::uint8_t* buf, std::size_t n);
  // Waits until every octet written has left the driver (tcdrain).
  bool drain();
  // Throw away octets received but not yet read / written but not yet sent.
  bool discard_input();
  bool discard_output();

  // Waits, without reading, until an octet can be read, at most `ms`. The
  // link's reader thread waits here between frames instead of waking on a
  // fixed pace, so the first octet of a reply is taken as soon as it comes.
  //   Readable:     an octet (or a hang-up, which the next read reports) is there;
  //   TimedOut:     nothing came in time;
  //   Unsupported:  this device or platform cannot wait like this (nor when
  //                 the wait itself failed): the caller paces its reads itself.
  enum class Readiness : std::uint8_t { Readable, TimedOut, Unsupported };
  Readiness wait_readable(std::uint32_t ms);

  // True when the driver counted a line error (framing, parity, overrun,
  // break) since the last call. Devices that keep no such counts (a
  // pseudo-terminal) never report one.
  bool take_receive_error();

  const std::string& path() const { return path_; }
  // errno of the last failed operation, for messages.
  int last_errno() const { return errno_.load(std::memory_order_relaxed); }

 private:
  void fail(int e) { errno_.store(e, std::memory_order_relaxed); }

  int fd_ = -1;
  std::uint32_t baud_ = 0;
  std::string path_;
  std::atomic<int> errno_{0};
  ReadTimeouts timeouts_{};
  std::uint64_t error_count_ = 0;  // last sum of the driver's error counters
  bool counts_known_ = false;
  LineMode line_mode_{};
};

// "ttyUSB0" -> "/dev/ttyUSB0"; "/tmp/ktsim/ttyV0" unchanged.
// On Windows: "COM12" -> "\\.\COM12" (a name of 4 to 6 characters that
// begins with "com" in any case); anything else unchanged.
std::string serial_device_path(std::string_view name);

// The part of a port name the technician reads and the device records are
// keyed by: after the last directory separator ('/'; on Windows '\\' or
// '/'), or the whole name: "/dev/ttyUSB0" -> "ttyUSB0", "\\.\Com12" -> "Com12".
std::string_view serial_port_short_name(std::string_view name);

// A one-line explanation with what to do next, e.g.
// "permission denied on /dev/ttyUSB0: add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in again".
std::string serial_error_text(SerialError err, std::string_view path);

// Linux: the serial devices a technician would expect, in natural order
// (ttyUSB0, ttyUSB1, ..., ttyUSB10, then ttyACM*, real ttyS*, ttyAMA*),
// keeping only those that open now, followed by the extra device paths
// listed (separated by ':') in the environment variable KTFLASH_PORTS
// that open. Returned as full paths.
// Windows: the names "Com1" to "Com9" and "\\.\Com10" to "\\.\Com255" that
// open now, then the ';'-separated entries of KTFLASH_PORTS that open.
// When `refused` is given, it receives the paths of ports that exist but
// that this user may not open, and `busy` those that another program holds
// open (so the menu can say why they are missing).
std::vector<std::string> list_serial_ports(std::vector<std::string>* refused = nullptr,
                                           std::vector<std::string>* busy = nullptr);

// The environment variable that adds device paths to the port menu.
inline constexpr const char* kExtraPortsEnv = "KTFLASH_PORTS";

// Linux: the working parts of list_serial_ports(), open for the tests:
// the device names found in `dev_dir` (ttyUSB*, ttyACM*, real ttyS*,
// ttyAMA*, in that order and naturally sorted within each family) that open
// now, then the ':'-separated entries of `extra` that open and are not listed
// yet. Extra entries are used as given (a bare name means /dev/<name>).
std::vector<std::string> list_serial_ports_in(const std::string& dev_dir,
                                              std::string_view extra,
                                              std::vector<std::string>* refused = nullptr,
                                              std::vector<std::string>* busy = nullptr);
// Natural order of device names: runs of digits compare by value, so
// "ttyUSB2" comes before "ttyUSB10".
bool natural_less(std::string_view a, std::string_view b);
// True when the device opens now for reading and writing and no other
// program holds it (the test the port menu applies).
bool serial_port_opens(const std::string& path);

}  // namespace plat
