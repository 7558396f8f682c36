// Our own frames heard back. A 2-wire adapter that keeps its receiver on
// while the port sends hands every frame the station writes back to it,
// after the adapter's latency, before anything another station sends later.
// Such an echo is neither another station's frame (it must not count as
// activity on the line, nor reset the silence the master machine times)
// nor a collision. The filter compares what comes back after each frame
// with that frame, octet by octet from the first octet that comes between
// two frames, holding the octets that match so far; only an exact, whole
// copy is dropped. Anything else (another station's
// frame, an echo damaged on the way) goes to the receiver in order, as if
// the filter were not there, and is judged as any frame is.
//
// Runs on the port's master thread, as the receiver does.
#pragma once

#include <cstdint>
#include <span>

#include "link/line_io.h"
#include "link/port.h"

namespace lnk {

// The transmitter: the frame just written may come back. Octets still held
// from the last frame's echo (cut short) are dropped with it.
void echo_expect(LinkPort& port, std::span<const std::uint8_t> frame);

// The receive path for the octet the reader has placed in the SerialChannel:
// our echo is held and dropped; anything else goes to the receiver (after
// the held octets that turned out not to be an echo).
void receive_octet(LinkPort& port, LineIo& io);

// A cycle without an octet. Octets held longer than the frame abort time
// without the rest of the echo go to the receiver (an echo cut short is a
// frame cut short); an echo that has not begun within that time is no
// longer expected.
void echo_idle(LinkPort& port, LineIo& io);

// The transmitter's direct look at the line: reads past our own echo (and
// drops it when it is whole); true with the first octet that is not part
// of it. A damaged echo read this way is thrown away with the rest of the
// pending input, as the transmitter throws away whatever it finds there.
bool read_past_echo(LinkPort& port, LineIo& io, std::uint8_t& octet);

}  // namespace lnk
