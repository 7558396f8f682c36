// The mstp_peer station: its command line, its run loop on a serial line and
// its event lines. The program's main() is a thin wrapper, so tests can run
// the same station in-process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tests/peer/mstp_node.h"

namespace peer {

struct PeerOptions {
  std::string port;
  NodeConfig node;
  double for_seconds = 0;  // 0: run until stopped
};

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitPort = 3;      // the port could not be opened
inline constexpr int kExitLineLost = 4;  // reading or writing the port failed

enum class ParseOutcome : std::uint8_t { Run, Help, Error };

// Reads the arguments after the program name. On Error `message` says which
// word is wrong and why.
ParseOutcome parse_peer_args(std::span<const std::string_view> args, PeerOptions& out,
                             std::string& message);
std::string usage_text();

using EventSink = std::function<void(const Event&)>;

struct RunSummary {
  MasterState state = MasterState::Initialize;
  std::uint64_t token_visits = 0;
  std::uint32_t bad_frames = 0;
};

// Runs the station until `for_seconds` has passed or *stop turns true.
// Events go to `sink` on the calling thread. Returns an exit status; on
// failure `error` says what went wrong.
int run_peer(const PeerOptions& options, const EventSink& sink, const std::atomic<bool>* stop,
             RunSummary* summary, std::string* error);

// One event as a JSON object on one line (no line end), t_ms counted from
// start_us:  {"t_ms":512.250,"station":1,"event":"poll_sent","to":2}
std::string event_json(std::uint8_t station, const Event& e, std::uint64_t start_us);

// Text as the inside of a JSON string: quotes, backslashes and control
// characters escaped.
std::string json_escape(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> data);
// Even-length hex text to octets; false on anything else.
bool from_hex(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace peer
