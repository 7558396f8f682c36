// MS/TP frames as ANSI/ASHRAE 135 clause 9 defines them, and the receive
// frame state machine. Written from the standard for the independent test
// peer; it shares no code with the project's own link.
//
// Frame on the wire:
//   0x55 0xFF  type  destination  source  length(MSB) length(LSB)  header-CRC
//   [ data (length octets)  data-CRC (LSB first, MSB) ]   -- only when length > 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace peer {

enum class FrameType : std::uint8_t {
  Token = 0,
  PollForMaster = 1,
  ReplyToPollForMaster = 2,
  TestRequest = 3,
  TestResponse = 4,
  DataExpectingReply = 5,
  DataNotExpectingReply = 6,
  ReplyPostponed = 7,
};

inline constexpr std::uint8_t kPreamble1 = 0x55;
inline constexpr std::uint8_t kPreamble2 = 0xFF;
inline constexpr std::uint8_t kBroadcast = 255;
inline constexpr std::size_t kHeaderOctets = 8;  // preamble, 5 header octets, header CRC
// Largest data field of the standard's frame types 0..7 (one NPDU).
inline constexpr std::size_t kMaxData = 501;

// Header CRC: polynomial x^8 + x^7 + 1 over type, destination, source and
// the two length octets, starting from 0xFF, sent as its ones' complement.
// Running it over the five octets and the received CRC leaves 0x55.
std::uint8_t header_crc_step(std::uint8_t octet, std::uint8_t crc);
inline constexpr std::uint8_t kHeaderCrcInit = 0xFF;
inline constexpr std::uint8_t kHeaderCrcResidue = 0x55;

// Data CRC: CRC-CCITT x^16 + x^12 + x^5 + 1, LSB first, starting from
// 0xFFFF, sent as its ones' complement, low octet first. Running it over the
// data and both CRC octets leaves 0xF0B8.
std::uint16_t data_crc_step(std::uint8_t octet, std::uint16_t crc);
inline constexpr std::uint16_t kDataCrcInit = 0xFFFF;
inline constexpr std::uint16_t kDataCrcResidue = 0xF0B8;

// The whole frame, ready to send. Data longer than 65535 octets cannot be
// framed: the result is empty.
std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::uint8_t destination,
                                       std::uint8_t source, std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------
// Receive frame state machine.

enum class RxState : std::uint8_t { Idle, Preamble, Header, Data, SkipData };

// Why a frame was received invalid.
enum class BadFrame : std::uint8_t {
  None,
  HeaderCrc,   // header CRC did not check
  DataCrc,     // data CRC did not check
  TooLong,     // length beyond the input buffer: the data is skipped
  Timeout,     // silence longer than Tframe_abort inside header or data
  LineError,   // the UART reported a framing, parity or overrun error
};

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;
};

struct Receiver {
  // Settings.
  std::uint8_t this_station = 0;
  std::size_t input_buffer_size = kMaxData;
  std::uint64_t frame_abort_us = 10'000;  // Tframe_abort

  // State, named as in the standard.
  RxState state = RxState::Idle;
  std::uint64_t last_event_us = 0;  // SilenceTimer runs from here
  std::uint32_t event_count = 0;    // EventCount: octets and errors seen
  std::size_t index = 0;
  std::uint8_t header_crc = 0;
  std::uint16_t data_crc = 0;
  std::size_t data_length = 0;
  bool for_us = false;
  Frame frame;  // the frame being assembled, then the one received

  // Results for the master node state machine to take.
  bool received_valid_frame = false;
  bool received_invalid_frame = false;
  BadFrame why_invalid = BadFrame::None;  // of the latest invalid frame
  std::uint32_t invalid_frames = 0;       // invalid frames seen so far
};

// One octet from the line at time now_us.
void rx_octet(Receiver& rx, std::uint8_t octet, std::uint64_t now_us);
// A receive error (framing, parity, overrun) at now_us.
void rx_error(Receiver& rx, std::uint64_t now_us);
// The Tframe_abort check, to be run while no octets come.
void rx_tick(Receiver& rx, std::uint64_t now_us);

const char* frame_type_name(std::uint8_t type);
const char* bad_frame_name(BadFrame why);

}  // namespace peer
