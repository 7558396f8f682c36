#include "sim/virtual_line.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pty.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace sim {

namespace {

// Octets relayed without pacing are still ordered as if each writer's UART
// sent them at this rate, so that two writers in the same pass interleave.
constexpr std::uint32_t kNominalBaud = 38400;

// Longest the relay sleeps with nothing to do. The doorbell wakes it earlier
// for tap writes and stop(); without a doorbell it falls back to short naps.
constexpr int kIdleWaitMs = 200;
constexpr int kIdleWaitNoBellMs = 1;

// Sub-millisecond waits are slept precisely rather than polled, since the
// poll timeout only counts whole milliseconds.
constexpr std::uint64_t kPreciseSleepBelowUs = 1000;

struct Pending {
  std::uint8_t octet;
  std::uint64_t start_us;  // when the writer's UART starts sending it
  std::uint32_t baud;      // the writer's UART speed when it was written
};

struct Endpoint {
  bool tap = false;
  bool broken = false;  // pty read failed: no longer watched
  plat::PtyEndpoint pty;
  TapReceiver receiver;
  OctetPacer uart;           // the writer's own transmitter schedule
  std::atomic<std::uint32_t> baud{kLineNativeBaud};  // a tap's UART speed
  std::uint32_t rx_baud = kLineNativeBaud;  // relay scratch: its speed in this pass
  std::deque<Pending> tx;    // waiting for the line (guarded by Impl::tx_mutex)
  std::deque<std::uint8_t> rx;  // tap without receiver (guarded by Impl::rx_mutex)
  std::vector<std::uint8_t> out;  // relay scratch: octets for it in this pass
  AdapterSettings adapter_settings;       // set up before the line starts
  std::optional<AdapterBuffer> adapter;   // relay's: the adapter's buffer, when it buffers
};

struct Delivery {
  std::size_t source;
  std::uint8_t octet;
  std::uint64_t t_us;
  std::uint32_t baud;
};

}  // namespace

struct VirtualLine::Impl {
  LineConfig config;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  OctetObserver observer;
  WireObserver wire_observer;
  OctetFault fault;

  std::thread relay;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};

  std::mutex tx_mutex;
  std::mutex rx_mutex;
  std::condition_variable rx_cv;

  // The doorbell: a pty whose slave side a tap write or stop() pokes so that
  // the relay, asleep in poll on the ptys, wakes at once. At most one ring
  // is outstanding, so the pty can never fill up and block the ringer.
  plat::PtyEndpoint bell;
  plat::Serial bell_writer;
  std::mutex bell_mutex;
  std::atomic<bool> bell_pending{false};
  bool bell_ok = false;

  std::atomic<std::uint64_t> octets{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<std::uint64_t> longest_late_us{0};
  std::atomic<std::uint64_t> heard_until{kLineIdle};
  std::atomic<std::uint64_t> garbled{0};

  // Relay thread state: the line's schedule and the octet on the wire now.
  OctetPacer wire;
  std::optional<Delivery> on_wire;  // t_us: when its last bit ends

  bool paced() const { return config.baud != 0; }

  // The rate an octet sent at `baud` is scheduled at: its own speed scaled
  // so that native traffic runs at the configured line rate.
  std::uint32_t schedule_rate(std::uint32_t baud) const {
    if (baud == 0) baud = kLineNativeBaud;
    if (!paced()) return baud;
    const std::uint64_t r = static_cast<std::uint64_t>(baud) * config.baud / kLineNativeBaud;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(r, 1, 0xFFFFFFFFULL));
  }
  static std::uint32_t pty_baud(const Endpoint& ep) {
    const std::uint32_t b = ep.pty.slave_baud();
    return b == 0 ? kLineNativeBaud : b;
  }

  void ring() {
    if (!bell_ok || bell_pending.exchange(true)) return;
    std::lock_guard<std::mutex> lock(bell_mutex);
    const std::uint8_t b = 0;
    bell_writer.write(&b, 1);
  }

  void relay_main();
  void read_ptys(const std::vector<int>& fds, const std::vector<std::size_t>& owner,
                 const std::vector<bool>& ready, std::uint64_t now);
  std::optional<std::uint64_t> advance(std::uint64_t now, std::vector<Delivery>& out);
  void deliver(const std::vector<Delivery>& batch, std::uint64_t now);
  std::optional<std::uint64_t> adapters_due() const;
  std::optional<std::size_t> next_writer() const;
};

