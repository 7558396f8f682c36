// Feeds octet streams to one station's receiver and master machine, as its
// master thread would run them: one octet per cycle, the 2 ms timer ticking
// through the pauses between chunks. Whatever arrives, the station must
// never hand up more than a frame's data, never write a frame longer than a
// frame, always give the port lock back, and keep both machines in their
// states.
//
// Input: one octet of set-up, then chunks, each led by a control octet whose
// low two bits say what follows:
//   0  raw octets: a count octet n, then n + 1 octets as they come
//   1  a frame with correct checks: type, destination, source, two length
//      octets, then as many data octets as the length says (fewer when the
//      input ends; bit 2 of the control octet breaks the data check)
//   2  a pause: one octet, the pause in ms (pauses past kLineTimeMs of
//      line time in all are left out)
//   3  one octet received with a receive error
// Set-up octet: bits 0-3 this station's address, bit 4 immediate upcall,
// bit 5 a request (DataExpectingReply to station bits 0-3 of the next
// address up) goes out at every token offer, bit 6 start waiting for a
// reply, bit 7 one resend of an unanswered request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "link/cycle.h"
#include "link/frame.h"
#include "link/line_io.h"
#include "link/master.h"
#include "link/port.h"
#include "link/transmitter.h"

namespace {

constexpr std::uint8_t kMaxMaster = 15;
// The master thread runs at least every 5 ms when nothing arrives.
constexpr std::uint32_t kIdleCycleMs = 5;
// Line time one input may take: past the longest wait the station has (the
// 5 s of its maintenance poll). Each ms costs timer ticks and cycles, and
// inputs that only add more silence would slow the fuzzer to a crawl.
constexpr std::uint32_t kLineTimeMs = 6000;

[[noreturn]] void Fault() { __builtin_trap(); }

// The harness's own loops are not what is fuzzed: left out of the coverage
// that guides the fuzzer, and faster for it.
#define HARNESS __attribute__((no_sanitize("coverage")))

class Line : public lnk::LineIo {
 public:
  explicit Line(lnk::LinkPort& port) : port_(port) {}

  void write_octet(std::uint8_t) override {
    if (lockDepth_ != 1) Fault();  // octets go out only under the lock
    ++frameOctets_;
  }
  bool read_octet(std::uint8_t& octet) override {
    if (pending_.empty()) return false;
    octet = pending_.front().octet;
    pending_.pop_front();
    return true;
  }
  void discard_input() override { pending_.clear(); }
  void discard_output() override {}
  void sleep_ms(std::uint32_t ms) override { Advance(ms); }
  void lock() override {
    if (lockDepth_++ != 0) Fault();
  }
  void unlock() override {
    if (--lockDepth_ != 0) Fault();
  }
  void frame_written(std::span<const std::uint8_t> octets) override {
    if (octets.size() > lnk::kMaxFrameOctets || octets.size() != frameOctets_) Fault();
    frameOctets_ = 0;
  }

  HARNESS void Advance(std::uint32_t ms) {
    for (std::uint32_t i = 0; i < ms; ++i) {
      if (++nowMs_ % 2 == 0) lnk::link_timer_tick(port_);
    }
  }
  void Feed(std::uint8_t octet, bool error) { pending_.push_back({octet, error}); }
  bool Take(std::uint8_t& octet, bool& error) {
    if (pending_.empty()) return false;
    octet = pending_.front().octet;
    error = pending_.front().error;
    pending_.pop_front();
    return true;
  }
  bool Idle() const { return lockDepth_ == 0 && frameOctets_ == 0; }

