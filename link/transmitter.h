// The frame transmitter: medium-access rules, the turnaround pause, and the
// frame written octet by octet under the port lock.
#pragma once

#include <cstdint>
#include <span>

#include "link/frame.h"
#include "link/line_io.h"
#include "link/port.h"

namespace lnk {

inline constexpr std::uint8_t kSent = 0;
inline constexpr std::uint8_t kRefused = 1;

// The token may already be gone this long after it arrived.
inline constexpr std::uint32_t kTokenAgeLimit = 96;
// An answer later than this after the request was handed up is refused.
inline constexpr std::uint32_t kAnswerDeadline = 45;
// Silence kept on the line before the first octet of a frame.
inline constexpr std::uint32_t kTurnaroundSilence = 3;

// Writes one frame with source TS. Returns kSent, or kRefused when a
// medium-access rule refused it, the line is jammed, or the data is longer
// than 501 octets (then nothing is written and nothing saved). A
// DataExpectingReply within the limit is saved in LastRequest even when it
// is then refused.
std::uint8_t transmit(LinkPort& port, LineIo& io, FrameType type, std::uint8_t destination,
                      std::span<const std::uint8_t> data);

// The same for a caller's pointer and length; a null pointer with a nonzero
// length is refused.
std::uint8_t transmit(LinkPort& port, LineIo& io, FrameType type, std::uint8_t destination,
                      const std::uint8_t* data, std::uint16_t length);

// Reads what is pending after a token was received: 0 when nothing was
// pending or it was exactly a repetition of that token (now dropped), 1 when
// something else is on the line.
std::uint8_t repeated_token_check(LinkPort& port, LineIo& io);

// Reply wait and frame abort time-out for a request sent with reply time-out
// t: q + 125 - (q mod 125) with q = t / 4 (512 gives 250, 0 gives 125).
constexpr std::uint16_t reply_timeout_for(std::uint16_t t) {
  const unsigned q = t / 4u;
  return static_cast<std::uint16_t>(q + 125u - (q % 125u));
}

// A data frame of the layer above: a DataExpectingReply when
// `expecting_reply`, which also sets ReplyTimeout and FrameAbortTimeout from
// `reply_timeout` whatever the transmit result; else a DataNotExpectingReply.
std::uint8_t send_data_frame(LinkPort& port, LineIo& io, std::uint8_t destination,
                             const std::uint8_t* data, std::uint16_t length,
                             bool expecting_reply, std::uint16_t reply_timeout);

}  // namespace lnk
