// The port lock: taken by the reader thread around each read, by the
// transmitter for a whole frame, and by a packet jam from CorbusLink_PacketJam
// until CorbusLink_StopPacketJam.
//
// Unlike a mutex it may be given back by a thread other than the one that
// took it: a jam is ended by StopPacketJam, and a jammed port may be closed,
// from any thread, without undefined behaviour. It is not recursive.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lnk {

class PortLock {
 public:
  PortLock() = default;
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  void lock() {
    std::unique_lock<std::mutex> guard(m_);
    cv_.wait(guard, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> guard(m_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace lnk
