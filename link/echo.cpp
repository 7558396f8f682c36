#include "link/echo.h"

#include <algorithm>

#include "link/receiver.h"

namespace lnk {

namespace {

void stop_expecting(EchoFilter& f) {
  f.length = 0;
  f.matched = 0;
}

// One more octet of the echo came back; the whole frame is dropped.
void hold(LinkPort& port) {
  EchoFilter& f = port.echo;
  ++f.matched;
  f.held_silence = port.station.SilenceTimer.load();
  if (f.matched == f.length) {
    f.dropped.fetch_add(1, std::memory_order_relaxed);
    stop_expecting(f);
  }
}

// An echo begins between frames. An octet inside the header or the data of
// a frame being received goes to the receiver at once, even one that could
// begin our frame: held, the last octet of a reply that happens to be 0x55
// would keep the reply from the master machine until the next octet came.
// (A frame just completed, which the master machine is acting on, is over.)
bool between_frames(const LinkPort& port) {
  const ReceiveState r = port.station.receive_state;
  return r != ReceiveState::HEADER && r != ReceiveState::DATA;
}

// Hands one octet to the receiver as the reader would have.
void feed(LinkPort& port, LineIo& io, std::uint8_t octet, bool error) {
  channel_deliver_octet(port.channel, octet, error);
  receive_step(port, io);
}

}  // namespace

void echo_expect(LinkPort& port, std::span<const std::uint8_t> frame) {
  EchoFilter& f = port.echo;
  stop_expecting(f);
  ++f.generation;
  if (frame.empty() || frame.size() > f.expected.size()) return;
  std::copy(frame.begin(), frame.end(), f.expected.begin());
  f.length = static_cast<std::uint16_t>(frame.size());
}

void receive_octet(LinkPort& port, LineIo& io) {
  EchoFilter& f = port.echo;
  SerialChannel& ch = port.channel;
  if (f.length == 0 || (f.matched == 0 && !between_frames(port))) {
    receive_step(port, io);
    return;
  }
  const std::uint8_t octet = ch.DataRegister.load();
  const bool error = ch.ReceiveError.load();
  if (!error && octet == f.expected[f.matched]) {
    ch.DataAvailable.store(false);
    hold(port);
    return;
  }
  // Not the next octet of the echo. What was held, and this octet, go to the
  // receiver in order, up to where they may still begin the echo (a frame
  // cut short, then ours).
  std::array<std::uint8_t, kMaxFrameOctets + 1> come{};
  const std::size_t n = f.matched + std::size_t{1};
  std::copy_n(f.expected.begin(), f.matched, come.begin());
  come[n - 1] = octet;
  f.matched = 0;
  const std::uint32_t generation = f.generation;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t rest = n - i;
    // Octets that came before a frame we wrote since are not its echo.
    const bool same_frame = f.length != 0 && f.generation == generation;
    if (i > 0 && same_frame && !error && rest < f.length && between_frames(port) &&
        std::equal(come.begin() + static_cast<std::ptrdiff_t>(i), come.begin() + static_cast<std::ptrdiff_t>(n),
                   f.expected.begin())) {
      f.matched = static_cast<std::uint16_t>(rest);
      f.held_silence = port.station.SilenceTimer.load();
      ch.DataAvailable.store(false);
      return;
    }
    feed(port, io, come[i], i == n - 1 && error);
  }
}

void echo_idle(LinkPort& port, LineIo& io) {
  EchoFilter& f = port.echo;
  if (f.length == 0) return;
  const std::uint32_t silence = port.station.SilenceTimer.load();
  const std::uint32_t abort = port.station.FrameAbortTimeout.load();
  if (f.matched == 0) {
    if (silence > abort) stop_expecting(f);
    return;
  }
  if (silence >= f.held_silence && silence - f.held_silence <= abort) return;
  // The rest of the echo did not come: what came goes to the receiver.
  const std::array<std::uint8_t, kMaxFrameOctets> frame = f.expected;
  const std::uint16_t m = f.matched;
  stop_expecting(f);
  for (std::uint16_t i = 0; i < m; ++i) feed(port, io, frame[i], false);
}

bool LineLook::next(std::uint8_t& octet) {
  EchoFilter& f = port_.echo;
  for (;;) {
    if (back_count_ > 0) {
      octet = back_[back_first_++];
      --back_count_;
      return true;
    }
    if (!io_.read_octet(octet)) return false;
    if (f.length != 0 && octet == f.expected[f.matched] && (f.matched > 0 || between_frames(port_))) {
      hold(port_);
      continue;
    }
    // Not the echo: what was held of it comes first, as it was read. The
    // echo is no longer looked for: what is pending now came before it.
    std::copy_n(f.expected.begin(), f.matched, back_.begin());
    back_[f.matched] = octet;
    back_first_ = 0;
    back_count_ = f.matched + std::size_t{1};
    stop_expecting(f);
  }
}

}  // namespace lnk