VirtualLine::VirtualLine(LineConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
}

VirtualLine::~VirtualLine() {
  stop();
  for (auto& ep : impl_->endpoints) ep->pty.close();
  impl_->bell_writer.close();
  impl_->bell.close();
}

int VirtualLine::add_pty(const std::string& link_path) {
  if (running() || impl_->endpoints.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return kNoEndpoint;
  auto ep = std::make_unique<Endpoint>();
  if (!ep->pty.create(link_path)) return kNoEndpoint;
  impl_->endpoints.push_back(std::move(ep));
  return static_cast<int>(impl_->endpoints.size() - 1);
}

int VirtualLine::add_tap(TapReceiver receiver) {
  if (running() || impl_->endpoints.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return kNoEndpoint;
  auto ep = std::make_unique<Endpoint>();
  ep->tap = true;
  ep->receiver = std::move(receiver);
  impl_->endpoints.push_back(std::move(ep));
  return static_cast<int>(impl_->endpoints.size() - 1);
}

bool VirtualLine::set_observer(OctetObserver observer) {
  if (running()) return false;
  impl_->observer = std::move(observer);
  return true;
}

bool VirtualLine::set_wire_observer(WireObserver observer) {
  if (running()) return false;
  impl_->wire_observer = std::move(observer);
  return true;
}

bool VirtualLine::set_adapter(std::size_t endpoint, const AdapterSettings& settings) {
  if (running() || endpoint >= impl_->endpoints.size() || impl_->endpoints[endpoint]->tap) return false;
  if (settings.latency_ms > kMaxAdapterLatencyMs || settings.buffer_octets == 0 ||
      settings.buffer_octets > kMaxAdapterBufferOctets) {
    return false;
  }
  impl_->endpoints[endpoint]->adapter_settings = settings;
  return true;
}

bool VirtualLine::set_tap_baud(std::size_t tap, std::uint32_t baud) {
  if (!is_tap(tap) || baud == 0) return false;
  impl_->endpoints[tap]->baud.store(baud);
  return true;
}

std::uint32_t VirtualLine::endpoint_baud(std::size_t endpoint) const {
  if (endpoint >= impl_->endpoints.size()) return 0;
  const Endpoint& ep = *impl_->endpoints[endpoint];
  return ep.tap ? ep.baud.load() : Impl::pty_baud(ep);
}

bool VirtualLine::set_fault(OctetFault fault) {
  if (running()) return false;
  impl_->fault = std::move(fault);
  return true;
}

bool VirtualLine::start() {
  Impl& m = *impl_;
  if (m.running.load() || m.endpoints.empty()) return false;

  if (!m.bell.is_open() && m.bell.create()) {
    m.bell_ok = m.bell_writer.open(m.bell.slave_path(), 38400) == plat::SerialError::None;
  }
  m.bell_pending = false;

  const std::uint32_t uart_baud = m.paced() ? m.config.baud : kNominalBaud;
  // Every adapter's timer has run since it was plugged in: from the start.
  const std::uint64_t plugged_in_us = plat::monotonic_us();
  for (auto& ep : m.endpoints) {
    ep->uart = OctetPacer{uart_baud, 0, 0};
    ep->tx.clear();
    ep->broken = false;
    ep->adapter.reset();
    if (ep->adapter_settings.buffers()) ep->adapter.emplace(ep->adapter_settings, plugged_in_us);
  }
  m.wire = OctetPacer{uart_baud, 0, 0};
  m.on_wire.reset();
  m.octets = 0;
  m.dropped = 0;
  m.overruns = 0;
  m.garbled = 0;

  m.stop_requested = false;
  m.running = true;
  try {
    m.relay = std::thread([&m] { m.relay_main(); });
  } catch (...) {
    m.running = false;
    return false;
  }
  return true;
}

void VirtualLine::stop() {
  Impl& m = *impl_;
  if (!m.relay.joinable()) return;
  m.stop_requested = true;
  m.bell_pending = false;  // make sure this ring goes out
  m.ring();
  m.relay.join();
  m.running = false;
  std::lock_guard<std::mutex> lock(m.tx_mutex);
  for (auto& ep : m.endpoints) ep->tx.clear();
  m.on_wire.reset();
}

bool VirtualLine::running() const { return impl_->running.load(); }

std::size_t VirtualLine::endpoint_count() const { return impl_->endpoints.size(); }

bool VirtualLine::is_tap(std::size_t endpoint) const {
  return endpoint < impl_->endpoints.size() && impl_->endpoints[endpoint]->tap;
}

std::string VirtualLine::path(std::size_t endpoint) const {
  if (endpoint >= impl_->endpoints.size() || impl_->endpoints[endpoint]->tap) return {};
  return impl_->endpoints[endpoint]->pty.path();
}

long VirtualLine::write(std::size_t tap, std::span<const std::uint8_t> octets) {
  Impl& m = *impl_;
  if (!is_tap(tap) || !running()) return -1;
  Endpoint& ep = *m.endpoints[tap];
  std::size_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(m.tx_mutex);
    const std::size_t room = kTransmitQueue - std::min(kTransmitQueue, ep.tx.size());
    taken = std::min(room, octets.size());
    const std::uint64_t now = plat::monotonic_us();
    const std::uint32_t baud = ep.baud.load();
    const std::uint32_t rate = m.schedule_rate(baud);
    for (std::size_t i = 0; i < taken; ++i) ep.tx.push_back({octets[i], ep.uart.take(now, rate).start_us, baud});
  }
  if (taken > 0) m.ring();
  return static_cast<long>(taken);
}

long VirtualLine::read(std::size_t tap, std::span<std::uint8_t> out, std::uint32_t timeout_ms) {
  Impl& m = *impl_;
  if (!is_tap(tap) || m.endpoints[tap]->receiver) return -1;
  Endpoint& ep = *m.endpoints[tap];
  std::unique_lock<std::mutex> lock(m.rx_mutex);
  if (out.empty()) return 0;
  m.rx_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !ep.rx.empty(); });
  const std::size_t n = std::min(out.size(), ep.rx.size());
  std::copy_n(ep.rx.begin(), n, out.begin());
  ep.rx.erase(ep.rx.begin(), ep.rx.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<long>(n);
}

