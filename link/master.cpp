#include "link/master.h"

#include <span>

#include "link/transmitter.h"

namespace lnk {

namespace {

using MS = MasterState;

std::uint8_t next_address(const StationState& st, std::uint8_t address) {
  return static_cast<std::uint8_t>((address + 1u) % (st.maxMaster + 1u));
}

// "Send X to A": a frame without data. False when the transmitter refused
// it; the caller then gives up the transition through refused().
bool send(LinkPort& port, LineIo& io, FrameType type, std::uint8_t destination) {
  return transmit(port, io, type, destination, std::span<const std::uint8_t>{}) == kSent;
}

// A frame the machine composed itself was refused: start over in IDLE. A
// token held is dropped; the other masters' time-outs recover the line.
MS refused(LinkPort& port, LineIo& io) {
  station_initialise(port, io);
  return MS::IDLE;
}

bool type_is(const StationState& st, FrameType t) { return st.FrameType == to_code(t); }

MS handle_idle(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  if (st.SilenceTimer.load() >= kNoTokenSilence) {
    // LostToken. EventCount is left alone.
    return MS::NO_TOKEN;
  }
  if (st.ReceivedInvalidFrame) {
    // ReceivedInvalidFrame
    st.ReceivedInvalidFrame = false;
    return MS::IDLE;
  }
  if (!st.ReceivedValidFrame) return MS::IDLE;

  const bool for_us = st.DestinationAddress == st.TS;
  const bool broadcast = st.DestinationAddress == kBroadcastAddress;
  if ((!for_us && !broadcast) ||
      (broadcast && (type_is(st, FrameType::Token) || type_is(st, FrameType::TestRequest) ||
                     type_is(st, FrameType::DataExpectingReply))) ||
      st.FrameType > kHighestFrameType) {
    // ReceivedUnwantedFrame
    st.ReceivedValidFrame = false;
    return MS::IDLE;
  }
  if (for_us && type_is(st, FrameType::Token)) {
    // ReceivedToken
    st.ReceivedValidFrame = false;
    st.FrameCount = 0;
    st.SoleMaster = false;
    st.TokenAgeTimer.store(0);
    st.TokenJustReceived = true;
    st.TokenFrom = st.SourceAddress;
    return MS::USE_TOKEN;
  }
  if (for_us && type_is(st, FrameType::PollForMaster)) {
    // ReceivedPFM
    if (!send(port, io, FrameType::ReplyToPollForMaster, st.SourceAddress)) {
      return refused(port, io);
    }
    st.ReceivedValidFrame = false;
    return MS::IDLE;
  }
  if ((for_us || broadcast) && type_is(st, FrameType::DataNotExpectingReply)) {
    // ReceivedDataNoReply
    deliver(port, st.InputBuffer.data(), st.SourceAddress, st.DataLength, UpcallFrame);
    st.ReceivedValidFrame = false;
    return MS::IDLE;
  }
  if (for_us && type_is(st, FrameType::DataExpectingReply)) {
    const std::uint8_t drop = port.control.TokenDropAddress.load();
    if (drop != kTokenDropOff && st.SourceAddress == drop) {
      // Token-drop test hook: the request is answered with a TestRequest,
      // whatever becomes of it, and never handed up.
      (void)transmit(port, io, FrameType::TestRequest, drop, std::span<const std::uint8_t>{});
      station_initialise(port, io);
      return MS::IDLE;
    }
    // ReceivedDataNeedingReply: the layer above answers from inside the
    // upcall, within the answer deadline.
    st.AnswerTimer.store(0);
    st.Answering = true;
    deliver(port, st.InputBuffer.data(), st.SourceAddress, st.DataLength, UpcallFrame);
    if (st.AnswerTimer.load() > kAnswerDeadline) {
      // The answer came too late or not at all; what arrived meanwhile is
      // not for a station that was busy answering.
      io.discard_input();
    }
    st.AnswerTimer.store(0);
    st.Answering = false;
    st.ReceivedValidFrame = false;
    return MS::IDLE;
  }
  // A valid frame this state does not act on (a reply to a poll, test
  // frames, a postponed reply, a broadcast poll): dropped, so that it cannot
  // be mistaken later for a frame whose header fields have since been
  // overwritten.
  st.ReceivedValidFrame = false;
  return MS::IDLE;
}

MS handle_no_token(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  const std::uint32_t s = st.SilenceTimer.load();
  const std::uint32_t slot_start = kNoTokenSilence + kSlot * st.TS;
  if (s < slot_start && st.EventCount > kMinEvents) {
    // SawFrame: another station is active.
    return MS::IDLE;
  }
  if (s >= slot_start && s < slot_start + kSlot) {
    // GenerateToken: this station's slot.
    st.PS = next_address(st, st.TS);
    if (!send(port, io, FrameType::PollForMaster, st.PS)) return refused(port, io);
    st.NS = st.TS;
    st.TokenCount = 0;
    st.RetryCount = 0;
    st.EventCount = 0;
    return MS::POLL_FOR_MASTER;
  }
  if (s > kSilenceRestart) {
    // Past the last slot: count the silence again.
    st.SilenceTimer.store(0);
  }
  return MS::NO_TOKEN;
}

MS handle_poll_for_master(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  const bool timed_out = st.SilenceTimer.load() >= kUsageTimeout || st.ReceivedInvalidFrame;
  if (st.ReceivedValidFrame && st.DestinationAddress == st.TS &&
      type_is(st, FrameType::ReplyToPollForMaster)) {
    // ReceivedReplyToPFM: a successor.
    st.SoleMaster = false;
    st.NS = st.SourceAddress;
    st.EventCount = 0;
    if (!send(port, io, FrameType::Token, st.NS)) return refused(port, io);
    st.PS = st.TS;
    st.TokenCount = 0;
    st.RetryCount = 0;
    st.ReceivedValidFrame = false;
    return MS::PASS_TOKEN;
  }
  if (st.ReceivedValidFrame) {
    // ReceivedUnexpectedFrame
    st.ReceivedValidFrame = false;
    return MS::IDLE;
  }
  if (!timed_out) return MS::POLL_FOR_MASTER;
  if (st.SoleMaster) {
    // SoleMaster
    st.FrameCount = 0;
    st.ReceivedInvalidFrame = false;
    return MS::USE_TOKEN;
  }
  if (st.NS != st.TS) {
    // DoneWithPFM: the successor found earlier gets the token.
    st.EventCount = 0;
    if (!send(port, io, FrameType::Token, st.NS)) return refused(port, io);
    st.RetryCount = 0;
    st.ReceivedInvalidFrame = false;
    return MS::PASS_TOKEN;
  }
  const std::uint8_t p = next_address(st, st.PS);
  if (p != st.TS) {
    // SendNextPFM
    st.PS = p;
    if (!send(port, io, FrameType::PollForMaster, st.PS)) return refused(port, io);
    st.RetryCount = 0;
    st.ReceivedInvalidFrame = false;
    return MS::POLL_FOR_MASTER;
  }
  // DeclareSoleMaster: every address was polled without an answer.
  st.SoleMaster = true;
  st.FrameCount = 0;
  st.ReceivedInvalidFrame = false;
  return MS::USE_TOKEN;
}

MS handle_pass_token(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  const std::uint32_t s = st.SilenceTimer.load();
  if (s < kUsageTimeout && st.EventCount > kMinEvents) {
    // SawTokenUser
    return MS::IDLE;
  }
  if (s > kUsageTimeout && st.RetryCount < kTokenRetries) {
    // RetrySendToken
    ++st.RetryCount;
    if (!send(port, io, FrameType::Token, st.NS)) return refused(port, io);
    st.EventCount = 0;
    return MS::PASS_TOKEN;
  }
  if (s >= kUsageTimeout && st.RetryCount >= kTokenRetries) {
    // FindNewSuccessor
    st.PS = next_address(st, st.NS);
    if (!send(port, io, FrameType::PollForMaster, st.PS)) return refused(port, io);
    st.NS = st.TS;
    st.RetryCount = 0;
    st.TokenCount = 0;
    st.EventCount = 0;
    return MS::POLL_FOR_MASTER;
  }
  return MS::PASS_TOKEN;
}

MS handle_use_token(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  if (!st.SendMore) {
    // NothingToSend
    st.FrameCount = st.maxInfoFrames;
    st.SendMore = true;
    return MS::DONE_WITH_TOKEN;
  }
  st.SendMore = token_offer(port, io) != 0;
  ++st.FrameCount;
  if (st.NoReplyPending) {
    // SendNoWait: nothing written, or a frame that needs no reply.
    return MS::DONE_WITH_TOKEN;
  }
  // A DataExpectingReply was written.
  st.NoReplyPending = true;
  st.RepliesSetAside = 0;
  if (st.SilenceTimer.load() > reply_wait_limit(st.FrameOctets)) {
    // The frame has long been on the line and no reply is coming.
    return MS::DONE_WITH_TOKEN;
  }
  // SendAndWait
  return MS::WAIT_FOR_REPLY;
}

MS handle_wait_for_reply(LinkPort& port, LineIo&) {
  StationState& st = port.station;
  if (st.SilenceTimer.load() >= st.ReplyTimeout.load()) {
    // ReplyTimeout: resend at the next token offer, or report when the
    // resends are used up.
    if (st.ResendCount < st.MaxRequestResend.load()) {
      st.ResendPending = true;
    } else {
      st.ResendPending = false;
      st.ResendCount = 0;
      call_upcall(port, nullptr, 0, 0, UpcallNoReply);
    }
    st.ReceivedInvalidFrame = false;
    st.receive_state = ReceiveState::IDLE;
    // FrameCount stays: a resend can go out in this token visit.
    return MS::DONE_WITH_TOKEN;
  }
  if (st.ReceivedInvalidFrame) {
    // InvalidFrame: the reply was damaged.
    st.ReceivedInvalidFrame = false;
    deliver(port, nullptr, 0, 0, UpcallBadReply);
    return MS::DONE_WITH_TOKEN;
  }
  if (st.ReceivedValidFrame && st.DestinationAddress == st.TS &&
      (type_is(st, FrameType::TestResponse) || type_is(st, FrameType::DataNotExpectingReply))) {
    st.ReceivedValidFrame = false;
    if (call_upcall(port, st.InputBuffer.data(), st.SourceAddress, st.DataLength, UpcallFrame) ==
        UpcallNotTheReply) {
      // A late answer to an earlier request: the reply may still come.
      ++st.RepliesSetAside;
      if (st.RepliesSetAside < kRepliesSetAsideMax) return MS::WAIT_FOR_REPLY;
      st.RepliesSetAside = 0;
      st.ResendPending = false;
      st.ResendCount = 0;
      call_upcall(port, nullptr, 0, 0, UpcallUnexpectedFrame);
      return MS::DONE_WITH_TOKEN;
    }
    // ReceivedReply
    st.RepliesSetAside = 0;
    st.ResendPending = false;
    st.ResendCount = 0;
    return MS::DONE_WITH_TOKEN;
  }
  if (st.ReceivedValidFrame && st.DestinationAddress == st.TS &&
      type_is(st, FrameType::ReplyPostponed)) {
    // ReceivedPostpone
    st.ReceivedValidFrame = false;
    deliver(port, nullptr, 0, 0, UpcallReplyPostponed);
    return MS::DONE_WITH_TOKEN;
  }
  if (st.ReceivedValidFrame) {
    // ReceivedUnexpectedFrame: give up the token.
    st.ReceivedValidFrame = false;
    deliver(port, nullptr, 0, 0, UpcallUnexpectedFrame);
    return MS::IDLE;
  }
  return MS::WAIT_FOR_REPLY;
}

MS handle_done_with_token(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  const std::uint8_t n = next_address(st, st.TS);
  const std::uint8_t p = next_address(st, st.PS);
  if (st.FrameCount < st.maxInfoFrames) {
    // SendAnotherFrame
    return MS::USE_TOKEN;
  }
  st.SendMore = true;
  if (st.TokenCount < kPollEvery && st.SoleMaster) {
    // SoleMaster: keep the token.
    st.FrameCount = 0;
    ++st.TokenCount;
    return MS::USE_TOKEN;
  }
  if (st.PollTimer.load() >= kForcedPollTime) {
    // Forced maintenance poll.
    st.PollTimer.store(0);
    st.TokenCount = kPollEvery;
  }
  if ((st.TokenCount < kPollEvery && !st.SoleMaster) || st.NS == n) {
    // SendToken
    ++st.TokenCount;
    if (!send(port, io, FrameType::Token, st.NS)) return refused(port, io);
    st.RetryCount = 0;
    st.EventCount = 0;
    return MS::PASS_TOKEN;
  }
  if (p != st.NS) {
    // SendMaintenancePFM
    st.PollTimer.store(0);
    st.PS = p;
    if (!send(port, io, FrameType::PollForMaster, st.PS)) return refused(port, io);
    st.RetryCount = 0;
    return MS::POLL_FOR_MASTER;
  }
  if (!st.SoleMaster) {
    // ResetMaintenancePFM: the gap up to NS is polled; pass the token.
    st.PS = st.TS;
    st.PollTimer.store(0);
    if (!send(port, io, FrameType::Token, st.NS)) return refused(port, io);
    st.EventCount = 0;
    st.RetryCount = 0;
    st.TokenCount = 0;
    return MS::PASS_TOKEN;
  }
  // SoleMasterRestartMaintenancePFM
  st.PS = next_address(st, st.NS);
  st.PollTimer.store(0);
  if (!send(port, io, FrameType::PollForMaster, st.PS)) return refused(port, io);
  st.NS = st.TS;
  st.EventCount = 0;
  st.RetryCount = 0;
  st.TokenCount = 0;
  return MS::POLL_FOR_MASTER;
}

MS run_handler(LinkPort& port, LineIo& io) {
  switch (port.station.master_state) {
    case MS::IDLE:
      return handle_idle(port, io);
    case MS::NO_TOKEN:
      return handle_no_token(port, io);
    case MS::POLL_FOR_MASTER:
      return handle_poll_for_master(port, io);
    case MS::PASS_TOKEN:
      return handle_pass_token(port, io);
    case MS::USE_TOKEN:
      return handle_use_token(port, io);
    case MS::WAIT_FOR_REPLY:
      return handle_wait_for_reply(port, io);
    case MS::DONE_WITH_TOKEN:
      return handle_done_with_token(port, io);
  }
  // Not a state of the machine: start over.
  return MS::IDLE;
}

}  // namespace

std::uint8_t call_upcall(LinkPort& port, const std::uint8_t* data, std::int32_t source,
                         std::int32_t length, UpcallStatus status) {
  // A delegate taken away at run time is not called.
  const UpcallDelegate upcall = port.station.Upcall.load();
  if (upcall == nullptr) return UpcallTaken;
  return upcall(port.PortName, data, source, length, static_cast<std::int32_t>(status));
}

void deliver(LinkPort& port, const std::uint8_t* data, std::uint8_t source,
             std::uint16_t length, UpcallStatus status) {
  StationState& st = port.station;
  if (status == UpcallNoReply && st.ResendCount < st.MaxRequestResend.load()) {
    st.ResendPending = true;
    return;
  }
  st.ResendPending = false;
  st.ResendCount = 0;
  call_upcall(port, data, source, length, status);
}

std::uint8_t token_offer(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  if (st.ResendPending && st.ResendCount < st.MaxRequestResend.load()) {
    const SavedRequest& r = st.LastRequest;
    (void)transmit(port, io, FrameType::DataExpectingReply, r.Destination,
                   std::span<const std::uint8_t>(r.Data.data(), r.Length));
    ++st.ResendCount;
    return 1;
  }
  const TokenObtainedDelegate offer = st.TokenObtained.load();
  if (offer == nullptr) return 0;
  return offer(port.PortName);
}

void station_initialise(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  st.NS = st.TS;
  st.PS = st.TS;
  st.TokenCount = kPollEvery;
  st.SoleMaster = false;
  st.ReceivedValidFrame = false;
  st.ReceivedInvalidFrame = false;
  st.SilenceTimer.store(0);
  st.WatchEvents = false;
  st.NoReplyPending = true;
  st.Answering = false;
  st.SendMore = true;
  st.TokenJustReceived = false;
  st.AnswerTimer.store(0);
  st.TokenAgeTimer.store(0);
  io.discard_input();
  io.discard_output();
}

void master_step(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  for (;;) {
    const MS ran = st.master_state;
    MS next = run_handler(port, io);
    // With master services off the station never leaves IDLE: it neither
    // uses, passes nor generates the token.
    if (ran == MS::IDLE && port.control.MasterServicesDisabled.load() != 0) next = MS::IDLE;
    st.master_state = next;
    switch (next) {
      case MS::IDLE:
      case MS::POLL_FOR_MASTER:
      case MS::WAIT_FOR_REPLY:
        return;
      case MS::NO_TOKEN:
      case MS::PASS_TOKEN:
        // Wait, and let the receiver call back at the fifth event.
        st.WatchEvents = true;
        return;
      case MS::USE_TOKEN:
      case MS::DONE_WITH_TOKEN:
        break;  // run at once
    }
  }
}

}  // namespace lnk
