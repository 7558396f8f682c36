// The frame receiver of a simulated station and of the line log: turns the
// octets heard on the line, with the time each one ended, into frames. It is
// the controller's own receiver, written apart from the link's so that the
// two are checked against each other rather than sharing their mistakes; it
// shares only the check tables of link/frame.h, which are fixed by the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "link/frame.h"

namespace sim {

// One frame as heard. A frame whose header check failed carries no
// trustworthy fields; one whose data check failed has its data as received.
struct HeardFrame {
  enum class Check : std::uint8_t { Good, BadHeader, BadData, TooLong, Cut };
  Check check = Check::Good;
  std::uint8_t type = 0;
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t start_us = 0;  // end of its first preamble octet
  std::uint64_t end_us = 0;    // end of its last octet
  bool good() const { return check == Check::Good; }
};

const char* check_name(HeardFrame::Check c);

class FrameReceiver {
 public:
  // A silence longer than this inside a frame abandons it (reported as Cut).
  explicit FrameReceiver(std::uint64_t abort_us = 100'000) : abort_us_(abort_us) {}

  // Feeds one octet that ended at t_us. Returns a frame when this octet
  // completed one, or ended one early (bad header, too long, a silence
  // inside the frame: the octet then starts over in the idle state).
  std::optional<HeardFrame> feed(std::uint8_t octet, std::uint64_t t_us);

  // Reports a frame cut off by silence once `now_us` is past the abort time.
  std::optional<HeardFrame> poll(std::uint64_t now_us);

  bool idle() const { return state_ == State::Idle; }

 private:
  enum class State : std::uint8_t { Idle, Preamble, Header, Data };

  std::optional<HeardFrame> step(std::uint8_t octet, std::uint64_t t_us);
  HeardFrame take(HeardFrame::Check check, std::uint64_t t_us);

  std::uint64_t abort_us_;
  State state_ = State::Idle;
  std::uint64_t last_us_ = 0;
  std::size_t index_ = 0;
  std::uint8_t header_crc_ = lnk::kHeaderCrcInitial;
  std::uint16_t data_crc_ = lnk::kDataCrcInitial;
  std::uint16_t length_ = 0;
  HeardFrame frame_;
};

}  // namespace sim