std::uint64_t VirtualLine::heard_until_us() const {
  return impl_->heard_until.load(std::memory_order_acquire);
}

LineCounters VirtualLine::counters() const {
  return {impl_->octets.load(), impl_->dropped.load(), impl_->overruns.load(), impl_->garbled.load(),
          impl_->longest_late_us.load()};
}

// ---------------------------------------------------------------------------
// Relay thread.

void VirtualLine::Impl::relay_main() {
  // Paced, the relay plays the wire: a late relay stretches frames on the
  // line, so it runs ahead of ordinary threads. It sleeps between octets.
  // Unpaced it may relay flat out for a while, and must not starve the
  // machine doing so.
  if (paced()) plat::raise_current_thread_priority(plat::Priority::TimeCritical);

  constexpr std::size_t kBell = std::numeric_limits<std::size_t>::max();
  std::vector<int> fds;
  std::vector<std::size_t> owner;
  std::vector<bool> ready;
  std::vector<Delivery> batch;
  int timeout_ms = 0;

  while (!stop_requested.load()) {
    fds.clear();
    owner.clear();
    {
      std::lock_guard<std::mutex> lock(tx_mutex);
      for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& ep = *endpoints[i];
        // A writer whose queue is full is held back, as a UART's full
        // transmit buffer holds back the program writing to it.
        if (!ep.tap && !ep.broken && ep.tx.size() < kTransmitQueue) {
          fds.push_back(ep.pty.master_fd());
          owner.push_back(i);
        }
      }
    }
    if (bell_ok) {
      fds.push_back(bell.master_fd());
      owner.push_back(kBell);
    }

    const int n_ready = plat::poll_readable(fds, timeout_ms, ready);
    if (stop_requested.load()) break;
    if (n_ready > 0) {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (owner[k] != kBell || !ready[k]) continue;
        // Clear the flag before looking at the queues: a ring that comes
        // after this point is seen by the advance below or wakes us again.
        std::array<std::uint8_t, 64> drain{};
        while (bell.read(drain.data(), drain.size()) > 0) {
        }
        bell_pending = false;
      }
    }
    const std::uint64_t now = plat::monotonic_us();
    if (n_ready > 0) read_ptys(fds, owner, ready, now);

    batch.clear();
    const std::uint64_t due = plat::monotonic_us();
    std::optional<std::uint64_t> wake = advance(due, batch);
    // The batch's first octet is its earliest: how late the relay came to it.
    if (paced() && !batch.empty() && due > batch.front().t_us &&
        due - batch.front().t_us > longest_late_us.load()) {
      longest_late_us.store(due - batch.front().t_us);
    }
    deliver(batch, due);
    // After the deliveries: whoever reads this finds every octet up to it.
    // Octets an adapter still holds have left the wire: the line is idle.
    heard_until.store(wake ? due : kLineIdle, std::memory_order_release);
    if (const std::optional<std::uint64_t> held = adapters_due()) wake = wake ? std::min(*wake, *held) : *held;

    const std::uint64_t after = plat::monotonic_us();
    if (!wake) {
      timeout_ms = bell_ok ? kIdleWaitMs : kIdleWaitNoBellMs;
    } else if (*wake <= after) {
      timeout_ms = 0;
    } else if (*wake - after < kPreciseSleepBelowUs) {
      std::this_thread::sleep_for(std::chrono::microseconds(*wake - after));
      timeout_ms = 0;
    } else {
      // Wake a little early; the remainder is slept precisely next round.
      timeout_ms = static_cast<int>(std::min<std::uint64_t>((*wake - after) / 1000, kIdleWaitMs));
      if (!bell_ok) timeout_ms = std::min(timeout_ms, kIdleWaitNoBellMs);
    }
  }
}

