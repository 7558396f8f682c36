// Helpers for the tests of the running link: ports opened with CorbusLink_Init
// on pseudo-terminals or on the virtual line, delegates that record what the
// link hands up, and a watch that decodes the frames crossing the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <atomic>

#include "link/include/corbuslink.h"
#include "platform/pty.h"
#include "platform/sync.h"
#include "sim/virtual_line.h"

namespace livetest {

using namespace std::chrono_literals;

// Generous: the tests must pass on a loaded 2-core machine under
// ThreadSanitizer.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// A port name for this test process: a short relative path (the link takes
// names of at most 32 characters), unique per process and tag.
std::string port_path(const std::string& tag);

struct Upcall {
  std::int32_t status = 0;
  std::int32_t source = 0;
  std::int32_t length = 0;
  bool data_null = true;
  std::vector<std::uint8_t> data;
};

// What the link hands to one port's delegates. The delegates are plain
// functions; they find their probe by the port name they are given.
class StationProbe {
 public:
  using TokenAction = std::function<std::uint8_t(const char* port)>;
  using UpcallAction = std::function<void(const char* port, const Upcall& u)>;

  // Registers the probe for `port`; one probe per name at a time.
  static std::shared_ptr<StationProbe> make(const std::string& port);
  ~StationProbe();
  StationProbe(const StationProbe&) = delete;
  StationProbe& operator=(const StationProbe&) = delete;

  const std::string& port() const { return port_; }
  CorbusLinkConfig config(std::int32_t station, std::int32_t max_master = 15,
                          std::int32_t max_info_frames = 1, std::int32_t baud = 38400) const;

  // What the delegates do besides recording (run on the master thread).
  void on_token(TokenAction action);
  void on_upcall(UpcallAction action);

  std::size_t tokens() const;
  std::vector<Upcall> upcalls() const;
  // Waits until `done` holds (checked after every delegate call and every
  // 50 ms); false when the patience ran out.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds patience = kPatience) const;

  static std::uint8_t token_delegate(const char* port);
  static std::uint8_t upcall_delegate(const char* port, const std::uint8_t* data,
                                      std::int32_t source, std::int32_t length,
                                      std::int32_t status);

 private:
  explicit StationProbe(std::string port) : port_(std::move(port)) {}

  std::string port_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  TokenAction token_action_;
  UpcallAction upcall_action_;
  std::size_t tokens_ = 0;
  std::vector<Upcall> upcalls_;
};

// One frame seen on the line, decoded independently of the link.
struct SeenFrame {
  std::size_t endpoint = 0;  // who sent it
  std::uint64_t t_us = 0;    // end of its first octet
  bool header_ok = false;
  bool data_ok = false;
  std::uint8_t type = 0;
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;

  bool is(std::uint8_t t, std::uint8_t from, std::uint8_t to) const {
    return header_ok && data_ok && type == t && source == from && destination == to;
  }
};

// Frame type codes, as the wire carries them.
inline constexpr std::uint8_t kToken = 0;
inline constexpr std::uint8_t kPollForMaster = 1;
inline constexpr std::uint8_t kReplyToPoll = 2;
inline constexpr std::uint8_t kTestRequest = 3;
inline constexpr std::uint8_t kDataExpectingReply = 5;
inline constexpr std::uint8_t kDataNotExpectingReply = 6;

// Decodes every endpoint's octets into frames. Attach before the line starts,
// or feed it octets read elsewhere.
class LineWatch {
 public:
  void attach(sim::VirtualLine& line);
  std::vector<SeenFrame> frames() const;
  std::size_t count(const std::function<bool(const SeenFrame&)>& match) const;
  bool wait_until(const std::function<bool(const std::vector<SeenFrame>&)>& done,
                  std::chrono::milliseconds patience = kPatience) const;
  // Forgets what was seen so far.
  void clear();
  // One octet from `source` (what the line's observer calls).
  void feed(std::size_t source, std::uint8_t value, std::uint64_t t_us);

 private:
  struct Decoder {
    std::vector<std::uint8_t> octets;
    std::size_t expected = 0;
    std::uint64_t first_us = 0;
  };
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Decoder> decoders_;
  std::vector<SeenFrame> frames_;
};

// A frame as another station would write it.
std::vector<std::uint8_t> encode(std::uint8_t type, std::uint8_t destination,
                                 std::uint8_t source, std::span<const std::uint8_t> data = {});

// A bare pseudo-terminal for one port: what the port writes is collected
// (raw and decoded) by a thread of its own; the test writes what the port
// is to receive.
class PtyTap {
 public:
  PtyTap() = default;
  ~PtyTap();
  PtyTap(const PtyTap&) = delete;
  PtyTap& operator=(const PtyTap&) = delete;

  bool open(const std::string& path);
  void close();
  plat::PtyEndpoint& pty() { return pty_; }
  bool write(std::span<const std::uint8_t> octets);
  std::vector<std::uint8_t> octets() const;
  std::size_t octet_count() const;
  const LineWatch& watch() const { return watch_; }
  bool wait_octets(const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                   std::chrono::milliseconds patience = kPatience) const;

 private:
  void run();

  plat::PtyEndpoint pty_;
  plat::Thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::uint8_t> octets_;
  LineWatch watch_;
};

// Closes the port when the test ends, whatever happens in between.
class PortGuard {
 public:
  explicit PortGuard(std::string port) : port_(std::move(port)) {}
  ~PortGuard() { CorbusLink_UnInit(port_.c_str()); }
  PortGuard(const PortGuard&) = delete;
  PortGuard& operator=(const PortGuard&) = delete;

 private:
  std::string port_;
};

}  // namespace livetest
