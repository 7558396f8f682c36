// The line options of the run and the reading of what a driver made of
// them: the parts of the line mode that need no port.
#include "platform/line_mode.h"

#include <mutex>

#include "platform/files.h"

namespace plat {

namespace {

// Written once at start-up; read by every open, from the engine's and the
// link's threads.
std::mutex g_options_lock;
LineOptions g_options;

std::string ms_text(std::uint32_t ms) { return std::to_string(ms) + " ms"; }

std::string rts_text(const Rs485Config& c) {
  // The kernel takes RTS-on-send when both or neither polarity bit is set.
  const bool on_while_sending =
      (c.flags & kRs485RtsOnSend) != 0 || (c.flags & kRs485RtsAfterSend) == 0;
  return std::string(on_while_sending ? "RTS on while sending, " : "RTS off while sending, ") +
         ms_text(c.before_ms) + " before, " + ms_text(c.after_ms) + " after";
}

}  // namespace

void set_line_options(const LineOptions& options) {
  std::lock_guard<std::mutex> guard(g_options_lock);
  g_options = options;
}

LineOptions line_options() {
  std::lock_guard<std::mutex> guard(g_options_lock);
  return g_options;
}

Rs485Config rs485_config_for(const Rs485Request& asked, const Rs485Config& current) {
  Rs485Config c = current;
  c.flags |= kRs485Enabled;
  const bool on_send = (current.flags & kRs485RtsOnSend) != 0;
  const bool after_send = (current.flags & kRs485RtsAfterSend) != 0;
  if (on_send == after_send) {
    // No polarity set (or a contradictory one): the usual transceiver,
    // whose driver-enable follows RTS.
    c.flags |= kRs485RtsOnSend;
    c.flags &= ~kRs485RtsAfterSend;
  }
  c.before_ms = asked.before_ms;
  c.after_ms = asked.after_ms;
  return c;
}

Rs485Status judge_rs485_readback(const Rs485Config& read_back) {
  return (read_back.flags & kRs485Enabled) != 0 ? Rs485Status::On : Rs485Status::Refused;
}

bool rs485_delays_changed(const LineMode& mode) {
  return mode.rs485_asked && mode.rs485 == Rs485Status::On &&
         (mode.rs485_config.before_ms != mode.rs485_request.before_ms ||
          mode.rs485_config.after_ms != mode.rs485_request.after_ms);
}

std::string line_mode_text(const LineMode& mode) {
  std::string s;
  switch (mode.low_latency) {
    case LineMode::LowLatency::NotAvailable:
      s = "no low-latency setting";
      break;
    case LineMode::LowLatency::On:
      s = "low latency on";
      break;
    case LineMode::LowLatency::Refused:
      s = "low latency refused by the driver";
      break;
  }
  s += ", ";
  switch (mode.rs485) {
    case Rs485Status::NotAvailable:
      s += "no RS-485 mode";
      break;
    case Rs485Status::Off:
      s += "RS-485 mode off";
      break;
    case Rs485Status::On:
      s += "RS-485 mode on (" + rts_text(mode.rs485_config) + ")";
      break;
    case Rs485Status::Refused:
      s += "RS-485 mode refused by the driver";
      break;
  }
  return s;
}

std::string rs485_notice(const LineMode& mode, std::string_view port) {
  if (!mode.rs485_asked) return {};
  const std::string p(port);
  switch (mode.rs485) {
    case Rs485Status::NotAvailable:
    case Rs485Status::Off:
#ifdef _WIN32
      return p + ": RS-485 mode (--rs485) is not available on Windows; ktflash goes on "
                 "without it. A USB RS-485 adapter switches its transmitter by itself and "
                 "needs no --rs485.";
#else
      return p + ": RS-485 mode (--rs485) is not available on this port; ktflash goes on "
                 "without it. A USB RS-485 adapter switches its transmitter by itself and "
                 "needs no --rs485; on a serial port of the board itself, the kernel's driver "
                 "for it must support RS-485 mode.";
#endif
    case Rs485Status::Refused:
      return p + ": the driver refused RS-485 mode (--rs485)" +
             (mode.rs485_error != 0 ? " (" + errno_text(mode.rs485_error) + ")" : std::string()) +
             "; ktflash goes on without it, and nothing it sends may reach the bus: check the "
             "port's RS-485 settings in the system's configuration.";
    case Rs485Status::On:
      if (!rs485_delays_changed(mode)) return {};
      return p + ": RS-485 mode is on, but the driver set the RTS delays to " +
             ms_text(mode.rs485_config.before_ms) + " before and " +
             ms_text(mode.rs485_config.after_ms) + " after sending (asked for " +
             ms_text(mode.rs485_request.before_ms) + " and " +
             ms_text(mode.rs485_request.after_ms) + ").";
  }
  return {};
}

}  // namespace plat
