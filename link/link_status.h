// What the link shows of itself beyond the CorbusLink_* functions: for the
// program's trace and summary, and for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lnk {

// The portId a port name holds in the name table, or 0 when it holds none.
std::uint8_t link_port_id(std::string_view port_name);
// Ports open or starting.
std::size_t link_ports_in_use();
// Whether the process-wide 2 ms link timer runs.
bool link_timer_running();

struct LinkPortCounters {
  std::uint64_t octets_received = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t read_failures = 0;   // the port refused a read (device gone?)
  std::uint64_t write_failures = 0;  // a frame did not reach the driver whole
  std::uint64_t echoes_dropped = 0;  // our own frames heard back whole (an echoing adapter)
  // Tokens passed to us again while we used the token (our first frame came
  // too late for the station that passed it: a slow adapter).
  std::uint64_t tokens_passed_again = 0;
};
// Counters of an open port since it was opened; false when it is not open.
bool link_port_counters(std::string_view port_name, LinkPortCounters& out);

}  // namespace lnk
