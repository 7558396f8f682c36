#include "tests/peer/mstp_frame.h"

namespace peer {

std::uint8_t header_crc_step(std::uint8_t octet, std::uint8_t crc) {
  unsigned c = static_cast<unsigned>(crc ^ octet);
  c = c ^ (c << 1) ^ (c << 2) ^ (c << 3) ^ (c << 4) ^ (c << 5) ^ (c << 6) ^ (c << 7);
  return static_cast<std::uint8_t>((c & 0xFEu) ^ ((c >> 8) & 1u));
}

std::uint16_t data_crc_step(std::uint8_t octet, std::uint16_t crc) {
  const unsigned low = (crc & 0xFFu) ^ octet;
  const unsigned c = (static_cast<unsigned>(crc) >> 8) ^ (low << 8) ^ (low << 3) ^ (low << 12) ^
                     (low >> 4) ^ (low & 0x0Fu) ^ ((low & 0x0Fu) << 7);
  return static_cast<std::uint16_t>(c);
}

std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::uint8_t destination,
                                       std::uint8_t source, std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFF) return {};
  std::vector<std::uint8_t> f;
  f.reserve(kHeaderOctets + data.size() + 2);
  const auto length = static_cast<std::uint16_t>(data.size());
  const std::uint8_t header[5] = {type, destination, source, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF)};
  f.push_back(kPreamble1);
  f.push_back(kPreamble2);
  std::uint8_t hcrc = kHeaderCrcInit;
  for (std::uint8_t o : header) {
    f.push_back(o);
    hcrc = header_crc_step(o, hcrc);
  }
  f.push_back(static_cast<std::uint8_t>(~hcrc));
  if (!data.empty()) {
    std::uint16_t dcrc = kDataCrcInit;
    for (std::uint8_t o : data) {
      f.push_back(o);
      dcrc = data_crc_step(o, dcrc);
    }
    dcrc = static_cast<std::uint16_t>(~dcrc);
    f.push_back(static_cast<std::uint8_t>(dcrc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(dcrc >> 8));
  }
  return f;
}

namespace {

void invalid(Receiver& rx, BadFrame why) {
  rx.received_invalid_frame = true;
  rx.why_invalid = why;
  ++rx.invalid_frames;
}

}  // namespace

void rx_tick(Receiver& rx, std::uint64_t now_us) {
  if (rx.state == RxState::Idle) return;
  if (now_us <= rx.last_event_us || now_us - rx.last_event_us <= rx.frame_abort_us) return;
  switch (rx.state) {
    case RxState::Header:
    case RxState::Data:
      // Timeout: the frame stopped in the middle.
      invalid(rx, BadFrame::Timeout);
      break;
    case RxState::Idle:
    case RxState::Preamble:
    case RxState::SkipData:
      break;
  }
  rx.state = RxState::Idle;
}

void rx_error(Receiver& rx, std::uint64_t now_us) {
  rx_tick(rx, now_us);
  rx.last_event_us = now_us;
  ++rx.event_count;
  switch (rx.state) {
    case RxState::Header:
    case RxState::Data:
      invalid(rx, BadFrame::LineError);
      break;
    case RxState::Idle:  // EatAnError
    case RxState::Preamble:
    case RxState::SkipData:
      break;
  }
  rx.state = RxState::Idle;
}

void rx_octet(Receiver& rx, std::uint8_t octet, std::uint64_t now_us) {
  // A gap that ran past Tframe_abort before this octet ends the old frame
  // first, even if no tick came in between.
  rx_tick(rx, now_us);
  rx.last_event_us = now_us;
  ++rx.event_count;

  switch (rx.state) {
    case RxState::Idle:
      // Preamble1, or EatAnOctet.
      if (octet == kPreamble1) rx.state = RxState::Preamble;
      break;

    case RxState::Preamble:
      if (octet == kPreamble2) {  // Preamble2
        rx.index = 0;
        rx.header_crc = kHeaderCrcInit;
        rx.state = RxState::Header;
      } else if (octet != kPreamble1) {  // NotPreamble; RepeatedPreamble1 stays
        rx.state = RxState::Idle;
      }
      break;

    case RxState::Header:
      rx.header_crc = header_crc_step(octet, rx.header_crc);
      switch (rx.index) {
        case 0:
          rx.frame.type = octet;
          rx.frame.data.clear();
          break;
        case 1:
          rx.frame.destination = octet;
          break;
        case 2:
          rx.frame.source = octet;
          break;
        case 3:
          rx.data_length = static_cast<std::size_t>(octet) << 8;
          break;
        case 4:
          rx.data_length |= octet;
          break;
        default: {
          // The header CRC octet.
          if (rx.header_crc != kHeaderCrcResidue) {  // BadCRC
            invalid(rx, BadFrame::HeaderCrc);
            rx.state = RxState::Idle;
            break;
          }
          rx.for_us = rx.frame.destination == rx.this_station || rx.frame.destination == kBroadcast;
          rx.index = 0;
          if (rx.data_length == 0) {
            // NoData, or NotForUs without data.
            if (rx.for_us) rx.received_valid_frame = true;
            rx.state = RxState::Idle;
          } else if (!rx.for_us) {  // NotForUs: skip its data and CRC
            rx.state = RxState::SkipData;
          } else if (rx.data_length > rx.input_buffer_size) {  // FrameTooLong
            invalid(rx, BadFrame::TooLong);
            rx.state = RxState::SkipData;
          } else {  // Data
            rx.data_crc = kDataCrcInit;
            rx.frame.data.reserve(rx.data_length);
            rx.state = RxState::Data;
          }
          return;
        }
      }
      ++rx.index;
      break;

    case RxState::Data:
      rx.data_crc = data_crc_step(octet, rx.data_crc);
      if (rx.index < rx.data_length) {  // DataOctet
        rx.frame.data.push_back(octet);
        ++rx.index;
      } else if (rx.index == rx.data_length) {  // CRC1
        ++rx.index;
      } else {  // CRC2
        if (rx.data_crc == kDataCrcResidue) {
          rx.received_valid_frame = true;
        } else {
          invalid(rx, BadFrame::DataCrc);
        }
        rx.state = RxState::Idle;
      }
      break;

    case RxState::SkipData:
      ++rx.index;
      if (rx.index >= rx.data_length + 2) rx.state = RxState::Idle;
      break;
  }
}

const char* frame_type_name(std::uint8_t type) {
  switch (type) {
    case 0: return "token";
    case 1: return "poll_for_master";
    case 2: return "reply_to_poll_for_master";
    case 3: return "test_request";
    case 4: return "test_response";
    case 5: return "data_expecting_reply";
    case 6: return "data_not_expecting_reply";
    case 7: return "reply_postponed";
    default: return type >= 128 ? "proprietary" : "reserved";
  }
}

const char* bad_frame_name(BadFrame why) {
  switch (why) {
    case BadFrame::None: return "none";
    case BadFrame::HeaderCrc: return "header_crc";
    case BadFrame::DataCrc: return "data_crc";
    case BadFrame::TooLong: return "too_long";
    case BadFrame::Timeout: return "frame_abort";
    case BadFrame::LineError: return "line_error";
  }
  return "unknown";
}

}  // namespace peer
