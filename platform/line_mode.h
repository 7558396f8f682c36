// How a serial port drives the line, beyond 8N1 and the rate: the driver's
// low-latency mode, and the kernel's RS-485 mode, where the UART switches
// the transceiver's transmitter with RTS around each frame it sends.
//
// Every port ktflash opens gets the same line options (the command line
// asks for them once, for the whole run): they are kept here for the run,
// and Serial::open applies them. What the driver made of them is kept with
// the open port (Serial::line_mode()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// RTS-driven transmission asked for (--rs485). Delays in milliseconds, the
// kernel's unit: RTS goes on `before_ms` before the first octet of a frame
// and off `after_ms` after its last.
struct Rs485Request {
  bool enable = false;
  std::uint32_t before_ms = 0;
  std::uint32_t after_ms = 0;
};

struct LineOptions {
  Rs485Request rs485;
};

// The line options of this run. Set once at start-up, before any port is
// opened; until then nothing beyond 8N1 is asked for.
void set_line_options(const LineOptions& options);
LineOptions line_options();

// The kernel's RS-485 record (struct serial_rs485) as plain numbers, so
// that what is asked for and what came back can be worked out and checked
// without a port. The flag values are the kernel's.
struct Rs485Config {
  std::uint32_t flags = 0;
  std::uint32_t before_ms = 0;
  std::uint32_t after_ms = 0;
};
inline constexpr std::uint32_t kRs485Enabled = 1u << 0;
inline constexpr std::uint32_t kRs485RtsOnSend = 1u << 1;
inline constexpr std::uint32_t kRs485RtsAfterSend = 1u << 2;
inline constexpr std::uint32_t kRs485RxDuringTx = 1u << 4;
// The longest RTS delay the kernel takes; it cuts longer ones to this.
inline constexpr std::uint32_t kRs485MaxDelayMs = 100;

// What to hand the driver for `asked`, given what it reports now: RS-485
// on with the delays asked for. The RTS polarity is kept when the system
// has set one (a board whose transceiver wants RTS off while sending says
// so in its own configuration); otherwise RTS is on while sending. Every
// other bit (bus termination, receiving while sending) stays as it is.
Rs485Config rs485_config_for(const Rs485Request& asked, const Rs485Config& current);

// How the port's RS-485 mode ended up.
enum class Rs485Status : std::uint8_t {
  NotAvailable,  // the port has no RS-485 mode (a USB adapter, a pseudo-terminal)
  Off,           // the port has one; it is off and was not asked for
  On,            // on, as asked for or as the system had set it
  Refused,       // asked for: the driver refused it, or did not turn it on
};

// What the driver made of the line options when the port was opened.
struct LineMode {
  enum class LowLatency : std::uint8_t {
    NotAvailable,  // no such setting (a pseudo-terminal, most USB CDC ports)
    On,
    Refused,       // the driver has the setting but would not change it
  };
  LowLatency low_latency = LowLatency::NotAvailable;
  bool rs485_asked = false;
  Rs485Request rs485_request;  // when asked
  Rs485Status rs485 = Rs485Status::NotAvailable;
  Rs485Config rs485_config;    // as read back from the driver, when it has RS-485
  int rs485_error = 0;         // the system's error number when refused
};

// Judges the driver's read-back after RS-485 mode was asked for: On when
// it is enabled (the delays may differ from those asked; see
// rs485_delays_changed), Refused when the enabled bit did not stay.
Rs485Status judge_rs485_readback(const Rs485Config& read_back);
// True when RS-485 mode is on with delays other than those asked for (the
// driver cut them, or cannot time them).
bool rs485_delays_changed(const LineMode& mode);

// The port's mode in a few words, for the trace, e.g.
// "low latency on, RS-485 mode on (RTS on while sending, 0 ms before, 0 ms after)".
std::string line_mode_text(const LineMode& mode);

// The one line to tell the technician when the RS-485 mode asked for is not
// in force as asked (not available, refused, other delays), naming the port
// as `port`; empty when there is nothing to say.
std::string rs485_notice(const LineMode& mode, std::string_view port);

}  // namespace plat
