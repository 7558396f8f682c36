/* Compiled as C: the public header must stand on its own in a C program,
 * with the configuration fields in their published order. */
#include <stddef.h>

#include "link/include/corbuslink.h"

_Static_assert(UpcallFrame == 0 && UpcallNoReply == 1 && UpcallBadReply == 2 &&
                   UpcallReplyPostponed == 3 && UpcallUnexpectedFrame == 4,
               "upcall status values");

size_t corbuslink_c_config_offsets(size_t* out, size_t n) {
  const size_t offsets[7] = {
      offsetof(CorbusLinkConfig, portName),      offsetof(CorbusLinkConfig, baudRate),
      offsetof(CorbusLinkConfig, maxMaster),     offsetof(CorbusLinkConfig, maxInfoFrames),
      offsetof(CorbusLinkConfig, thisStation),   offsetof(CorbusLinkConfig, tokenObtainedDelegate),
      offsetof(CorbusLinkConfig, upcallDelegate),
  };
  size_t i;
  for (i = 0; i < n && i < 7; ++i) out[i] = offsets[i];
  return sizeof(CorbusLinkConfig);
}
