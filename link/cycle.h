// One cycle of a port's master thread.
#pragma once

#include "link/line_io.h"
#include "link/port.h"

namespace lnk {

// The master thread's cycle: when the reader delivered an octet (placed in
// the SerialChannel with channel_deliver_octet), it goes through the echo
// filter to the receive step first; the master step runs in every cycle.
void link_cycle(LinkPort& port, LineIo& io, bool octet_delivered);

}  // namespace lnk