 private:
  struct Arrived {
    std::uint8_t octet;
    bool error;
  };
  lnk::LinkPort& port_;
  std::deque<Arrived> pending_;
  std::uint64_t nowMs_ = 0;
  int lockDepth_ = 0;
  std::size_t frameOctets_ = 0;
};

// The one station under test, for the delegates.
struct Harness {
  lnk::LinkPort* port = nullptr;
  Line* line = nullptr;
  bool request = false;
  std::uint8_t peer = 0;
};
Harness g_harness;

std::uint8_t OnToken(const char*) {
  if (!g_harness.request) return 0;
  static constexpr std::uint8_t kRequest[] = {0x01, 0x03, 0x01, 0x01, 0x01, 0x01};
  lnk::send_data_frame(*g_harness.port, *g_harness.line, g_harness.peer, kRequest,
                       sizeof kRequest, true, 512);
  return 1;
}

std::uint8_t OnUpcall(const char*, const std::uint8_t* data, std::int32_t source,
                      std::int32_t length, std::int32_t status) {
  if (status < UpcallFrame || status > UpcallUnexpectedFrame) Fault();
  if (status != UpcallFrame) {
    if (data != nullptr || length != 0) Fault();
    return 0;
  }
  if (length < 0 || static_cast<std::size_t>(length) > lnk::kMaxDataLength) Fault();
  if (source < 0 || source > 255) Fault();
  if (length > 0 && data == nullptr) Fault();
  // A frame's data is handed up from the receive buffer (a single octet of
  // the immediate upcall from the reader's register).
  const auto& buffer = g_harness.port->station.InputBuffer;
  if (length > 1 && (data < buffer.data() || data + length > buffer.data() + buffer.size())) {
    Fault();
  }
  volatile std::uint8_t sum = 0;
  for (std::int32_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  return 0;
}

HARNESS void CheckStates(const lnk::LinkPort& port, const Line& line) {
  const lnk::StationState& st = port.station;
  if (static_cast<unsigned>(st.receive_state) > static_cast<unsigned>(lnk::ReceiveState::DATA_CRC)) {
    Fault();
  }
  const auto master = static_cast<unsigned>(st.master_state);
  if (master < 1 || master > 7) Fault();
  if (st.receive_state == lnk::ReceiveState::DATA &&
      (st.DataLength > lnk::kMaxDataLength || st.Index > st.DataLength + 1u)) {
    Fault();
  }
  if (!line.Idle()) Fault();
}

// Runs cycles until every octet that arrived is taken, one per cycle.
HARNESS void Drain(lnk::LinkPort& port, Line& line) {
  std::uint8_t octet = 0;
  bool error = false;
  while (line.Take(octet, error)) {
    lnk::channel_deliver_octet(port.channel, octet, error);
    lnk::link_cycle(port, line, true);
    CheckStates(port, line);
  }
}

// Lets `ms` pass as the master thread sees it: a cycle every 5 ms at most.
HARNESS void Pause(lnk::LinkPort& port, Line& line, std::uint32_t ms) {
  while (ms > 0) {
    const std::uint32_t step = ms < kIdleCycleMs ? ms : kIdleCycleMs;
    line.Advance(step);
    ms -= step;
    lnk::link_cycle(port, line, false);
    CheckStates(port, line);
  }
}

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool Empty() const { return pos_ >= data_.size(); }
  std::uint8_t Next() { return Empty() ? 0 : data_[pos_++]; }
  std::size_t Left() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

HARNESS void FeedFrame(Line& line, Input& in, bool breakDataCheck) {
  std::uint8_t header[5];
  for (std::uint8_t& h : header) h = in.Next();
  line.Feed(lnk::kPreamble1, false);
  line.Feed(lnk::kPreamble2, false);
  std::uint8_t headerCrc = lnk::kHeaderCrcInitial;
  for (const std::uint8_t h : header) {
    headerCrc = lnk::header_crc_update(headerCrc, h);
    line.Feed(h, false);
  }
  line.Feed(static_cast<std::uint8_t>(~headerCrc), false);
  const std::size_t declared = (std::size_t{header[3]} << 8) | header[4];
  if (declared == 0) return;
  std::uint16_t dataCrc = lnk::kDataCrcInitial;
  const std::size_t given = declared < in.Left() ? declared : in.Left();
  for (std::size_t i = 0; i < given; ++i) {
    const std::uint8_t octet = in.Next();
    dataCrc = lnk::data_crc_update(dataCrc, octet);
    line.Feed(octet, false);
  }
  if (given < declared) return;  // cut short: the receiver waits for the rest
  dataCrc = static_cast<std::uint16_t>(~dataCrc);
  if (breakDataCheck) dataCrc ^= 0x0100;
  line.Feed(static_cast<std::uint8_t>(dataCrc & 0xFF), false);
  line.Feed(static_cast<std::uint8_t>(dataCrc >> 8), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t setup = in.Next();
  const auto ts = static_cast<std::uint8_t>(setup & 0x0F);

  lnk::LinkPort port;
  Line line(port);
  port.PortName = "fuzz";
  lnk::port_set_start_values(port);
  if (lnk::station_configure(port.station, kMaxMaster, 1, ts, &OnToken, &OnUpcall) !=
      lnk::ConfigureResult::Ok) {
    Fault();
  }
  port.station.ImmediateUpcall.store((setup & 0x10) != 0);
  port.station.MaxRequestResend.store((setup & 0x80) != 0 ? 1 : 0);
  g_harness = Harness{&port, &line, (setup & 0x20) != 0,
                      static_cast<std::uint8_t>((ts + 1) & 0x0F)};
  lnk::station_initialise(port, line);
  if ((setup & 0x40) != 0) {
    port.station.master_state = lnk::MasterState::WAIT_FOR_REPLY;
    port.station.ReplyTimeout.store(250);
  }

  std::uint32_t lineTimeLeft = kLineTimeMs;
  while (!in.Empty()) {
    const std::uint8_t control = in.Next();
    switch (control & 3) {
      case 0: {
        const std::size_t n = std::size_t{in.Next()} + 1;
        for (std::size_t i = 0; i < n && !in.Empty(); ++i) line.Feed(in.Next(), false);
        break;
      }
      case 1:
        FeedFrame(line, in, (control & 4) != 0);
        break;
      case 2: {
        const std::uint32_t ms = std::min<std::uint32_t>(in.Next(), lineTimeLeft);
        lineTimeLeft -= ms;
        Pause(port, line, ms);
        break;
      }
      default:
        line.Feed(in.Next(), true);
        break;
    }
    Drain(port, line);
  }
  g_harness = Harness{};
  return 0;
}
