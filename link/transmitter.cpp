#include "link/transmitter.h"

#include <array>
#include <cstring>

#include "link/echo.h"

namespace lnk {

namespace {

// Standard masters may follow a frame with one pad octet 0xFF. A lone 0xFF
// pending right after a frame is that pad, not the start of another frame
// (which begins with 0x55): the line is free.
constexpr std::uint8_t kPadOctet = 0xFF;

// Step 4b: true when an octet other than a lone pad is pending. Our own
// frame coming back (an echoing adapter) is not someone else sending.
bool line_busy(LinkPort& port, LineIo& io) {
  LineLook look(port, io);
  std::uint8_t octet = 0;
  if (!look.next(octet)) return false;
  if (octet != kPadOctet) return true;
  return look.next(octet);
}

}  // namespace

std::uint8_t repeated_token_check(LinkPort& port, LineIo& io) {
  const StationState& st = port.station;
  // The Token this station has just received from SourceAddress; its header
  // check octet (position 7) is not compared.
  const std::array<std::uint8_t, 7> pattern = {
      kPreamble1, kPreamble2, to_code(FrameType::Token), st.TS, st.SourceAddress, 0x00, 0x00};

  // Our own last frame coming back (an echoing adapter) is passed over.
  LineLook look(port, io);
  std::uint8_t octet = 0;
  if (!look.next(octet)) return 0;  // nothing pending
  if (octet == kPadOctet) {
    // The pad after the token just received; what follows decides.
    if (!look.next(octet)) return 0;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && !look.next(octet)) return 1;  // input ended inside a frame
    if (i < pattern.size() && octet != pattern[i]) return 1;
  }
  return 0;  // a repeated token, read and dropped
}

std::uint8_t transmit(LinkPort& port, LineIo& io, FrameType type, std::uint8_t destination,
                      std::span<const std::uint8_t> data) {
  // No receiver accepts more than 501 data octets, and the saved request
  // holds no more than that: such a frame never reaches the line.
  if (data.size() > kMaxDataLength) return kRefused;

  StationState& st = port.station;
  PortControl& pc = port.control;

  io.discard_output();

  if (type == FrameType::DataExpectingReply) {
    // Saved before the access rules so that a refused request can be resent.
    SavedRequest& saved = st.LastRequest;
    saved.Destination = destination;
    saved.Type = to_code(type);
    saved.Length = static_cast<std::uint16_t>(data.size());
    // A resend passes the saved data itself: the copy may overlap.
    if (!data.empty()) std::memmove(saved.Data.data(), data.data(), data.size());
  }

  if (pc.MasterServicesDisabled.load() == 0) {
    if (st.TokenJustReceived) {
      // a: the first frame of a token visit.
      if (st.TokenAgeTimer.load() > kTokenAgeLimit) {
        io.discard_input();
        return kRefused;
      }
      if (repeated_token_check(port, io) != 0) {
        io.discard_input();
        return kRefused;
      }
      st.TokenJustReceived = false;
      st.TokenAgeTimer.store(0);
      io.discard_input();
    } else if (line_busy(port, io)) {
      // b: someone else is sending.
      io.discard_input();
      return kRefused;
    }
    // c: jammed, or an answer that comes too late.
    if (pc.Jamming.load()) return kRefused;
    if (st.Answering && st.AnswerTimer.load() > kAnswerDeadline) return kRefused;
    // d: the turnaround pause, once.
    const std::uint32_t silence = st.SilenceTimer.load();
    if (silence < kTurnaroundSilence) io.sleep_ms(kTurnaroundSilence - silence);
  }

  if (type == FrameType::DataExpectingReply) {
    st.NoReplyPending = false;
  } else if (type == FrameType::DataNotExpectingReply) {
    st.NoReplyPending = true;
  }

  // Only a frame with data shows, and uses up, a pending corruption.
  const bool corrupt = !data.empty() && pc.CorruptNextChecksum.exchange(false);
  std::array<std::uint8_t, kMaxFrameOctets> buffer{};
  EncodedFrame encoded;
  if (encode_frame(to_code(type), destination, st.TS, data, pc.FramingDisabled.load() != 0,
                   corrupt, buffer, encoded) != EncodeResult::Ok) {
    return kRefused;  // not reached: the length was checked above
  }

  LineLock lock(io);
  for (std::size_t i = 0; i < encoded.length; ++i) {
    io.write_octet(buffer[i]);
    st.SilenceTimer.store(0);
  }
  st.FrameOctets = encoded.frame_octets;
  if (encoded.length > 0) {
    io.frame_written(std::span(buffer.data(), encoded.length));
    echo_expect(port, std::span(buffer.data(), encoded.length));
  }
  return kSent;
}

std::uint8_t transmit(LinkPort& port, LineIo& io, FrameType type, std::uint8_t destination,
                      const std::uint8_t* data, std::uint16_t length) {
  if (length > 0 && data == nullptr) return kRefused;
  return transmit(port, io, type, destination,
                  std::span<const std::uint8_t>(data, data == nullptr ? 0 : length));
}

std::uint8_t send_data_frame(LinkPort& port, LineIo& io, std::uint8_t destination,
                             const std::uint8_t* data, std::uint16_t length,
                             bool expecting_reply, std::uint16_t reply_timeout) {
  const FrameType type =
      expecting_reply ? FrameType::DataExpectingReply : FrameType::DataNotExpectingReply;
  const std::uint8_t result = transmit(port, io, type, destination, data, length);
  if (expecting_reply) {
    const std::uint16_t t = reply_timeout_for(reply_timeout);
    port.station.ReplyTimeout.store(t);
    port.station.FrameAbortTimeout.store(t);
  }
  return result;
}

}  // namespace lnk
