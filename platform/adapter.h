// The latency timer of a USB serial adapter. An FTDI chip holds the octets
// it receives until its buffer fills or its latency timer runs out (16 ms
// as delivered), so every reply and every token reaches the program that
// much later: enough to lose the token to a master that waits 20 ms.
//
// Linux: the usb-serial driver shows the timer as
// <sysfs>/bus/usb-serial/devices/<tty>/latency_timer; the check reads it,
// lowers it to 1 ms when the file may be written, and reads it back.
// Windows: the FTDI driver keeps it as the value "LatencyTimer" of the
// port's "Device Parameters" key under the FTDIBUS enumeration key; the
// check reads it (changing it is the Device Manager's business).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include "platform/registry.h"
#endif

namespace plat {

// The most latency the link can live with: a token answered within a few
// milliseconds keeps the other masters from passing it on again.
inline constexpr std::uint32_t kAdapterLatencyMaxMs = 2;
// What the check lowers a timer to.
inline constexpr std::uint32_t kAdapterLatencyLowMs = 1;

struct AdapterLatency {
  enum class Verdict : std::uint8_t {
    NoTimer,  // not an adapter with a latency timer we can see (a pty, a CDC port, a UART)
    Fast,     // at most kAdapterLatencyMaxMs as found (lowered further when possible)
    Lowered,  // it was slower; the check lowered it
    Slow,     // above kAdapterLatencyMaxMs, and it stays so
  };
  Verdict verdict = Verdict::NoTimer;
  std::string port;      // the system's name of the port: "ttyUSB0", "COM7"
  std::string product;   // the adapter as the system names it, when it does
  std::string driver;    // Linux: the usb-serial driver ("ftdi_sio"), when known
  std::uint32_t found_ms = 0;  // as found
  std::uint32_t ms = 0;        // in force now
  std::string setting;   // where the timer is kept: the sysfs file, the registry key
};

// Checks the adapter behind the serial device `device_path` (as opened:
// "/dev/ttyUSB0", a link to it such as /dev/serial/by-id/..., "\\.\COM7")
// on this system.
AdapterLatency check_adapter_latency(std::string_view device_path);

#ifdef _WIN32
// The same under another enumeration key than the system's FTDIBUS key
// (tests keep theirs under HKEY_CURRENT_USER).
AdapterLatency check_adapter_latency_in(std::string_view device_path, RegistryRoot root,
                                        std::string_view ftdibus_key);
// Where the FTDI driver keeps its ports, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kFtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
#else
// The same under another sysfs tree than /sys (tests build one of their
// own). Lowers the timer when it is above kAdapterLatencyLowMs and the file
// may be written.
AdapterLatency check_adapter_latency_in(std::string_view device_path,
                                        const std::string& sysfs_root);
// Reads only: Fast or Slow as found, never Lowered.
AdapterLatency read_adapter_latency_in(std::string_view device_path,
                                       const std::string& sysfs_root);
// The kernel's name of the tty a device path stands for, following links:
// "/dev/serial/by-id/usb-FTDI_...-port0" -> "ttyUSB0", "/dev/pts/3" -> "3".
std::string tty_name_of(std::string_view device_path);
#endif

// The one line for the technician when the adapter stays slow (verdict
// Slow): the port, the adapter, its latency and how to fix it on this
// system. Empty for any other verdict.
std::string adapter_latency_advice(const AdapterLatency& a);

// A few words for the trace, e.g. "latency timer 1 ms (lowered from 16 ms)";
// empty when there is no timer.
std::string adapter_latency_text(const AdapterLatency& a);

}  // namespace plat
