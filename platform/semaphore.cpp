// The counting semaphore: standard mutex and condition variable, the same
// on every system (platform/sync.h).
#include "platform/sync.h"

namespace plat {

// ---------------------------------------------------------------- Semaphore

Semaphore::Semaphore(unsigned initial, unsigned maximum)
    : count_(initial < maximum ? initial : maximum), max_(maximum) {}

bool Semaphore::release(unsigned n) {
  // Notified under the lock: a waiter that wakes may destroy the semaphore
  // as soon as it returns (a blocking request's completion does), which must
  // not happen while this call still touches it.
  std::lock_guard<std::mutex> lk(m_);
  if (n > max_ - count_) return false;
  count_ += n;
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  return true;
}

void Semaphore::acquire() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::try_acquire_for(std::uint32_t ms) {
  std::unique_lock<std::mutex> lk(m_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return count_ > 0; })) {
    return false;
  }
  --count_;
  return true;
}

bool Semaphore::try_acquire() {
  std::lock_guard<std::mutex> lk(m_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

}  // namespace plat
