// A virtual RS-485 pair for the simulator, the link's integration tests, the
// services tests and the demo.
//
// Every endpoint is either a pseudo-terminal (a program opens its path like a
// serial device) or an in-process tap (code in this process writes and reads
// octets directly). One relay thread carries every octet written at one
// endpoint to every OTHER endpoint, in order, as one shared pair of wires
// would: the writer does not hear itself, and octets of two writers that
// overlap in time reach the others interleaved octet by octet, which is what
// a real half-duplex bus garbles and what the protocol's checks must catch.
//
// With a baud rate set, every octet occupies the line for 10 bit times, the
// line carries one octet at a time, and each writer sends its own octets no
// faster than its UART would: throughput and timings match a real line. The
// schedule runs on absolute deadlines, so it does not drift. Without a baud
// rate octets are relayed as fast as they come.
//
// Every endpoint has a UART speed: a pty the speed its program set on its
// side (termios), a tap the speed given with set_tap_baud() (38400 unless
// set). An octet is heard intact only by endpoints at the speed it was sent
// at; the others hear what their UART makes of a frame at the wrong speed
// (hear_at_other_speed): zero or more garbled octets, framing errors read as
// 0x00 as a Linux serial driver delivers them. A paced octet lasts 10 bit
// times at its sender's speed, scaled by 38400 / the line's baud rate, so
// that native 38400-baud traffic runs at exactly the configured rate.
//
// Per octet the relay runs three stages in this order: the fault stage (may
// change or drop the octet), the observer (sees what the receivers get), and
// delivery to every other endpoint.
//
// A pty endpoint may sit behind a USB adapter (set_adapter, sim/adapter.h):
// what it hears then waits in the adapter's buffer until the adapter's
// latency timer fires or the buffer is full, and with echo it also hears
// its own octets. The adapter stands between the wire and that one program:
// the line's time, the observers and every other receiver are not delayed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "sim/adapter.h"

namespace sim {

// What the fault stage decides for one octet. A dropped octet still used its
// time on the wire; nobody receives it and the observer does not see it.
enum class OctetFate : std::uint8_t { Deliver, Drop };

// Called on the relay thread for every octet that crosses the line: the
// index of the endpoint that sent it, the octet as delivered, and the time
// (plat::monotonic_us) at which its stop bit ends on the wire (unpaced: when
// it was relayed). Must not block and must not call back into the line
// except for write() on a tap.
using OctetObserver = std::function<void(std::size_t source, std::uint8_t octet, std::uint64_t t_us)>;

// The place for fault injection: called on the relay thread before the
// observer, once per octet; it may change the octet in place or drop it.
using OctetFault =
    std::function<OctetFate(std::size_t source, std::uint8_t& octet, std::uint64_t t_us)>;

// A tap that wants octets pushed to it (like a UART receive interrupt)
// instead of reading them: same arguments and rules as OctetObserver.
using TapReceiver = OctetObserver;

// Observer that also learns the speed each octet was sent at.
using WireObserver =
    std::function<void(std::size_t source, std::uint8_t octet, std::uint64_t t_us, std::uint32_t baud)>;

// The speed of the controllers' own bus; the pacing rate is relative to it.
inline constexpr std::uint32_t kLineNativeBaud = 38400;

struct LineConfig {
  std::uint32_t baud = 0;  // 0: relay as fast as possible, no pacing
};

// Counts of what happened on the line since start().
struct LineCounters {
  std::uint64_t octets = 0;    // octets that crossed the line (delivered)
  std::uint64_t dropped = 0;   // octets the fault stage dropped
  std::uint64_t overruns = 0;  // octet deliveries lost: a receiver's buffer was full
  std::uint64_t garbled = 0;   // octet receptions at a speed other than the sender's
  // The longest an octet reached its receivers after its end on the wire:
  // how long the relay itself was held up (a busy machine). A frame that
  // stalls in the middle is the simulator's doing, never a real wire's.
  std::uint64_t longest_late_us = 0;
};

// What a UART listening at `heard_baud` receives when one octet is sent at
// `sent_baud` on an otherwise idle line: it samples the line in the middle
// of each of its own bit times from every falling edge it sees. A reception
// whose stop bit samples low is a framing error and is delivered as 0x00.
struct GarbledOctets {
  std::array<std::uint8_t, 8> octets{};
  std::size_t count = 0;
};
GarbledOctets hear_at_other_speed(std::uint8_t octet, std::uint32_t sent_baud, std::uint32_t heard_baud);

inline constexpr int kNoEndpoint = -1;
inline constexpr std::uint64_t kLineIdle = std::numeric_limits<std::uint64_t>::max();

class VirtualLine {
 public:
  explicit VirtualLine(LineConfig config = {});
  // Stops the relay and closes every endpoint (published links are removed
  // by the endpoints themselves).
  ~VirtualLine();
  VirtualLine(const VirtualLine&) = delete;
  VirtualLine& operator=(const VirtualLine&) = delete;

