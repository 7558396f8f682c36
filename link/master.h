// The token and master state machine of one station: receives and passes
// the token, polls for masters, generates a token when the line falls
// silent, offers the token to the layer above, waits for replies and hands
// frames and request outcomes up.
#pragma once

#include <cstdint>

#include "link/line_io.h"
#include "link/port.h"

namespace lnk {

// Frames set aside during one wait for a reply (answers to other requests)
// after which the wait ends as an unexpected frame: a station that keeps
// talking of something else must not hold the token for ever.
inline constexpr std::uint8_t kRepliesSetAsideMax = 4;
// Silence after which the token counts as lost.
inline constexpr std::uint32_t kNoTokenSilence = 500;
// Slot per station address when generating a token.
inline constexpr std::uint32_t kSlot = 13;
// Usage timeout: token use by the successor, answer to a poll.
inline constexpr std::uint32_t kUsageTimeout = 48;
// More events than this prove that another station is active.
inline constexpr std::uint16_t kMinEvents = 4;
// Token pass retries before a new successor is searched.
inline constexpr std::uint8_t kTokenRetries = 1;
// Tokens passed between two polls for masters.
inline constexpr std::uint8_t kPollEvery = 50;
// PollTimer value that forces a maintenance poll.
inline constexpr std::uint16_t kForcedPollTime = 5000;
// In NO_TOKEN, a silence above this starts the count again.
inline constexpr std::uint32_t kSilenceRestart = 2177;

// The reply-wait rule: after a request of `frame_octets` octets, a reply can
// only be on its way while SilenceTimer <= FrameOctets / 4 + 3.5 (4 octets
// per ms), truncated; (F + 14) / 4 is that value exactly.
constexpr std::uint32_t reply_wait_limit(std::uint16_t frame_octets) {
  return (static_cast<std::uint32_t>(frame_octets) + 14u) / 4u;
}

// Sets the station up for its first cycle, and again whenever a frame the
// machine composes itself is refused. Leaves the master and receive states,
// FrameCount, EventCount, PollTimer and the resend variables alone.
void station_initialise(LinkPort& port, LineIo& io);

// Runs the machine until it waits for something.
void master_step(LinkPort& port, LineIo& io);

// Hands a frame or an outcome up, holding back a no-reply while resends are
// left.
void deliver(LinkPort& port, const std::uint8_t* data, std::uint8_t source,
             std::uint16_t length, UpcallStatus status);

// Offers the token: a pending resend goes out, otherwise the layer above is
// asked. Nonzero when a frame was sent (or a resend tried).
std::uint8_t token_offer(LinkPort& port, LineIo& io);

// Calls the upcall delegate, if one is set, and returns its UpcallResult
// (UpcallTaken when none is set).
std::uint8_t call_upcall(LinkPort& port, const std::uint8_t* data, std::int32_t source,
                         std::int32_t length, UpcallStatus status);

}  // namespace lnk