void VirtualLine::Impl::read_ptys(const std::vector<int>& fds, const std::vector<std::size_t>& owner,
                                  const std::vector<bool>& ready, std::uint64_t now) {
  std::array<std::uint8_t, 1024> buf{};
  std::lock_guard<std::mutex> lock(tx_mutex);
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (!ready[k] || owner[k] >= endpoints.size()) continue;
    Endpoint& ep = *endpoints[owner[k]];
    const std::size_t room = kTransmitQueue - std::min(kTransmitQueue, ep.tx.size());
    const long n = ep.pty.read(buf.data(), std::min(room, buf.size()));
    if (n < 0) {
      // The pty is unusable; stop watching it rather than spin on it.
      ep.broken = true;
      continue;
    }
    if (n <= 0) continue;
    // The speed its program has set now is the speed these octets left at.
    const std::uint32_t baud = pty_baud(ep);
    const std::uint32_t rate = schedule_rate(baud);
    for (long i = 0; i < n; ++i) {
      ep.tx.push_back({buf[static_cast<std::size_t>(i)], ep.uart.take(now, rate).start_us, baud});
    }
  }
}

// The writer whose next octet its UART starts earliest; ties go to the lower
// index, which only happens for octets queued in the very same microsecond.
std::optional<std::size_t> VirtualLine::Impl::next_writer() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& tx = endpoints[i]->tx;
    if (tx.empty()) continue;
    if (!best || tx.front().start_us < endpoints[*best]->tx.front().start_us) best = i;
  }
  return best;
}

// Moves octets across the line up to `now`. Returns when the relay must look
// again (the end of the octet on the wire, or the start of the next queued
// one), or nothing when the line is idle.
std::optional<std::uint64_t> VirtualLine::Impl::advance(std::uint64_t now, std::vector<Delivery>& out) {
  std::lock_guard<std::mutex> lock(tx_mutex);
  for (;;) {
    if (!on_wire) {
      const std::optional<std::size_t> w = next_writer();
      if (!w) return std::nullopt;
      const Pending p = endpoints[*w]->tx.front();
      if (paced() && p.start_us > now) return p.start_us;  // its UART has not begun it yet
      endpoints[*w]->tx.pop_front();
      const std::uint64_t end = paced() ? wire.take(p.start_us, schedule_rate(p.baud)).end_us : now;
      on_wire = Delivery{*w, p.octet, end, p.baud};
    }
    if (on_wire->t_us > now) return on_wire->t_us;
    out.push_back(*on_wire);
    on_wire.reset();
  }
}

std::optional<std::uint64_t> VirtualLine::Impl::adapters_due() const {
  std::optional<std::uint64_t> first;
  for (const auto& ep : endpoints) {
    if (!ep->adapter) continue;
    const std::optional<std::uint64_t> due = ep->adapter->due_us();
    if (due && (!first || *due < *first)) first = due;
  }
  return first;
}

