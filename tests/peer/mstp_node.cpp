#include "tests/peer/mstp_node.h"

#include <algorithm>
#include <utility>

namespace peer {

namespace {

constexpr std::uint8_t type_of(FrameType t) { return static_cast<std::uint8_t>(t); }

bool is_type(const Frame& f, FrameType t) { return f.type == type_of(t); }

void emit(Node& n, Event e, std::uint64_t now) {
  e.t_us = now;
  if (n.io.event) n.io.event(e);
}

void emit_simple(Node& n, EventKind kind, std::uint64_t now, int from = -1, int to = -1) {
  Event e;
  e.kind = kind;
  e.from = from;
  e.to = to;
  emit(n, std::move(e), now);
}

void emit_frame(Node& n, EventKind kind, const Frame& f, std::uint64_t now) {
  Event e;
  e.kind = kind;
  e.from = f.source;
  e.to = f.destination;
  e.frame_type = f.type;
  e.data = f.data;
  emit(n, std::move(e), now);
}

std::uint8_t next_after(const Node& n, std::uint8_t station) {
  return static_cast<std::uint8_t>((station + 1u) % (n.config.max_master + 1u));
}

std::uint64_t turnaround_us(const Node& n) {
  return static_cast<std::uint64_t>(n.config.timing.turnaround_bits) * 1'000'000ULL / n.config.baud;
}

// SendFrame: octets go out no sooner than Tturnaround after the last octet
// heard; the silence timer then runs from the end of our own frame.
bool send(Node& n, FrameType type, std::uint8_t dest, std::span<const std::uint8_t> data) {
  if (n.line_failed) return false;
  const std::vector<std::uint8_t> f = encode_frame(type_of(type), dest, n.config.station, data);
  if (f.empty() || !n.io.send) {
    n.line_failed = true;
    return false;
  }
  const std::optional<std::uint64_t> end = n.io.send(f, n.rx.last_event_us + turnaround_us(n));
  if (!end) {
    n.line_failed = true;
    return false;
  }
  n.tx_end_us = std::max(n.tx_end_us, *end);
  return true;
}

void send_token(Node& n, std::uint64_t now, bool retry) {
  send(n, FrameType::Token, n.ns, {});
  Event e;
  e.kind = EventKind::TokenPassed;
  e.to = n.ns;
  e.retry = retry;
  emit(n, std::move(e), now);
}

void send_poll(Node& n, std::uint64_t now) {
  send(n, FrameType::PollForMaster, n.ps, {});
  emit_simple(n, EventKind::PollSent, now, -1, n.ps);
}

// Entering USE_TOKEN with a fresh token: count the visit and queue the
// configured request when it is due.
void use_new_token(Node& n) {
  n.frame_count = 0;
  ++n.token_visits;
  if (!n.config.request || !n.queue.empty()) return;
  const Request& r = *n.config.request;
  const bool due = r.every == 0 ? !n.request_queued_once : (n.token_visits - 1) % r.every == 0;
  if (!due) return;
  n.queue.push_back(Frame{type_of(FrameType::DataExpectingReply), r.destination, n.config.station, r.data});
  n.request_queued_once = true;
}

// One pass of the master node state machine. Returns true when it made a
// transition, so the caller runs it again at once.
bool master_step(Node& n, std::uint64_t now) {
  const Timing& t = n.config.timing;
  const std::uint8_t ts = n.config.station;
  Receiver& rx = n.rx;
  const std::uint64_t silence = silence_us(n, now);

  switch (n.state) {
    case MasterState::Initialize:
      // DoneInitializing: next station unknown; poll at the first token.
      n.ns = ts;
      n.ps = ts;
      n.token_count = kNpoll;
      n.sole_master = false;
      rx.received_valid_frame = false;
      rx.received_invalid_frame = false;
      n.state = MasterState::Idle;
      return true;

    case MasterState::Idle: {
      if (rx.received_invalid_frame) {  // ReceivedInvalidFrame
        rx.received_invalid_frame = false;
        return true;
      }
      if (rx.received_valid_frame) {
        rx.received_valid_frame = false;
        const Frame& f = rx.frame;
        const bool to_us = f.destination == ts;
        if (to_us && is_type(f, FrameType::Token)) {  // ReceivedToken
          n.sole_master = false;
          emit_simple(n, EventKind::TokenReceived, now, f.source);
          use_new_token(n);
          n.state = MasterState::UseToken;
          return true;
        }
        if (to_us && is_type(f, FrameType::PollForMaster)) {  // ReceivedPFM
          send(n, FrameType::ReplyToPollForMaster, f.source, {});
          emit_simple(n, EventKind::ReplyToPollSent, now, -1, f.source);
          return true;
        }
        if (is_type(f, FrameType::DataNotExpectingReply) || is_type(f, FrameType::TestResponse)) {
          // ReceivedDataNoReply (to us or broadcast).
          emit_frame(n, EventKind::DataReceived, f, now);
          return true;
        }
        if (to_us && (is_type(f, FrameType::DataExpectingReply) || is_type(f, FrameType::TestRequest))) {
          // ReceivedDataNeedingReply.
          emit_frame(n, EventKind::DataReceived, f, now);
          n.request_in = f;
          n.request_in_us = now;
          n.state = MasterState::AnswerDataRequest;
          return true;
        }
        // ReceivedUnwantedFrame: a broadcast that must not be broadcast,
        // an answer nobody here asked for, a type we do not know.
        emit_frame(n, EventKind::IgnoredFrame, f, now);
        return true;
      }
      if (silence >= t.no_token) {  // LostToken
        rx.event_count = 0;
        emit_simple(n, EventKind::TokenLost, now);
        n.state = MasterState::NoToken;
        return true;
      }
      return false;
    }

    case MasterState::UseToken: {
      if (n.queue.empty()) {  // NothingToSend
        n.frame_count = n.config.max_info_frames;
        n.state = MasterState::DoneWithToken;
        return true;
      }
      Frame f = std::move(n.queue.front());
      n.queue.pop_front();
      const bool expects_reply = is_type(f, FrameType::DataExpectingReply) || is_type(f, FrameType::TestRequest);
      send(n, static_cast<FrameType>(f.type), f.destination, f.data);
      ++n.frame_count;
      Event e;
      e.kind = EventKind::RequestSent;
      e.to = f.destination;
      e.frame_type = f.type;
      e.data = std::move(f.data);
      emit(n, std::move(e), now);
      if (expects_reply && f.destination != kBroadcast) {  // SendAndWait
        n.awaiting = f.destination;
        n.state = MasterState::WaitForReply;
      } else {  // SendNoWait
        n.state = MasterState::DoneWithToken;
      }
      return true;
    }

    case MasterState::WaitForReply: {
      if (rx.received_valid_frame) {
        rx.received_valid_frame = false;
        const Frame& f = rx.frame;
        const bool to_us = f.destination == ts;
        if (to_us && (is_type(f, FrameType::DataNotExpectingReply) || is_type(f, FrameType::TestResponse))) {
          emit_frame(n, EventKind::ReplyReceived, f, now);  // ReceivedReply
          n.state = MasterState::DoneWithToken;
        } else if (to_us && is_type(f, FrameType::ReplyPostponed)) {  // ReceivedPostpone
          emit_simple(n, EventKind::ReplyPostponedReceived, now, f.source);
          n.state = MasterState::DoneWithToken;
        } else {
          // ReceivedUnexpectedFrame: maybe a second token on the line;
          // fall back to IDLE and listen.
          emit_frame(n, EventKind::UnexpectedFrame, f, now);
          n.state = MasterState::Idle;
        }
        n.awaiting = -1;
        return true;
      }
      if (rx.received_invalid_frame) {  // InvalidFrame
        rx.received_invalid_frame = false;
        n.awaiting = -1;
        n.state = MasterState::DoneWithToken;
        return true;
      }
      if (silence >= t.reply_timeout) {  // ReplyTimeout
        emit_simple(n, EventKind::ReplyTimeout, now, -1, n.awaiting);
        n.awaiting = -1;
        n.frame_count = n.config.max_info_frames;
        n.state = MasterState::DoneWithToken;
        return true;
      }
      return false;
    }

    case MasterState::DoneWithToken: {
      const std::uint8_t next_ts = next_after(n, ts);
      const std::uint8_t next_ps = next_after(n, n.ps);
      if (n.frame_count < n.config.max_info_frames) {  // SendAnotherFrame
        n.state = MasterState::UseToken;
        return true;
      }
      if (!n.sole_master && n.ns == ts) {  // NextStationUnknown
        n.ps = next_ts;
        send_poll(n, now);
        n.retry_count = 0;
        n.state = MasterState::PollForMaster;
        return true;
      }
      if (n.sole_master && n.token_count < kNpoll - 1) {  // SoleMaster
        ++n.token_count;
        use_new_token(n);
        n.state = MasterState::UseToken;
        return true;
      }
      if (!n.sole_master && (n.token_count < kNpoll - 1 || n.ns == next_ts)) {  // SendToken
        // No maintenance poll when there is no address between TS and NS.
        ++n.token_count;
        send_token(n, now, false);
        n.retry_count = 0;
        rx.event_count = 0;
        n.state = MasterState::PassToken;
        return true;
      }
      if (next_ps != n.ns) {  // SendMaintenancePFM
        n.ps = next_ps;
        send_poll(n, now);
        n.retry_count = 0;
        n.state = MasterState::PollForMaster;
        return true;
      }
      if (!n.sole_master) {  // ResetMaintenancePFM
        n.ps = ts;
        send_token(n, now, false);
        n.retry_count = 0;
        n.token_count = 1;
        rx.event_count = 0;
        n.state = MasterState::PassToken;
        return true;
      }
      // SoleMasterRestartMaintenancePFM
      n.ps = next_after(n, n.ns);
      send_poll(n, now);
      n.ns = ts;
      n.retry_count = 0;
      n.token_count = 1;
      n.state = MasterState::PollForMaster;
      return true;
    }

    case MasterState::PassToken: {
      if (silence < t.usage_timeout && rx.event_count > kNminOctets) {  // SawTokenUser
        n.state = MasterState::Idle;
        return true;
      }
      if (silence < t.usage_timeout) return false;
      if (n.retry_count < kNretryToken) {  // RetrySendToken
        ++n.retry_count;
        send_token(n, now, true);
        rx.event_count = 0;
        return true;
      }
      // FindNewSuccessor
      n.ps = next_after(n, n.ns);
      send_poll(n, now);
      n.ns = ts;
      n.retry_count = 0;
      n.token_count = 0;
      rx.event_count = 0;
      n.state = MasterState::PollForMaster;
      return true;
    }

    case MasterState::NoToken: {
      const std::uint64_t my_slot = t.no_token + t.slot * ts;
      if (silence < my_slot && rx.event_count > kNminOctets) {  // SawFrame
        n.state = MasterState::Idle;
        return true;
      }
      if (silence >= my_slot) {  // GenerateToken
        n.ps = next_after(n, ts);
        send_poll(n, now);
        n.ns = ts;
        n.token_count = 0;
        rx.event_count = 0;
        n.retry_count = 0;
        n.state = MasterState::PollForMaster;
        return true;
      }
      return false;
    }

    case MasterState::PollForMaster: {
      if (rx.received_valid_frame) {
        rx.received_valid_frame = false;
        const Frame& f = rx.frame;
        if (f.destination == ts && is_type(f, FrameType::ReplyToPollForMaster)) {  // ReceivedReplyToPFM
          n.sole_master = false;
          n.ns = f.source;
          rx.event_count = 0;
          emit_simple(n, EventKind::PollAnsweredBy, now, f.source);
          send_token(n, now, false);
          n.ps = ts;
          n.token_count = 0;
          n.retry_count = 0;
          n.state = MasterState::PassToken;
        } else {  // ReceivedUnexpectedFrame
          emit_frame(n, EventKind::UnexpectedFrame, f, now);
          n.state = MasterState::Idle;
        }
        return true;
      }
      if (silence < t.usage_timeout && !rx.received_invalid_frame) return false;
      rx.received_invalid_frame = false;
      if (n.sole_master) {  // SoleMaster: keep the token
        use_new_token(n);
        n.state = MasterState::UseToken;
      } else if (n.ns != ts) {  // DoneWithPFM
        rx.event_count = 0;
        send_token(n, now, false);
        n.retry_count = 0;
        n.state = MasterState::PassToken;
      } else if (next_after(n, n.ps) != ts) {  // SendNextPFM
        n.ps = next_after(n, n.ps);
        send_poll(n, now);
        n.retry_count = 0;
      } else {  // DeclareSoleMaster
        n.sole_master = true;
        emit_simple(n, EventKind::SoleMaster, now);
        use_new_token(n);
        n.state = MasterState::UseToken;
      }
      return true;
    }

    case MasterState::AnswerDataRequest: {
      const std::uint64_t waited = now > n.request_in_us ? now - n.request_in_us : 0;
      const Frame& req = n.request_in;
      const bool test = is_type(req, FrameType::TestRequest);
      const AnswerMode mode = n.config.answer;
      if (mode == AnswerMode::Silent) {
        if (waited < t.reply_delay) return false;
        emit_simple(n, EventKind::NoReplySent, now, -1, req.source);
        n.state = MasterState::Idle;
        return true;
      }
      const bool postpone_now = mode == AnswerMode::Postpone || waited >= t.reply_delay;
      if (postpone_now) {  // DeferredReply
        send(n, FrameType::ReplyPostponed, req.source, {});
        emit_simple(n, EventKind::ReplyPostponedSent, now, -1, req.source);
        n.state = MasterState::Idle;
        return true;
      }
      if (waited < n.config.answer_after_us) return false;
      // Reply
      const FrameType type = test ? FrameType::TestResponse : FrameType::DataNotExpectingReply;
      const std::vector<std::uint8_t>& data =
          (mode == AnswerMode::Fixed && !test) ? n.config.fixed_answer : req.data;
      send(n, type, req.source, data);
      Event e;
      e.kind = EventKind::ReplySent;
      e.to = req.source;
      e.frame_type = type_of(type);
      e.data = data;
      emit(n, std::move(e), now);
      n.state = MasterState::Idle;
      return true;
    }
  }
  return false;
}

void run_master(Node& n, std::uint64_t now) {
  // A bound on transitions per call: a sole master with nothing to send
  // cycles USE_TOKEN / DONE_WITH_TOKEN Npoll times before it waits on a
  // poll, so this is never reached in correct operation.
  for (int i = 0; i < 10'000 && !n.line_failed; ++i) {
    if (!master_step(n, now)) break;
  }
}

void report_invalid(Node& n, std::uint64_t now) {
  if (n.rx.invalid_frames == n.invalid_reported) return;
  n.invalid_reported = n.rx.invalid_frames;
  Event e;
  e.kind = EventKind::BadFrame;
  e.reason = n.rx.why_invalid;
  emit(n, std::move(e), now);
}

}  // namespace

std::uint64_t silence_us(const Node& node, std::uint64_t now_us) {
  const std::uint64_t since = std::max(node.rx.last_event_us, node.tx_end_us);
  return now_us > since ? now_us - since : 0;
}

void node_start(Node& node, std::uint64_t now_us) {
  node.rx.this_station = node.config.station;
  node.rx.input_buffer_size = node.config.max_data;
  node.rx.frame_abort_us = node.config.timing.frame_abort;
  node.rx.last_event_us = now_us;
  node.state = MasterState::Initialize;
  run_master(node, now_us);
}

void node_octet(Node& node, std::uint8_t octet, std::uint64_t now_us) {
  rx_octet(node.rx, octet, now_us);
  report_invalid(node, now_us);
  // A frame just ended: the master machine takes it before the next octet.
  if (node.rx.received_valid_frame || node.rx.received_invalid_frame) run_master(node, now_us);
}

void node_line_error(Node& node, std::uint64_t now_us) {
  rx_error(node.rx, now_us);
  report_invalid(node, now_us);
  run_master(node, now_us);
}

void node_tick(Node& node, std::uint64_t now_us) {
  rx_tick(node.rx, now_us);
  report_invalid(node, now_us);
  run_master(node, now_us);
}

const char* master_state_name(MasterState s) {
  switch (s) {
    case MasterState::Initialize: return "INITIALIZE";
    case MasterState::Idle: return "IDLE";
    case MasterState::UseToken: return "USE_TOKEN";
    case MasterState::WaitForReply: return "WAIT_FOR_REPLY";
    case MasterState::DoneWithToken: return "DONE_WITH_TOKEN";
    case MasterState::PassToken: return "PASS_TOKEN";
    case MasterState::NoToken: return "NO_TOKEN";
    case MasterState::PollForMaster: return "POLL_FOR_MASTER";
    case MasterState::AnswerDataRequest: return "ANSWER_DATA_REQUEST";
  }
  return "?";
}

const char* event_name(EventKind k) {
  switch (k) {
    case EventKind::TokenReceived: return "token_received";
    case EventKind::TokenPassed: return "token_passed";
    case EventKind::PollSent: return "poll_sent";
    case EventKind::ReplyToPollSent: return "reply_to_poll_sent";
    case EventKind::PollAnsweredBy: return "poll_answered_by";
    case EventKind::SoleMaster: return "sole_master";
    case EventKind::TokenLost: return "token_lost";
    case EventKind::DataReceived: return "data_received";
    case EventKind::ReplySent: return "reply_sent";
    case EventKind::ReplyPostponedSent: return "reply_postponed_sent";
    case EventKind::NoReplySent: return "no_reply_sent";
    case EventKind::RequestSent: return "request_sent";
    case EventKind::ReplyReceived: return "reply_received";
    case EventKind::ReplyPostponedReceived: return "reply_postponed_received";
    case EventKind::ReplyTimeout: return "reply_timeout";
    case EventKind::BadFrame: return "bad_frame";
    case EventKind::UnexpectedFrame: return "unexpected_frame";
    case EventKind::IgnoredFrame: return "ignored_frame";
  }
  return "?";
}

}  // namespace peer
