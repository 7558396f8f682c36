#include "link/cycle.h"

#include "link/master.h"
#include "link/receiver.h"

namespace lnk {

void link_cycle(LinkPort& port, LineIo& io, bool octet_delivered) {
  if (octet_delivered) receive_step(port, io);
  master_step(port, io);
}

}  // namespace lnk
