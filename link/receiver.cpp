#include "link/receiver.h"

#include "link/master.h"

namespace lnk {

namespace {

// EventCount stops at its top instead of wrapping: a wrapped count could
// look like the fifth event of a fresh watch.
void count_event(StationState& st) {
  if (st.EventCount < 0xFFFF) ++st.EventCount;
}

// Takes the octet from the reader: it is consumed.
std::uint8_t consume(SerialChannel& ch) {
  const std::uint8_t octet = ch.DataRegister.load();
  ch.DataAvailable.store(false);
  return octet;
}

// The octet that came with a receive error is dropped with the error.
void drop_error(SerialChannel& ch) {
  ch.ReceiveError.store(false);
  ch.DataAvailable.store(false);
}

// A Token for us from the station we got the token from, while we wait for
// the reply to a request made with that token (a sole master got its token
// from nobody).
bool token_passed_again(const StationState& st) {
  return st.master_state == MasterState::WAIT_FOR_REPLY && !st.SoleMaster &&
         st.FrameType == to_code(FrameType::Token) && st.DestinationAddress == st.TS &&
         st.SourceAddress == st.TokenFrom;
}

bool silence_over_abort(const StationState& st) {
  return st.SilenceTimer.load() > st.FrameAbortTimeout.load();
}

void handle_idle(StationState& st, SerialChannel& ch) {
  if (ch.ReceiveError.load()) {
    // EatAnError
    drop_error(ch);
    count_event(st);
    st.SilenceTimer.store(0);
  } else if (ch.DataAvailable.load()) {
    const std::uint8_t octet = consume(ch);
    count_event(st);
    st.SilenceTimer.store(0);
    // Preamble1, or EatAnOctet
    if (octet == kPreamble1) st.receive_state = ReceiveState::PREAMBLE;
  }
  // No silence check in IDLE.
}

void handle_preamble(StationState& st, SerialChannel& ch) {
  if (silence_over_abort(st)) {
    // Timeout: no frame had started.
    st.receive_state = ReceiveState::IDLE;
  } else if (ch.ReceiveError.load()) {
    // Error
    drop_error(ch);
    count_event(st);
    st.SilenceTimer.store(0);
    st.receive_state = ReceiveState::IDLE;
  } else if (ch.DataAvailable.load()) {
    const std::uint8_t octet = consume(ch);
    count_event(st);
    st.SilenceTimer.store(0);
    if (octet == kPreamble1) {
      // RepeatedPreamble1: still waiting for the second preamble octet.
    } else if (octet == kPreamble2) {
      // Preamble2
      st.Index = 0;
      st.HeaderCRC = kHeaderCrcInitial;
      st.receive_state = ReceiveState::HEADER;
    } else {
      // NotPreamble
      st.receive_state = ReceiveState::IDLE;
    }
  }
}

void handle_header(StationState& st, SerialChannel& ch) {
  if (silence_over_abort(st)) {
    // Timeout
    st.ReceivedInvalidFrame = true;
    st.receive_state = ReceiveState::IDLE;
  } else if (ch.ReceiveError.load()) {
    // Error
    drop_error(ch);
    count_event(st);
    st.SilenceTimer.store(0);
    st.ReceivedInvalidFrame = true;
    st.receive_state = ReceiveState::IDLE;
  } else if (ch.DataAvailable.load()) {
    const std::uint8_t octet = consume(ch);
    count_event(st);
    st.SilenceTimer.store(0);
    st.HeaderCRC = header_crc_update(st.HeaderCRC, octet);
    switch (st.Index) {
      case 0:  // FrameType
        st.FrameType = octet;
        st.Index = 1;
        break;
      case 1:  // Destination
        st.DestinationAddress = octet;
        st.Index = 2;
        break;
      case 2:  // Source
        st.SourceAddress = octet;
        st.Index = 3;
        break;
      case 3:  // Length1
        st.DataLength = static_cast<std::uint16_t>(octet * 256u);
        st.Index = 4;
        break;
      case 4:  // Length2
        st.DataLength = static_cast<std::uint16_t>(st.DataLength + octet);
        st.Index = 5;
        break;
      default:  // HeaderCRC octet
        st.receive_state = ReceiveState::HEADER_CRC;
        break;
    }
  }
}

void handle_header_crc(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  if (st.HeaderCRC != kHeaderCrcResidue) {
    // BadCRC
    st.ReceivedInvalidFrame = true;
    st.receive_state = ReceiveState::IDLE;
  } else if (st.DestinationAddress != st.TS && st.DestinationAddress != kBroadcastAddress) {
    // NotForUs: its data, if any, is counted and dropped in IDLE.
    st.receive_state = ReceiveState::IDLE;
  } else if (st.DataLength > kMaxDataLength) {
    // FrameTooLong
    st.ReceivedInvalidFrame = true;
    st.receive_state = ReceiveState::IDLE;
  } else if (st.DataLength == 0 && token_passed_again(st)) {
    // The station that passed us the token passes it again: it did not see
    // our first frame in time (a slow adapter between us and the line). It
    // is the token we are using, not a second one nor a stranger's frame in
    // our reply wait; the transmitter drops such a repetition that comes
    // before our first frame for the same reason.
    st.RepeatedTokensDropped.fetch_add(1, std::memory_order_relaxed);
    st.receive_state = ReceiveState::IDLE;
  } else if (st.DataLength == 0) {
    // NoData
    st.ReceivedValidFrame = true;
    master_step(port, io);
    st.receive_state = ReceiveState::IDLE;
  } else {
    // Data
    st.Index = 0;
    st.DataCRC = kDataCrcInitial;
    st.receive_state = ReceiveState::DATA;
  }
}

void handle_data_crc(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  if (st.DataCRC == kDataCrcResidue) {
    // GoodCRC
    st.ReceivedValidFrame = true;
    st.ReceivedInvalidFrame = false;
  } else {
    // BadCRC
    st.ReceivedInvalidFrame = true;
    st.ReceivedValidFrame = false;
  }
  master_step(port, io);
  st.receive_state = ReceiveState::IDLE;
}

void handle_data(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  SerialChannel& ch = port.channel;
  // EventCount is not advanced here: data octets of a frame for this station
  // are not evidence of another master's activity.
  if (silence_over_abort(st)) {
    // Timeout
    st.ReceivedInvalidFrame = true;
    st.receive_state = ReceiveState::IDLE;
  } else if (ch.ReceiveError.load()) {
    // Error
    drop_error(ch);
    st.SilenceTimer.store(0);
    st.ReceivedInvalidFrame = true;
    st.receive_state = ReceiveState::IDLE;
  } else if (ch.DataAvailable.load()) {
    const std::uint8_t octet = consume(ch);
    st.SilenceTimer.store(0);
    st.DataCRC = data_crc_update(st.DataCRC, octet);
    if (st.Index < st.DataLength) {
      // DataOctet
      if (st.Index < st.InputBuffer.size()) st.InputBuffer[st.Index] = octet;
      ++st.Index;
    } else if (st.Index == st.DataLength) {
      // CRC1
      ++st.Index;
    } else {
      // CRC2
      st.receive_state = ReceiveState::DATA_CRC;
      handle_data_crc(port, io);
    }
  }
}

}  // namespace

void receive_step(LinkPort& port, LineIo& io) {
  StationState& st = port.station;
  SerialChannel& ch = port.channel;

  // 1. A silence longer than FrameAbortTimeout ends whatever was in
  // progress. A header or data cut off this way is a lost frame, as the
  // states' own time-outs would report it.
  if (silence_over_abort(st)) {
    if (st.receive_state == ReceiveState::HEADER || st.receive_state == ReceiveState::DATA) {
      st.ReceivedInvalidFrame = true;
    }
    st.receive_state = ReceiveState::IDLE;
  }

  // 2. Immediate upcall: every octet also goes up on its own.
  if (st.ImmediateUpcall.load() && ch.DataAvailable.load()) {
    st.ResendPending = false;
    st.ResendCount = 0;
    const std::uint8_t octet = ch.DataRegister.load();
    call_upcall(port, &octet, st.SourceAddress, 1, UpcallFrame);
  }

  // 3. The handler of the current state.
  switch (st.receive_state) {
    case ReceiveState::IDLE:
      handle_idle(st, ch);
      break;
    case ReceiveState::PREAMBLE:
      handle_preamble(st, ch);
      break;
    case ReceiveState::HEADER:
      handle_header(st, ch);
      if (st.WatchEvents && st.EventCount == 5) {
        // The fifth event since the token was passed or the silence began:
        // let the master machine see that another station is active.
        master_step(port, io);
        st.WatchEvents = false;
      }
      if (st.receive_state == ReceiveState::HEADER_CRC) handle_header_crc(port, io);
      break;
    case ReceiveState::HEADER_CRC:
      handle_header_crc(port, io);
      break;
    case ReceiveState::DATA:
      handle_data(port, io);
      break;
    case ReceiveState::DATA_CRC:
      handle_data_crc(port, io);
      break;
  }
}

}  // namespace lnk
