#include "sim/frame_rx.h"

#include <utility>

namespace sim {

const char* check_name(HeardFrame::Check c) {
  switch (c) {
    case HeardFrame::Check::Good:
      return "ok";
    case HeardFrame::Check::BadHeader:
      return "bad header check";
    case HeardFrame::Check::BadData:
      return "bad data check";
    case HeardFrame::Check::TooLong:
      return "too long";
    case HeardFrame::Check::Cut:
      return "cut off";
  }
  return "?";
}

HeardFrame FrameReceiver::take(HeardFrame::Check check, std::uint64_t t_us) {
  HeardFrame f = std::move(frame_);
  f.check = check;
  f.end_us = t_us;
  frame_ = HeardFrame{};
  state_ = State::Idle;
  return f;
}

std::optional<HeardFrame> FrameReceiver::poll(std::uint64_t now_us) {
  if (state_ == State::Header || state_ == State::Data) {
    if (now_us > last_us_ && now_us - last_us_ > abort_us_) return take(HeardFrame::Check::Cut, last_us_);
  }
  if (state_ == State::Preamble && now_us > last_us_ && now_us - last_us_ > abort_us_) {
    state_ = State::Idle;
  }
  return std::nullopt;
}

std::optional<HeardFrame> FrameReceiver::feed(std::uint8_t octet, std::uint64_t t_us) {
  // A silence inside a frame abandons it; the octet then begins afresh.
  if (state_ != State::Idle && t_us > last_us_ && t_us - last_us_ > abort_us_) {
    if (state_ == State::Header || state_ == State::Data) {
      HeardFrame cut = take(HeardFrame::Check::Cut, last_us_);
      last_us_ = t_us;
      std::optional<HeardFrame> next = step(octet, t_us);
      // The new octet cannot complete a frame on its own; it only starts one.
      (void)next;
      return cut;
    }
    state_ = State::Idle;
  }
  last_us_ = t_us;
  return step(octet, t_us);
}

std::optional<HeardFrame> FrameReceiver::step(std::uint8_t octet, std::uint64_t t_us) {
  switch (state_) {
    case State::Idle:
      if (octet == lnk::kPreamble1) {
        state_ = State::Preamble;
        frame_ = HeardFrame{};
        frame_.start_us = t_us;
      }
      return std::nullopt;

    case State::Preamble:
      if (octet == lnk::kPreamble1) {
        frame_.start_us = t_us;  // a repeated first preamble octet
      } else if (octet == lnk::kPreamble2) {
        state_ = State::Header;
        index_ = 0;
        header_crc_ = lnk::kHeaderCrcInitial;
      } else {
        state_ = State::Idle;
      }
      return std::nullopt;

    case State::Header:
      header_crc_ = lnk::header_crc_update(header_crc_, octet);
      switch (index_++) {
        case 0:
          frame_.type = octet;
          return std::nullopt;
        case 1:
          frame_.destination = octet;
          return std::nullopt;
        case 2:
          frame_.source = octet;
          return std::nullopt;
        case 3:
          length_ = static_cast<std::uint16_t>(octet << 8);
          return std::nullopt;
        case 4:
          length_ = static_cast<std::uint16_t>(length_ | octet);
          return std::nullopt;
        default:
          break;
      }
      if (header_crc_ != lnk::kHeaderCrcResidue) return take(HeardFrame::Check::BadHeader, t_us);
      if (length_ > lnk::kMaxDataLength) return take(HeardFrame::Check::TooLong, t_us);
      if (length_ == 0) return take(HeardFrame::Check::Good, t_us);
      state_ = State::Data;
      index_ = 0;
      data_crc_ = lnk::kDataCrcInitial;
      frame_.data.reserve(length_);
      return std::nullopt;

    case State::Data:
      data_crc_ = lnk::data_crc_update(data_crc_, octet);
      if (index_ < length_) frame_.data.push_back(octet);
      if (++index_ < static_cast<std::size_t>(length_) + 2) return std::nullopt;
      return take(data_crc_ == lnk::kDataCrcResidue ? HeardFrame::Check::Good
                                                    : HeardFrame::Check::BadData,
                  t_us);
  }
  return std::nullopt;
}

}  // namespace sim
