/*
 * Models the receive buffer of a USB serial adapter. push queues each octet with its arrival time.
 * due_us works out when the front of the queue leaves, either at the timer's next firing or when
 * the buffer fills. take_due removes every packet due by a given time. next_firing places times on
 * the timer grid that starts at the origin.
 */
#include "sim/adapter.h"

#include <algorithm>

namespace sim {

AdapterBuffer::AdapterBuffer(const AdapterSettings& settings, std::uint64_t timer_origin_us)
    : settings_(settings), origin_us_(timer_origin_us) {
  // A size of 0 is raised to 1, so each packet that take_due finds due removes at least one octet
  // and the loop always ends.
  settings_.buffer_octets = std::max<std::uint32_t>(settings_.buffer_octets, 1);
}

std::uint64_t AdapterBuffer::next_firing(std::uint64_t t_us) const {
  const std::uint64_t period = std::uint64_t{settings_.latency_ms} * 1000;
  if (period == 0 || t_us <= origin_us_) return std::max(t_us, origin_us_);
  // Rounds up to the grid. With origin 0 and a 10 ms latency, t 25 000 gives k = 3 and a firing at
  // 30 000. t 20 000 fires at 20 000 itself.
  const std::uint64_t k = (t_us - origin_us_ + period - 1) / period;
  return origin_us_ + k * period;
}

void AdapterBuffer::push(std::uint8_t octet, std::uint64_t t_us) { held_.push_back({octet, t_us}); }

std::optional<std::uint64_t> AdapterBuffer::due_us() const {
  if (held_.empty()) return std::nullopt;
  const std::uint64_t timer = next_firing(held_.front().t_us);
  if (held_.size() < settings_.buffer_octets) return timer;
  // Full: the packet goes when its last octet came, unless the timer came first.
  return std::min(timer, held_[settings_.buffer_octets - 1].t_us);
}

std::size_t AdapterBuffer::take_due(std::uint64_t now_us, std::vector<std::uint8_t>& out) {
  std::size_t taken = 0;
  for (;;) {
    const std::optional<std::uint64_t> due = due_us();
    if (!due || *due > now_us) break;
    const std::uint64_t timer = next_firing(held_.front().t_us);
    std::size_t n = 0;
    if (held_.size() >= settings_.buffer_octets && held_[settings_.buffer_octets - 1].t_us < timer) {
      n = settings_.buffer_octets;  // a full packet
    } else {
      // The timer fired: what had reached the chip by then goes.
      while (n < held_.size() && n < settings_.buffer_octets && held_[n].t_us <= timer) ++n;
    }
    for (std::size_t i = 0; i < n; ++i) out.push_back(held_[i].octet);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    taken += n;
  }
  return taken;
}

}  // namespace sim
