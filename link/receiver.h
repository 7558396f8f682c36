// The frame receiver: turns the octets of one port into frames, one octet
// per master-thread cycle, and runs the master machine when a frame is
// complete.
#pragma once

#include "link/line_io.h"
#include "link/port.h"

namespace lnk {

// One receive step for the octet the reader has placed in the port's
// SerialChannel (if any). May run the master step and, with ImmediateUpcall
// set, call the upcall delegate.
void receive_step(LinkPort& port, LineIo& io);

}  // namespace lnk
