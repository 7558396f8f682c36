// A deterministic line for the link core: input octets that arrive at set
// times, a log of everything written, and a clock that moves only when told,
// in timer ticks of +2 ms. A Station runs the master thread's cycles over it
// the way the threads do: when an octet is pending, the reader hands over ONE
// octet and the cycle runs the receive step and the master step; otherwise
// the master thread waits (at most 5 ms, less when an octet arrives sooner)
// and runs the master step alone.
//
// Scripted peers stand for the other stations on the line: they answer
// polls, reply to requests and give the token back, each after a delay.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/line_io.h"
#include "link/port.h"

namespace lnktest {

// A frame as another station would put it on the line.
std::vector<std::uint8_t> make_frame(lnk::FrameType type, std::uint8_t destination,
                                     std::uint8_t source, std::vector<std::uint8_t> data = {});
// Just the 8 header octets, with a correct header check, announcing any length.
std::vector<std::uint8_t> make_header(std::uint8_t type, std::uint8_t destination,
                                      std::uint8_t source, std::uint16_t length);
std::vector<std::uint8_t> make_frame_code(std::uint8_t type, std::uint8_t destination,
                                          std::uint8_t source,
                                          std::vector<std::uint8_t> data = {});

// One frame this station wrote, decoded.
struct WrittenFrame {
  std::uint64_t at_ms = 0;
  std::vector<std::uint8_t> octets;
  bool header_ok = false;  // preamble and header check intact
  bool data_ok = false;    // data check intact (true without data)
  std::uint8_t type = 0;
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;
  bool is(lnk::FrameType t, std::uint8_t dest) const {
    return header_ok && type == lnk::to_code(t) && destination == dest;
  }
};
WrittenFrame decode_written(std::span<const std::uint8_t> octets);

struct InputOctet {
  std::uint8_t octet = 0;
  bool error = false;
};

class FakeLine : public lnk::LineIo {
 public:
  explicit FakeLine(lnk::LinkPort& port) : port_(port) {}

  // LineIo
  void write_octet(std::uint8_t octet) override;
  bool read_octet(std::uint8_t& octet) override;
  void discard_input() override;
  void discard_output() override { ++discard_output_count; }
  void sleep_ms(std::uint32_t ms) override;
  void lock() override;
  void unlock() override;
  void frame_written(std::span<const std::uint8_t> octets) override;

  // Clock: each ms that passes, and every even one ticks the port's timers.
  std::uint64_t now_ms() const { return now_ms_; }
  void advance(std::uint32_t ms);

  // Input. feed() arrives now; feed_at() when the clock reaches `at_ms`.
  void feed(std::span<const std::uint8_t> octets);
  void feed(std::initializer_list<std::uint8_t> octets) {
    feed(std::span<const std::uint8_t>(octets.begin(), octets.size()));
  }
  void feed_error(std::uint8_t octet);
  void feed_at(std::uint64_t at_ms, std::vector<std::uint8_t> octets);
  bool input_pending() const { return !pending_.empty(); }
  std::size_t pending_count() const { return pending_.size(); }
  std::optional<std::uint64_t> next_arrival() const;
  // The reader thread's read: one arrived octet.
  bool take_for_reader(InputOctet& in);

  // What the transmitter did.
  std::vector<std::uint8_t> written;
  std::vector<WrittenFrame> frames;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::uint32_t> silence_at_write;  // SilenceTimer seen by each octet write
  int discard_input_count = 0;
  int discard_output_count = 0;
  int lock_depth = 0;
  bool wrote_outside_lock = false;
  bool lock_misused = false;
  // Time each written octet takes on the line (0: none).
  std::uint32_t ms_per_written_octet = 0;
  // Called for every frame written (after it is logged), e.g. by peers.
  std::function<void(const WrittenFrame&)> on_frame;

 private:
  void release_due();
  lnk::LinkPort& port_;
  std::uint64_t now_ms_ = 0;
  std::deque<InputOctet> pending_;
  std::multimap<std::uint64_t, std::vector<std::uint8_t>> arrivals_;
};

struct UpcallRecord {
  std::uint64_t at_ms = 0;
  bool data_null = true;
  std::vector<std::uint8_t> data;
  std::int32_t source = 0;
  std::int32_t length = 0;
  std::int32_t status = 0;
};

// Another station on the line, played by a script.
std::vector<std::uint8_t> default_reply_data();
struct Peer {
  std::uint8_t address = 0;
  bool answers_poll = false;        // ReplyToPollForMaster to a PollForMaster
  std::uint32_t poll_delay_ms = 4;
  bool replies = false;             // answers a DataExpectingReply
  lnk::FrameType reply_type = lnk::FrameType::DataNotExpectingReply;
  std::vector<std::uint8_t> reply_data = default_reply_data();  // a short answer
  std::uint32_t reply_delay_ms = 6;
  bool corrupt_reply = false;       // the reply's data check is wrong
  bool returns_token = false;       // passes a received token back to its sender
  std::uint32_t token_delay_ms = 10;
  bool pad = false;                 // follows each frame with a pad octet 0xFF
  int polls_seen = 0;
  int requests_seen = 0;
  int tokens_seen = 0;
};

class Station {
 public:
  explicit Station(std::uint8_t ts, std::uint8_t max_master = 15,
                   std::uint8_t max_info_frames = 1);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  lnk::StationState& st() { return port.station; }

  // One master-thread cycle at the current time.
  void cycle();
  // Runs cycles for `ms` of line time.
  void run_for(std::uint32_t ms);
  // Runs until `done` holds after a cycle; false when `max_ms` passed first.
  bool run_until(const std::function<bool()>& done, std::uint32_t max_ms);

  // The layer above sending a data frame as CorbusLink_SendFrame would.
  std::uint8_t send_data(std::uint8_t destination, const std::vector<std::uint8_t>& data,
                         bool expecting_reply, std::uint16_t reply_timeout = 512);

  // Peers that answer what this station writes.
  Peer& add_peer(const Peer& p);
  Peer& peer(std::uint8_t address) { return peers_.at(address); }

  // Frames written of a type, in order.
  std::vector<WrittenFrame> frames_of(lnk::FrameType t) const;

  std::string name;
  lnk::LinkPort port;
  FakeLine line;
  // The layer above. Default: nothing to send, upcalls only recorded.
  std::function<std::uint8_t(Station&)> on_token;
  std::function<void(Station&, const UpcallRecord&)> on_upcall;
  // The layer above's verdict on a frame handed up: true sets it aside as
  // the answer to another request (the upcall answers UpcallNotTheReply).
  std::function<bool(const UpcallRecord&)> not_the_reply;
  std::vector<UpcallRecord> upcalls;
  std::vector<std::uint64_t> token_offers;  // times of TokenObtained calls

  static std::uint8_t token_trampoline(const char* port_name);
  static std::uint8_t upcall_trampoline(const char* port_name, const std::uint8_t* data,
                                        std::int32_t source, std::int32_t length,
                                        std::int32_t status);

 private:
  void answer_as_peers(const WrittenFrame& f);
  void peer_send(const Peer& p, std::uint64_t at, std::vector<std::uint8_t> frame);
  std::map<std::uint8_t, Peer> peers_;
};

}  // namespace lnktest
