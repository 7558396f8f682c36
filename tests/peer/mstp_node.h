// The MS/TP master node state machine of ANSI/ASHRAE 135 clause 9, for the
// independent test peer. Time comes in as an argument (microseconds on any
// monotonic clock) and frames go out through NodeIo, so the machine can be
// driven by a real line or by a test that sets the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tests/peer/mstp_frame.h"

namespace peer {

enum class MasterState : std::uint8_t {
  Initialize,
  Idle,
  UseToken,
  WaitForReply,
  DoneWithToken,
  PassToken,
  NoToken,
  PollForMaster,
  AnswerDataRequest,
};

// The standard's timing parameters, in microseconds where they are times.
struct Timing {
  std::uint64_t no_token = 500'000;       // Tno_token
  std::uint64_t slot = 10'000;            // Tslot
  std::uint64_t usage_timeout = 50'000;   // Tusage_timeout, 20..100 ms
  std::uint64_t reply_timeout = 255'000;  // Treply_timeout
  std::uint64_t reply_delay = 250'000;    // Treply_delay: answer or postpone by then
  std::uint64_t frame_abort = 10'000;     // Tframe_abort, 60 bit times..100 ms
  std::uint32_t turnaround_bits = 40;     // Tturnaround
};

inline constexpr unsigned kNpoll = 50;       // tokens between maintenance polls
inline constexpr unsigned kNretryToken = 1;  // token resends before looking for a successor
inline constexpr unsigned kNminOctets = 4;   // octets that prove another node is active

// How this node answers a Data Expecting Reply (and a Test_Request)
// addressed to it.
enum class AnswerMode : std::uint8_t {
  Echo,      // Data Not Expecting Reply (Test_Response) with the request's data
  Fixed,     // Data Not Expecting Reply with fixed data (Test_Request: echoed)
  Postpone,  // Reply Postponed at once
  Silent,    // no answer at all (not standard: plays a station that died)
};

// A request this node sends when it holds the token.
struct Request {
  std::uint8_t destination = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t every = 0;  // 0: once; N: at every N-th token visit
};

struct NodeConfig {
  std::uint8_t station = 1;          // TS
  std::uint8_t max_master = 127;     // Nmax_master
  std::uint8_t max_info_frames = 1;  // Nmax_info_frames
  std::uint32_t baud = 38400;
  std::size_t max_data = kMaxData;  // InputBufferSize
  Timing timing;
  AnswerMode answer = AnswerMode::Echo;
  std::vector<std::uint8_t> fixed_answer;
  std::uint64_t answer_after_us = 0;  // time taken to prepare an answer
  std::optional<Request> request;
};

enum class EventKind : std::uint8_t {
  TokenReceived,           // from
  TokenPassed,             // to (retry: a resend)
  PollSent,                // to
  ReplyToPollSent,         // to
  PollAnsweredBy,          // from
  SoleMaster,              // no other master answered a poll
  TokenLost,               // silence reached Tno_token
  DataReceived,            // from, to, frame_type, data
  ReplySent,               // to, frame_type, data
  ReplyPostponedSent,      // to
  NoReplySent,             // to (silent answer mode)
  RequestSent,             // to, data
  ReplyReceived,           // from, frame_type, data
  ReplyPostponedReceived,  // from
  ReplyTimeout,            // to: the station that did not answer
  BadFrame,                // reason
  UnexpectedFrame,         // from, to, frame_type: while waiting for a reply or a poll answer
  IgnoredFrame,            // from, to, frame_type: a valid frame the current state had no use for
};

struct Event {
  std::uint64_t t_us = 0;
  EventKind kind = EventKind::TokenReceived;
  int from = -1;
  int to = -1;
  int frame_type = -1;
  bool retry = false;
  peer::BadFrame reason = peer::BadFrame::None;
  std::vector<std::uint8_t> data;
};

struct NodeIo {
  // Puts one frame on the line, not before `not_before_us`. Returns when its
  // last octet will have left the line, or nothing when the line failed.
  std::function<std::optional<std::uint64_t>(std::span<const std::uint8_t> frame,
                                             std::uint64_t not_before_us)>
      send;
  std::function<void(const Event&)> event;
};

struct Node {
  NodeConfig config;
  NodeIo io;
  Receiver rx;

  // The standard's variables.
  MasterState state = MasterState::Initialize;
  std::uint8_t ns = 0;  // NS: next station
  std::uint8_t ps = 0;  // PS: poll station
  unsigned token_count = 0;
  unsigned frame_count = 0;
  unsigned retry_count = 0;
  bool sole_master = false;

  std::uint64_t tx_end_us = 0;         // our last octet leaves the line
  std::deque<Frame> queue;             // frames waiting for the token
  Frame request_in;                    // the request being answered
  std::uint64_t request_in_us = 0;     // when it was received
  int awaiting = -1;                   // station whose reply we wait for
  std::uint64_t token_visits = 0;
  bool request_queued_once = false;
  std::uint32_t invalid_reported = 0;
  bool line_failed = false;
};

// Sets the node up (INITIALIZE) at time now_us; it then runs in IDLE.
void node_start(Node& node, std::uint64_t now_us);
// Octets and receive errors from the line, and the passing of time.
void node_octet(Node& node, std::uint8_t octet, std::uint64_t now_us);
void node_line_error(Node& node, std::uint64_t now_us);
void node_tick(Node& node, std::uint64_t now_us);

// SilenceTimer: time since the last octet heard or sent.
std::uint64_t silence_us(const Node& node, std::uint64_t now_us);

const char* master_state_name(MasterState s);
const char* event_name(EventKind k);

}  // namespace peer
