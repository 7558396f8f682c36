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

#include <array>
#include <cstddef>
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

// The transmitter's direct look at what is pending on the line, past our
// own echo: a whole echo is read and dropped; octets that only began like
// it (a repeated token begins as the token we passed) are handed on in
// order, as read. Lives for one look.
class LineLook {
 public:
  LineLook(LinkPort& port, LineIo& io) : port_(port), io_(io) {}
  // The next pending octet that is not our echo; false when none is there.
  bool next(std::uint8_t& octet);

 private:
  LinkPort& port_;
  LineIo& io_;
  std::array<std::uint8_t, kMaxFrameOctets + 1> back_{};  // read, not our echo after all
  std::size_t back_first_ = 0;
  std::size_t back_count_ = 0;
};

}  // namespace lnk
