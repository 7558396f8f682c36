#include "link/cycle.h"

#include "link/echo.h"
#include "link/master.h"

namespace lnk {

void link_cycle(LinkPort& port, LineIo& io, bool octet_delivered) {
  if (octet_delivered) {
    receive_octet(port, io);
  } else {
    echo_idle(port, io);
  }
  master_step(port, io);
}

}  // namespace lnk