void VirtualLine::Impl::deliver(const std::vector<Delivery>& batch, std::uint64_t now) {
  // Each receiver's speed, once per pass: a program changes it rarely.
  if (!batch.empty()) {
    for (auto& ep : endpoints) ep->rx_baud = ep->tap ? ep->baud.load() : pty_baud(*ep);
  }
  for (const Delivery& d : batch) {
    std::uint8_t octet = d.octet;
    // Fault injection happens here, before anyone sees the octet.
    if (fault && fault(d.source, octet, d.t_us) == OctetFate::Drop) {
      dropped.fetch_add(1);
      continue;
    }
    if (observer) observer(d.source, octet, d.t_us);
    if (wire_observer) wire_observer(d.source, octet, d.t_us, d.baud);
    octets.fetch_add(1);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      Endpoint& ep = *endpoints[i];
      // The writer hears itself only through an adapter that echoes.
      if (i == d.source && !ep.adapter_settings.echo) continue;
      GarbledOctets heard;
      if (ep.rx_baud == d.baud) {
        heard.octets[0] = octet;
        heard.count = 1;
      } else {
        heard = hear_at_other_speed(octet, d.baud, ep.rx_baud);
        garbled.fetch_add(1);
      }
      for (std::size_t k = 0; k < heard.count; ++k) {
        if (ep.tap && ep.receiver) {
          ep.receiver(d.source, heard.octets[k], d.t_us);
        } else if (ep.adapter) {
          ep.adapter->push(heard.octets[k], d.t_us);
        } else {
          ep.out.push_back(heard.octets[k]);
        }
      }
    }
  }
  for (auto& ep : endpoints) {
    if (ep->adapter) ep->adapter->take_due(now, ep->out);
  }

  bool tap_data = false;
  for (auto& ep_ptr : endpoints) {
    Endpoint& ep = *ep_ptr;
    if (ep.out.empty()) continue;
    if (!ep.tap) {
      // A program that does not read its side loses what does not fit, as
      // a UART would overrun.
      const long n = ep.pty.write(ep.out.data(), ep.out.size());
      const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (written < ep.out.size()) overruns.fetch_add(ep.out.size() - written);
    } else {
      std::lock_guard<std::mutex> lock(rx_mutex);
      for (std::uint8_t o : ep.out) {
        if (ep.rx.size() >= kReceiveQueue) {
          ep.rx.pop_front();
          overruns.fetch_add(1);
        }
        ep.rx.push_back(o);
      }
      tap_data = true;
    }
    ep.out.clear();
  }
  if (tap_data) rx_cv.notify_all();
}

GarbledOctets hear_at_other_speed(std::uint8_t octet, std::uint32_t sent_baud, std::uint32_t heard_baud) {
  GarbledOctets out;
  if (sent_baud == 0 || heard_baud == 0) return out;
  if (sent_baud == heard_baud) {
    out.octets[0] = octet;
    out.count = 1;
    return out;
  }
  // Time in units of 1 / (sent * heard) s, so both bit times are whole:
  // a sent bit lasts `heard_baud` units, a heard bit `sent_baud` units.
  const std::uint64_t ts = heard_baud;
  const std::uint64_t tr = sent_baud;
  const std::uint64_t frame_end = 10 * ts;
  // The line as sent: idle high, start bit low, eight data bits (least
  // significant first), stop bit and idle high.
  auto level = [&](std::uint64_t t) -> int {
    const std::uint64_t bit = t / ts;
    if (bit == 0) return 0;
    if (bit <= 8) return (octet >> (bit - 1)) & 1;
    return 1;
  };
  std::uint64_t search_from = 0;
  while (out.count < out.octets.size()) {
    // Next falling edge at or after search_from: only bit boundaries can be
    // edges, and the line is high before the frame.
    std::uint64_t edge = frame_end;
    for (std::uint64_t b = (search_from + ts - 1) / ts; b < 10; ++b) {
      const std::uint64_t t = b * ts;
      const int before = b == 0 ? 1 : level(t - 1);
      if (before == 1 && level(t) == 0) {
        edge = t;
        break;
      }
    }
    if (edge >= frame_end) break;
    // A start bit that is no longer low at its middle was a glitch.
    if (level(edge + tr / 2) != 0) {
      search_from = edge + tr / 2 + 1;
      continue;
    }
    std::uint8_t value = 0;
    for (std::uint64_t i = 0; i < 8; ++i) {
      const std::uint64_t at = edge + tr + tr / 2 + i * tr;
      if (level(at) != 0) value = static_cast<std::uint8_t>(value | (1u << i));
    }
    const std::uint64_t stop_at = edge + 9 * tr + tr / 2;
    out.octets[out.count++] = level(stop_at) != 0 ? value : 0x00;
    search_from = stop_at + 1;
  }
  return out;
}

}  // namespace sim
