// Frame capture for the field: every frame the link writes and every frame
// it receives, valid or not, with a microsecond time stamp, in a pcap file of
// link type 165 (MS/TP, whole frames from the preamble on) that Wireshark and
// tshark open. Off unless the program asks for it (--capture=FILE);
// process-wide, for all ports.
//
// Capturing does not change the link's timing: the reader and master threads
// only append a small record to a bounded queue under a short lock (nothing
// when no capture runs); a thread of the capture frames the received octets
// and writes the file. When the queue is full, records are dropped and
// counted, never waited for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "link/frame.h"

namespace lnk {

enum class CaptureResult : std::uint8_t {
  Ok = 0,
  AlreadyRunning = 1,  // a capture is already being written
  FileExists = 2,      // the file is there already: it is left alone
  CannotCreate = 3,    // the file could not be created (directory, rights)
  CannotStart = 4,     // the capture's thread could not be started
};

// Starts writing a new capture file at `path`. An existing file is never
// overwritten.
CaptureResult capture_start(std::string_view path);
// Writes what is still queued (a frame cut short included), closes the file
// and stops. Safe when no capture runs. Also run at process exit.
void capture_stop();
bool capture_running();
// One line for the technician, e.g. "capture file ... exists: choose another name".
const char* capture_result_text(CaptureResult r);

struct CaptureStats {
  std::uint64_t frames = 0;   // frames written to the file
  std::uint64_t dropped = 0;  // records lost because the queue was full
  bool write_failed = false;  // the file could not be written (disk full?)
};
// Of the capture running now, or of the last one.
CaptureStats capture_stats();

// --- For the link's own threads. Cheap when no capture runs. ---

// Ports are told apart by a small source number (the link's table entry).
inline constexpr std::size_t kCaptureSources = 8;
// One octet read from the line of `source`.
void capture_received(std::size_t source, std::uint8_t octet);
// One whole frame written on the line of `source`. Octets that do not start
// with the preamble (framing switched off) are not a frame and not captured.
void capture_sent(std::size_t source, std::span<const std::uint8_t> frame);
// The source's port was opened anew: a frame in progress from before is
// handed on as seen.
void capture_source_reset(std::size_t source);

// --- The pieces of the file, open for tests. ---

inline constexpr std::uint32_t kPcapLinkTypeMstp = 165;
inline constexpr std::size_t kPcapFileHeaderOctets = 24;
inline constexpr std::size_t kPcapRecordHeaderOctets = 16;

// Microsecond time stamps, little-endian, snap length 65535.
std::array<std::uint8_t, kPcapFileHeaderOctets> pcap_file_header();
std::array<std::uint8_t, kPcapRecordHeaderOctets> pcap_record_header(std::uint64_t wall_us,
                                                                     std::uint32_t length);

// Frames the octets received on one port as a line analyser would: from a
// preamble 55 FF on, the header, then the data and its check when the header
// check is intact and announces data (at most 501 octets). A frame whose
// header check is wrong is handed on as its 8 octets; one that silence cuts
// short, as far as it was seen. Octets outside a frame are not handed on.
class CaptureFramer {
 public:
  // A gap this long inside a frame cuts it short: the link's own frame
  // abort time.
  static constexpr std::uint64_t kSilenceUs = 125'000;

  // Receives each frame and the time of its first octet.
  using Sink = std::function<void(std::span<const std::uint8_t> frame, std::uint64_t first_us)>;

  void octet(std::uint8_t value, std::uint64_t t_us, const Sink& sink);
  // Hands on a frame in progress when nothing came for `silence_us` up to
  // `now_us`.
  void expire(std::uint64_t now_us, std::uint64_t silence_us, const Sink& sink);
  // Hands on a frame in progress as seen, and starts over.
  void flush(const Sink& sink);
  bool in_frame() const { return state_ == State::Header || state_ == State::Data; }

 private:
  enum class State : std::uint8_t { Idle, Preamble, Header, Data };

  void emit(const Sink& sink);

  State state_ = State::Idle;
  std::array<std::uint8_t, kMaxFrameOctets> buf_{};
  std::size_t len_ = 0;
  std::size_t expected_ = 0;  // whole frame length, once the header is known
  std::uint64_t first_us_ = 0;
  std::uint64_t last_us_ = 0;
};

}  // namespace lnk
