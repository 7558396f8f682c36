// The per-port records of the link: what the reader thread hands over
// (SerialChannel), the test hooks and thread control (PortControl), and the
// receiver and master variables (StationState), grouped in one LinkPort.
//
// Threads: the receiver, the master machine and the transmitter run on the
// port's master thread and own every plain field. The four timers are
// advanced from the timer thread, the reader thread fills the octet fields,
// and application threads store the hooks and the delegates: those fields
// are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "link/frame.h"
#include "link/include/corbuslink.h"

namespace lnk {

enum class ReceiveState : std::uint8_t {
  IDLE = 0,
  PREAMBLE = 1,
  HEADER = 2,
  HEADER_CRC = 3,
  DATA = 4,
  DATA_CRC = 5,
};

enum class MasterState : std::uint8_t {
  IDLE = 1,
  NO_TOKEN = 2,
  POLL_FOR_MASTER = 3,
  PASS_TOKEN = 4,
  USE_TOKEN = 5,
  WAIT_FOR_REPLY = 6,
  DONE_WITH_TOKEN = 7,
};

// State names for traces; "?" for a value outside the machine.
std::string_view receive_state_name(ReceiveState s);
std::string_view master_state_name(MasterState s);

inline constexpr std::uint16_t kDefaultReplyTimeout = 125;
inline constexpr std::uint16_t kDefaultFrameAbortTimeout = 125;
inline constexpr std::uint8_t kTokenDropOff = 255;
// The saved request holds one octet more than the largest frame's data.
inline constexpr std::size_t kLastRequestCapacity = 502;

// What the reader thread hands to the master thread, one octet per cycle.
struct SerialChannel {
  std::uint8_t portId = 0;
  std::atomic<std::uint32_t> Active{0};  // 0 marks the entry free
  std::atomic<std::uint8_t> DataRegister{0};
  std::atomic<bool> DataAvailable{false};
  std::atomic<bool> ReceiveError{false};
};

// Thread control and the test hooks, stored by application threads. The
// semaphores, thread handles and the serial handle belong to the threaded
// side of the link and live beside this record.
struct PortControl {
  std::uint8_t portId = 0;
  std::atomic<std::uint32_t> Running{0};  // 0 marks the entry free
  std::atomic<bool> Stop{false};
  std::atomic<bool> Jamming{false};
  std::atomic<bool> CorruptNextChecksum{false};
  std::atomic<std::uint8_t> TokenDropAddress{kTokenDropOff};
  std::atomic<std::uint32_t> MasterServicesDisabled{0};
  std::atomic<std::uint32_t> FramingDisabled{0};
};

// The last DataExpectingReply given to the transmitter, kept for resends.
struct SavedRequest {
  std::uint8_t Destination = 0;
  std::uint8_t Type = 0;
  std::uint16_t Length = 0;
  std::array<std::uint8_t, kLastRequestCapacity> Data{};
};

struct StationState {
  std::uint8_t portId = 0;
  std::atomic<std::uint32_t> InUse{0};  // 0 marks the entry free
  std::atomic<TokenObtainedDelegate> TokenObtained{nullptr};
  std::atomic<UpcallDelegate> Upcall{nullptr};
  std::uint8_t maxMaster = 0;
  std::uint8_t maxInfoFrames = 1;
  std::uint8_t TS = 0;  // this station

  // Timers in ms, advanced by 2 from the timer thread (link_timer_tick).
  std::atomic<std::uint32_t> SilenceTimer{0};
  std::atomic<std::uint32_t> AnswerTimer{0};
  std::atomic<std::uint32_t> TokenAgeTimer{0};
  std::atomic<std::uint16_t> PollTimer{0};

  // Receiver.
  ReceiveState receive_state = ReceiveState::IDLE;
  std::atomic<std::uint16_t> FrameAbortTimeout{kDefaultFrameAbortTimeout};
  std::uint16_t EventCount = 0;
  std::uint8_t HeaderCRC = 0;
  std::uint16_t DataCRC = 0;
  std::uint16_t Index = 0;
  std::uint8_t FrameType = 0;
  std::uint8_t DestinationAddress = 0;
  std::uint8_t SourceAddress = 0;
  std::uint16_t DataLength = 0;
  std::array<std::uint8_t, kMaxDataLength> InputBuffer{};
  bool ReceivedValidFrame = false;
  bool ReceivedInvalidFrame = false;
  bool WatchEvents = false;
  std::atomic<bool> ImmediateUpcall{false};

  // Master machine.
  MasterState master_state = MasterState::IDLE;
  std::uint8_t NS = 0;  // next station
  std::uint8_t PS = 0;  // poll station
  std::uint8_t TokenCount = 0;
  std::uint8_t FrameCount = 0;
  std::uint8_t RetryCount = 0;
  bool SoleMaster = false;
  std::atomic<std::uint16_t> ReplyTimeout{kDefaultReplyTimeout};
  bool NoReplyPending = true;
  bool Answering = false;
  bool SendMore = true;
  bool TokenJustReceived = false;
  // Who passed this station the token it holds or last held.
  std::uint8_t TokenFrom = 0;
  // Tokens passed again by that station while this one still used the token.
  std::atomic<std::uint64_t> RepeatedTokensDropped{0};
  std::atomic<std::uint8_t> MaxRequestResend{0};
  std::uint8_t ResendCount = 0;
  bool ResendPending = false;
  // Frames set aside by the layer above as answers to other requests during
  // the present wait for a reply.
  std::uint8_t RepliesSetAside = 0;
  SavedRequest LastRequest;
  std::uint16_t FrameOctets = 0;
};

// What the echo filter (echo.h) holds: the frame last written, and how many
// of its octets have come back so far. The master thread's, but for the
// count of echoes dropped, which the port's counters show.
struct EchoFilter {
  std::array<std::uint8_t, kMaxFrameOctets> expected{};
  std::uint16_t length = 0;        // 0: no frame expected back
  std::uint16_t matched = 0;       // octets of it held
  std::uint32_t held_silence = 0;  // SilenceTimer when the last of them came
  std::uint32_t generation = 0;    // frames written
  std::atomic<std::uint64_t> dropped{0};
};

struct LinkPort {
  // The link's own copy of the port name, handed to both delegates. Set
  // before the port's threads start; must outlive them.
  const char* PortName = "";
  PortControl control;
  SerialChannel channel;
  StationState station;
  EchoFilter echo;
};

// The timer's 2 ms step: the only way time reaches the core.
void link_timer_tick(LinkPort& port);

// The values a port entry takes when a port starts. Fields not named keep
// what the entry held, except the immediate upcall and a pending resend,
// which a new session must not inherit from the last one.
void port_set_start_values(LinkPort& port);

enum class ConfigureResult : std::uint8_t {
  Ok = 0,
  BadMaxMaster = 1,      // not 0..127
  BadMaxInfoFrames = 2,  // below 1
  BadThisStation = 3,    // not 0..127, or above maxMaster
};

// Stores the station's configuration. maxInfoFrames above 255 is held as 255.
ConfigureResult station_configure(StationState& st, std::int32_t maxMaster,
                                  std::int32_t maxInfoFrames, std::int32_t thisStation,
                                  TokenObtainedDelegate tokenObtained, UpcallDelegate upcall);

// The reader thread's hand-over of one octet: the octet and its error flag
// first, DataAvailable last.
void channel_deliver_octet(SerialChannel& ch, std::uint8_t octet, bool receive_error);

}  // namespace lnk
