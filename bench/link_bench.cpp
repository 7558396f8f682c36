// CPU time of the link core per octet received and per frame sent: the work
// the master thread does for the line, without the threads' hand-over and
// without system calls (a line that costs nothing stands in for the port).
// One iteration is one octet or one frame: the CPU column is the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "link/cycle.h"
#include "link/frame.h"
#include "link/master.h"
#include "link/port.h"
#include "link/transmitter.h"

namespace {

// A line that takes every octet and never has one to give.
class NullLine final : public lnk::LineIo {
 public:
  void write_octet(std::uint8_t) override { ++written; }
  bool read_octet(std::uint8_t&) override { return false; }
  void discard_input() override {}
  void discard_output() override {}
  void sleep_ms(std::uint32_t) override {}
  void lock() override {}
  void unlock() override {}
  std::uint64_t written = 0;
};

std::uint8_t no_token(const char*) { return 0; }
std::uint8_t no_upcall(const char*, const std::uint8_t*, std::int32_t, std::int32_t,
                       std::int32_t) {
  return 0;
}

// Station 3 of 16, set up as the master thread sets it up.
void set_up(lnk::LinkPort& port, NullLine& line) {
  port.PortName = "bench";
  lnk::port_set_start_values(port);
  lnk::station_configure(port.station, 15, 1, 3, no_token, no_upcall);
  lnk::station_initialise(port, line);
}

std::vector<std::uint8_t> encode(lnk::FrameType type, std::uint8_t dst, std::uint8_t src,
                                 std::size_t data_length) {
  std::vector<std::uint8_t> data(data_length);
  for (std::size_t i = 0; i < data_length; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> out(lnk::kMaxFrameOctets);
  lnk::EncodedFrame e;
  lnk::encode_frame(lnk::to_code(type), dst, src, data, false, false, out, e);
  out.resize(e.length);
  return out;
}

// One octet as the reader thread hands it over, and the master thread's
// cycle for it: the receive step and the master step.
void BM_OctetReceived(benchmark::State& state) {
  lnk::LinkPort port;
  NullLine line;
  set_up(port, line);
  // Data frames for this station (handed up) or for another one (dropped),
  // with a token now and then, as a busy line carries them.
  const bool for_us = state.range(0) != 0;
  std::vector<std::uint8_t> stream = encode(lnk::FrameType::DataNotExpectingReply,
                                            for_us ? 3 : 9, 4, 100);
  const auto token = encode(lnk::FrameType::Token, 5, 4, 0);
  stream.insert(stream.end(), token.begin(), token.end());

  std::size_t i = 0;
  for (auto _ : state) {
    lnk::channel_deliver_octet(port.channel, stream[i], false);
    lnk::link_cycle(port, line, true);
    if (++i == stream.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OctetReceived)->Arg(1)->Arg(0)->ArgName("for_this_station");

// One data frame through the transmitter: the access rules, the encoding and
// the octets handed to the line.
void BM_FrameSent(benchmark::State& state) {
  lnk::LinkPort port;
  NullLine line;
  set_up(port, line);
  port.station.SilenceTimer.store(10);  // the turnaround is over
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);

  for (auto _ : state) {
    const std::uint8_t r =
        lnk::transmit(port, line, lnk::FrameType::DataNotExpectingReply, 4, data);
    benchmark::DoNotOptimize(r);
    port.station.SilenceTimer.store(10);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameSent)->Arg(0)->Arg(20)->Arg(128)->Arg(501)->ArgName("data_octets");

// The idle master thread's cycle: no octet, the master step alone (every
// 5 ms on a quiet line).
void BM_IdleCycle(benchmark::State& state) {
  lnk::LinkPort port;
  NullLine line;
  set_up(port, line);
  for (auto _ : state) lnk::link_cycle(port, line, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleCycle);

}  // namespace