  // --- Set-up: only while the line is not running. ---

  // Adds a pty endpoint, published at `link_path` when not empty. Returns
  // its index, or kNoEndpoint when the pty cannot be made or the line runs.
  // Give the link a path with a '/' ("./ttyV0", "/tmp/ktsim/ttyV0"): the
  // port code reads a bare name as a device under /dev.
  int add_pty(const std::string& link_path = {});
  // Adds an in-process tap. Without a receiver, octets from the others are
  // kept for read(); with one, they are handed to it on the relay thread.
  int add_tap(TapReceiver receiver = {});
  bool set_observer(OctetObserver observer);
  bool set_wire_observer(WireObserver observer);
  bool set_fault(OctetFault fault);
  // Puts a pty endpoint behind an adapter (settings with no latency and no
  // echo: none). False for a tap, an unknown index or a running line.
  bool set_adapter(std::size_t endpoint, const AdapterSettings& settings);

  // --- Running. ---

  // Starts the relay thread; false when already running, when there are no
  // endpoints or when the thread cannot be started.
  bool start();
  // Stops and joins the relay thread; octets still queued are discarded.
  // Safe to call when not running; the line may be started again.
  void stop();
  bool running() const;

  std::size_t endpoint_count() const;
  bool is_tap(std::size_t endpoint) const;
  // The device path a program should open for a pty endpoint: the published
  // link when there is one. Empty for taps and unknown indexes.
  std::string path(std::size_t endpoint) const;

  // Tap I/O, from any thread. write() queues octets for the line as the
  // tap's transmitter would and returns how many were taken (fewer when the
  // tap's transmit queue is full), or -1 for an index that is not a tap or
  // a line that is not running. read() returns up to out.size() octets
  // received from the others, waiting up to timeout_ms for the first one:
  // the count (0 when nothing came), or -1 for an index that is not a tap
  // without receiver.
  long write(std::size_t tap, std::span<const std::uint8_t> octets);
  long read(std::size_t tap, std::span<std::uint8_t> out, std::uint32_t timeout_ms);

  // Every octet that ends on the wire at or before this time has reached its
  // receivers and observers (an endpoint behind an adapter: its adapter);
  // kLineIdle when nothing is on the wire or waiting to go. A receiver that times out a frame against the clock uses the
  // smaller of this and the clock, so that a relay held up by a busy machine
  // tears no frame apart (a real wire is never late).
  std::uint64_t heard_until_us() const;
  LineCounters counters() const;

  // A tap's UART speed (both directions), from any thread at any time:
  // octets it writes afterwards go out at this speed, and it hears others
  // through it. False for an index that is not a tap or a speed of 0.
  bool set_tap_baud(std::size_t tap, std::uint32_t baud);
  // An endpoint's current UART speed (a pty: what its program set); 0 for
  // an unknown index.
  std::uint32_t endpoint_baud(std::size_t endpoint) const;

  // Octets a writer may have waiting for the line before it is held back
  // (ptys: the relay stops reading the pty; taps: write() takes fewer), and
  // octets a receiving tap keeps before the oldest unread ones are lost.
  static constexpr std::size_t kTransmitQueue = 8192;
  static constexpr std::size_t kReceiveQueue = 65536;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The schedule of a UART or of the line: octet slots of 10 bit times each,
// back to back from a base time, restarting when an octet comes after the
// previous slot has ended. Slot n ends at base + n * 10 s / baud, computed
// from the base every time so that no rounding accumulates.
struct OctetPacer {
  std::uint32_t baud = 38400;
  std::uint64_t base_us = 0;
  std::uint64_t slots = 0;  // slots taken since base_us

  std::uint64_t slot_edge(std::uint64_t n) const { return base_us + n * 10'000'000ULL / baud; }
  // End of the slots taken so far: when the next octet could start.
  std::uint64_t free_at() const { return slot_edge(slots); }

  struct Slot {
    std::uint64_t start_us;
    std::uint64_t end_us;
  };
  // Takes the next slot that starts no earlier than `earliest_us`.
  Slot take(std::uint64_t earliest_us) {
    if (slots == 0 || earliest_us > free_at()) {
      base_us = earliest_us;
      slots = 0;
    }
    Slot s{slot_edge(slots), slot_edge(slots + 1)};
    ++slots;
    return s;
  }
  // The same at another rate: a change of rate starts a new schedule where
  // the old one ends.
  Slot take(std::uint64_t earliest_us, std::uint32_t rate) {
    if (rate != 0 && rate != baud) {
      const std::uint64_t from = slots == 0 ? earliest_us : free_at();
      baud = rate;
      base_us = from;
      slots = 0;
      if (earliest_us > from) base_us = earliest_us;
      Slot s{slot_edge(0), slot_edge(1)};
      slots = 1;
      return s;
    }
    return take(earliest_us);
  }
};

}  // namespace sim
