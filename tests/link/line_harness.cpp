#include "tests/link/line_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "link/cycle.h"
#include "link/master.h"
#include "link/transmitter.h"

namespace lnktest {

std::vector<std::uint8_t> make_header(std::uint8_t type, std::uint8_t destination,
                                      std::uint8_t source, std::uint16_t length) {
  std::vector<std::uint8_t> h = {lnk::kPreamble1, lnk::kPreamble2, type, destination, source,
                                 static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
  std::uint8_t crc = lnk::kHeaderCrcInitial;
  for (std::size_t i = 2; i < 7; ++i) crc = lnk::header_crc_update(crc, h[i]);
  h.push_back(static_cast<std::uint8_t>(crc ^ 0xFF));
  return h;
}

std::vector<std::uint8_t> make_frame_code(std::uint8_t type, std::uint8_t destination,
                                          std::uint8_t source, std::vector<std::uint8_t> data) {
  std::array<std::uint8_t, lnk::kMaxFrameOctets> buffer{};
  lnk::EncodedFrame encoded;
  const auto r = lnk::encode_frame(type, destination, source, data, false, false, buffer, encoded);
  EXPECT_EQ(r, lnk::EncodeResult::Ok);
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(encoded.length)};
}

std::vector<std::uint8_t> make_frame(lnk::FrameType type, std::uint8_t destination,
                                     std::uint8_t source, std::vector<std::uint8_t> data) {
  return make_frame_code(lnk::to_code(type), destination, source, std::move(data));
}

WrittenFrame decode_written(std::span<const std::uint8_t> o) {
  WrittenFrame f;
  f.octets.assign(o.begin(), o.end());
  if (o.size() < lnk::kHeaderOctets || o[0] != lnk::kPreamble1 || o[1] != lnk::kPreamble2) {
    return f;
  }
  std::uint8_t hcrc = lnk::kHeaderCrcInitial;
  for (std::size_t i = 2; i < 8; ++i) hcrc = lnk::header_crc_update(hcrc, o[i]);
  f.type = o[2];
  f.destination = o[3];
  f.source = o[4];
  const std::size_t length = (static_cast<std::size_t>(o[5]) << 8) | o[6];
  const std::size_t expected = length == 0 ? 8 : length + 10;
  f.header_ok = hcrc == lnk::kHeaderCrcResidue && o.size() == expected;
  f.data_ok = true;
  if (length > 0 && o.size() == expected) {
    f.data.assign(o.begin() + 8, o.begin() + 8 + static_cast<std::ptrdiff_t>(length));
    std::uint16_t dcrc = lnk::kDataCrcInitial;
    for (std::size_t i = 8; i < expected; ++i) dcrc = lnk::data_crc_update(dcrc, o[i]);
    f.data_ok = dcrc == lnk::kDataCrcResidue;
  }
  return f;
}

std::vector<std::uint8_t> default_reply_data() {
  std::vector<std::uint8_t> d(2);
  d[0] = 0x01;
  d[1] = 0x81;
  return d;
}

// --- FakeLine ---

void FakeLine::write_octet(std::uint8_t octet) {
  if (lock_depth == 0) wrote_outside_lock = true;
  silence_at_write.push_back(port_.station.SilenceTimer.load());
  written.push_back(octet);
  if (ms_per_written_octet > 0) advance(ms_per_written_octet);
}

bool FakeLine::read_octet(std::uint8_t& octet) {
  if (pending_.empty()) return false;
  octet = pending_.front().octet;
  pending_.pop_front();
  return true;
}

void FakeLine::discard_input() {
  ++discard_input_count;
  pending_.clear();
}

void FakeLine::sleep_ms(std::uint32_t ms) {
  sleeps.push_back(ms);
  advance(ms);
}

void FakeLine::lock() {
  if (lock_depth != 0) lock_misused = true;
  ++lock_depth;
}

void FakeLine::unlock() {
  if (lock_depth != 1) lock_misused = true;
  --lock_depth;
}

void FakeLine::frame_written(std::span<const std::uint8_t> octets) {
  WrittenFrame f = decode_written(octets);
  f.at_ms = now_ms_;
  frames.push_back(f);
  if (on_frame) on_frame(f);
}

void FakeLine::advance(std::uint32_t ms) {
  for (std::uint32_t i = 0; i < ms; ++i) {
    ++now_ms_;
    if (now_ms_ % 2 == 0) lnk::link_timer_tick(port_);
    release_due();
  }
}

void FakeLine::feed(std::span<const std::uint8_t> octets) {
  for (std::uint8_t o : octets) pending_.push_back({o, false});
}

void FakeLine::feed_error(std::uint8_t octet) { pending_.push_back({octet, true}); }

void FakeLine::feed_at(std::uint64_t at_ms, std::vector<std::uint8_t> octets) {
  arrivals_.emplace(at_ms, std::move(octets));
  release_due();
}

std::optional<std::uint64_t> FakeLine::next_arrival() const {
  if (arrivals_.empty()) return std::nullopt;
  return arrivals_.begin()->first;
}

bool FakeLine::take_for_reader(InputOctet& in) {
  if (pending_.empty()) return false;
  in = pending_.front();
  pending_.pop_front();
  return true;
}

void FakeLine::release_due() {
  while (!arrivals_.empty() && arrivals_.begin()->first <= now_ms_) {
    for (std::uint8_t o : arrivals_.begin()->second) pending_.push_back({o, false});
    arrivals_.erase(arrivals_.begin());
  }
}

// --- Station ---

namespace {
std::vector<Station*>& registry() {
  static std::vector<Station*> stations;
  return stations;
}
int g_station_serial = 0;

Station* find_station(const char* port_name) {
  for (Station* s : registry()) {
    if (s->port.PortName == port_name || std::strcmp(s->port.PortName, port_name) == 0) {
      return s;
    }
  }
  ADD_FAILURE() << "delegate called with an unknown port name";
  return nullptr;
}

// Back-to-back cycles without time passing beyond this mean a runaway line.
constexpr int kMaxCyclesWithoutTime = 100000;
}  // namespace

Station::Station(std::uint8_t ts, std::uint8_t max_master, std::uint8_t max_info_frames)
    : name("linktest" + std::to_string(++g_station_serial)), line(port) {
  port.PortName = name.c_str();
  lnk::port_set_start_values(port);
  const auto r = lnk::station_configure(port.station, max_master, max_info_frames, ts,
                                        &Station::token_trampoline,
                                        &Station::upcall_trampoline);
  EXPECT_EQ(r, lnk::ConfigureResult::Ok);
  port.station.InUse.store(1);
  port.channel.Active.store(1);
  port.control.Running.store(1);
  registry().push_back(this);
  line.on_frame = [this](const WrittenFrame& f) { answer_as_peers(f); };
  // The master thread initialises the station before its first cycle.
  lnk::station_initialise(port, line);
}

Station::~Station() {
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void Station::cycle() {
  InputOctet in;
  if (line.take_for_reader(in)) {
    lnk::channel_deliver_octet(port.channel, in.octet, in.error);
    lnk::link_cycle(port, line, true);
  } else {
    lnk::link_cycle(port, line, false);
  }
}

bool Station::run_until(const std::function<bool()>& done, std::uint32_t max_ms) {
  const std::uint64_t end = line.now_ms() + max_ms;
  int busy_cycles = 0;
  while (line.now_ms() < end) {
    if (line.input_pending()) {
      if (++busy_cycles > kMaxCyclesWithoutTime) {
        ADD_FAILURE() << "input never stops arriving";
        return false;
      }
      cycle();
    } else {
      busy_cycles = 0;
      std::uint64_t wait = 5;
      if (auto next = line.next_arrival(); next && *next > line.now_ms()) {
        wait = std::min<std::uint64_t>(wait, *next - line.now_ms());
      }
      line.advance(static_cast<std::uint32_t>(wait));
      cycle();
    }
    if (done && done()) return true;
  }
  return false;
}

void Station::run_for(std::uint32_t ms) { run_until(nullptr, ms); }

std::uint8_t Station::send_data(std::uint8_t destination, const std::vector<std::uint8_t>& data,
                                bool expecting_reply, std::uint16_t reply_timeout) {
  return lnk::send_data_frame(port, line, destination, data.empty() ? nullptr : data.data(),
                              static_cast<std::uint16_t>(data.size()), expecting_reply,
                              reply_timeout);
}

Peer& Station::add_peer(const Peer& p) {
  peers_[p.address] = p;
  return peers_[p.address];
}

std::vector<WrittenFrame> Station::frames_of(lnk::FrameType t) const {
  std::vector<WrittenFrame> out;
  for (const auto& f : line.frames) {
    if (f.header_ok && f.type == lnk::to_code(t)) out.push_back(f);
  }
  return out;
}

void Station::peer_send(const Peer& p, std::uint64_t at, std::vector<std::uint8_t> frame) {
  if (p.pad) frame.push_back(0xFF);
  line.feed_at(at, std::move(frame));
}

void Station::answer_as_peers(const WrittenFrame& f) {
  if (!f.header_ok) return;
  auto it = peers_.find(f.destination);
  if (it == peers_.end()) return;
  Peer& p = it->second;
  const std::uint64_t now = line.now_ms();
  using lnk::FrameType;
  if (f.type == lnk::to_code(FrameType::PollForMaster)) {
    ++p.polls_seen;
    if (p.answers_poll) {
      peer_send(p, now + p.poll_delay_ms,
                make_frame(FrameType::ReplyToPollForMaster, f.source, p.address));
    }
  } else if (f.type == lnk::to_code(FrameType::DataExpectingReply)) {
    ++p.requests_seen;
    if (p.replies) {
      const bool with_data = p.reply_type == FrameType::DataNotExpectingReply ||
                             p.reply_type == FrameType::TestResponse;
      auto reply = make_frame(p.reply_type, f.source, p.address,
                              with_data ? p.reply_data : std::vector<std::uint8_t>{});
      if (p.corrupt_reply && with_data) reply.back() ^= 0x5A;
      peer_send(p, now + p.reply_delay_ms, std::move(reply));
    }
  } else if (f.type == lnk::to_code(FrameType::Token)) {
    ++p.tokens_seen;
    if (p.returns_token) {
      peer_send(p, now + p.token_delay_ms, make_frame(FrameType::Token, f.source, p.address));
    }
  }
}

std::uint8_t Station::token_trampoline(const char* port_name) {
  Station* s = find_station(port_name);
  if (s == nullptr) return 0;
  s->token_offers.push_back(s->line.now_ms());
  return s->on_token ? s->on_token(*s) : 0;
}

std::uint8_t Station::upcall_trampoline(const char* port_name, const std::uint8_t* data,
                                        std::int32_t source, std::int32_t length,
                                        std::int32_t status) {
  Station* s = find_station(port_name);
  if (s == nullptr) return 0;
  UpcallRecord r;
  r.at_ms = s->line.now_ms();
  r.data_null = data == nullptr;
  if (data != nullptr && length > 0) r.data.assign(data, data + length);
  r.source = source;
  r.length = length;
  r.status = status;
  s->upcalls.push_back(r);
  if (s->on_upcall) s->on_upcall(*s, r);
  if (s->not_the_reply && s->not_the_reply(r)) return UpcallNotTheReply;
  return UpcallTaken;
}

}  // namespace lnktest
