#include "tests/peer/peer_run.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/serial.h"
#include "platform/sync.h"

namespace peer {

namespace {

template <typename T>
bool parse_int(std::string_view text, long min, long max, T& out) {
  long v = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || v < min || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

bool parse_seconds(std::string_view text, double& out) {
  // Whole seconds, or seconds with a fraction: "2", "0.5".
  double whole = 0;
  std::size_t i = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + (text[i] - '0');
    digits = true;
  }
  double scale = 0.1;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      whole += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
    }
  }
  if (!digits || i != text.size() || whole <= 0 || whole > 86400) return false;
  out = whole;
  return true;
}

bool parse_answer(std::string_view text, NodeConfig& node) {
  if (text == "echo") {
    node.answer = AnswerMode::Echo;
  } else if (text == "postpone") {
    node.answer = AnswerMode::Postpone;
  } else if (text == "silent") {
    node.answer = AnswerMode::Silent;
  } else if (text.substr(0, 4) == "hex:") {
    node.answer = AnswerMode::Fixed;
    return from_hex(text.substr(4), node.fixed_answer) && node.fixed_answer.size() <= kMaxData;
  } else {
    return false;
  }
  return true;
}

bool parse_request(std::string_view text, Request& r) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // A request expecting a reply cannot go to the broadcast address.
  if (!parse_int(text.substr(0, colon), 0, 254, r.destination)) return false;
  return from_hex(text.substr(colon + 1), r.data) && r.data.size() <= kMaxData;
}

}  // namespace

std::string usage_text() {
  return "usage: mstp_peer --port PATH --station N [options]\n"
         "  A standard MS/TP master station for testing other stations.\n"
         "  --port PATH            serial device (or pty link) to use, 8N1\n"
         "  --station N            this station's address, 0..127\n"
         "  --max-master N         highest master address polled, station..127 (127)\n"
         "  --max-info-frames N    frames sent per token, 1..255 (1)\n"
         "  --baud N               9600, 19200 or 38400 (38400)\n"
         "  --answer MODE          answer to a Data Expecting Reply addressed here:\n"
         "                           echo      the request's data back (default)\n"
         "                           hex:DATA  the given octets, e.g. hex:0102ff\n"
         "                           postpone  Reply Postponed at once\n"
         "                           silent    no answer (plays a dead station)\n"
         "  --reply-delay-ms N     prepare each answer for N ms first, 0..10000 (0);\n"
         "                         at Treply_delay (250 ms) Reply Postponed goes instead\n"
         "  --request DEST:HEX     send this Data Expecting Reply to DEST with the token\n"
         "  --request-every N      repeat it every N token visits (0: once) (0)\n"
         "  --usage-timeout-ms N   Tusage_timeout, 20..100 (50)\n"
         "  --frame-abort-ms N     Tframe_abort, 2..100 (10)\n"
         "  --max-data N           longest data field accepted, 1..2048 (501)\n"
         "  --for SECONDS          stop after this long (default: run until killed)\n"
         "Prints one JSON object per event on standard output.\n"
         "Exit status: 0 done, 2 bad command line, 3 port not opened, 4 port failed.\n";
}

ParseOutcome parse_peer_args(std::span<const std::string_view> args, PeerOptions& out,
                             std::string& message) {
  bool have_station = false;
  bool have_every = false;
  std::uint32_t every = 0;
  long reply_delay_ms = 0, usage_ms = 50, abort_ms = 10;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--help" || word == "-h") return ParseOutcome::Help;
    if (i + 1 >= args.size()) {
      message = word.substr(0, 2) == "--" ? std::string(word) + " needs a value"
                                          : "unexpected word '" + std::string(word) + "'";
      return ParseOutcome::Error;
    }
    const std::string_view value = args[++i];
    bool ok = true;
    if (word == "--port") {
      out.port = std::string(value);
      ok = !value.empty();
    } else if (word == "--station") {
      ok = parse_int(value, 0, 127, out.node.station);
      have_station = ok;
    } else if (word == "--max-master") {
      ok = parse_int(value, 0, 127, out.node.max_master);
    } else if (word == "--max-info-frames") {
      ok = parse_int(value, 1, 255, out.node.max_info_frames);
    } else if (word == "--baud") {
      ok = parse_int(value, 9600, 38400, out.node.baud) &&
           (out.node.baud == 9600 || out.node.baud == 19200 || out.node.baud == 38400);
    } else if (word == "--answer") {
      ok = parse_answer(value, out.node);
    } else if (word == "--reply-delay-ms") {
      ok = parse_int(value, 0, 10'000, reply_delay_ms);
    } else if (word == "--request") {
      Request r;
      ok = parse_request(value, r);
      if (ok) out.node.request = r;
    } else if (word == "--request-every") {
      ok = parse_int(value, 0, 1'000'000, every);
      have_every = ok;
    } else if (word == "--usage-timeout-ms") {
      ok = parse_int(value, 20, 100, usage_ms);
    } else if (word == "--frame-abort-ms") {
      ok = parse_int(value, 2, 100, abort_ms);
    } else if (word == "--max-data") {
      ok = parse_int(value, 1, 2048, out.node.max_data);
    } else if (word == "--for") {
      ok = parse_seconds(value, out.for_seconds);
    } else {
      message = "unknown option '" + std::string(word) + "'";
      return ParseOutcome::Error;
    }
    if (!ok) {
      message = "bad value '" + std::string(value) + "' for " + std::string(word);
      return ParseOutcome::Error;
    }
  }
  if (out.port.empty() || !have_station) {
    message = "--port and --station are required";
    return ParseOutcome::Error;
  }
  if (out.node.max_master < out.node.station) {
    message = "--max-master must not be below --station";
    return ParseOutcome::Error;
  }
  if (have_every && !out.node.request) {
    message = "--request-every needs --request";
    return ParseOutcome::Error;
  }
  if (out.node.request) out.node.request->every = every;
  out.node.answer_after_us = static_cast<std::uint64_t>(reply_delay_ms) * 1000;
  out.node.timing.usage_timeout = static_cast<std::uint64_t>(usage_ms) * 1000;
  out.node.timing.frame_abort = static_cast<std::uint64_t>(abort_ms) * 1000;
  return ParseOutcome::Run;
}

int run_peer(const PeerOptions& options, const EventSink& sink, const std::atomic<bool>* stop,
             RunSummary* summary, std::string* error) {
  plat::Serial port;
  const plat::SerialError err = port.open(options.port, options.node.baud);
  if (err != plat::SerialError::None) {
    if (error) *error = plat::serial_error_text(err, plat::serial_device_path(options.port));
    return kExitPort;
  }
  // Reads wait at most 1 ms for the first octet: the state machines get a
  // look at the clock at least every millisecond.
  if (!port.set_read_timeouts(plat::ReadTimeouts::total(1))) {
    if (error) *error = "cannot set read timeouts on " + port.path();
    return kExitPort;
  }
  port.discard_input();

  const std::uint32_t baud = options.node.baud;
  std::uint64_t line_free_us = 0;  // when our own UART has sent its last octet
  Node node;
  node.config = options.node;
  node.io.event = sink;
  node.io.send = [&](std::span<const std::uint8_t> frame,
                     std::uint64_t not_before_us) -> std::optional<std::uint64_t> {
    const std::uint64_t t = plat::monotonic_us();
    if (t < not_before_us) std::this_thread::sleep_for(std::chrono::microseconds(not_before_us - t));
    if (port.write(frame.data(), frame.size()) != static_cast<long>(frame.size())) return std::nullopt;
    // write() returns once the driver has the octets; the frame is on the
    // line for 10 bit times per octet after that.
    const std::uint64_t start = std::max(plat::monotonic_us(), line_free_us);
    line_free_us = start + frame.size() * 10'000'000ULL / baud;
    return line_free_us;
  };

  // A station's timing is firmware timing: answer polls and use the token
  // within Tusage_delay even when the test machine is busy.
  plat::raise_current_thread_priority(plat::Priority::TimeCritical);

  const std::uint64_t start_us = plat::monotonic_us();
  const std::uint64_t deadline_us =
      options.for_seconds > 0 ? start_us + static_cast<std::uint64_t>(options.for_seconds * 1e6) : 0;
  node_start(node, start_us);

  int status = kExitOk;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    if (stop && stop->load()) break;
    if (deadline_us != 0 && plat::monotonic_us() >= deadline_us) break;
    const long n = port.read(buf.data(), buf.size());
    const std::uint64_t now = plat::monotonic_us();
    if (n < 0) {
      if (error) *error = "reading " + port.path() + " failed (errno " + std::to_string(port.last_errno()) + ")";
      status = kExitLineLost;
      break;
    }
    for (long i = 0; i < n && !node.line_failed; ++i) node_octet(node, buf[static_cast<std::size_t>(i)], now);
    if (port.take_receive_error()) node_line_error(node, now);
    node_tick(node, now);
    if (node.line_failed) {
      if (error) *error = "writing " + port.path() + " failed (errno " + std::to_string(port.last_errno()) + ")";
      status = kExitLineLost;
      break;
    }
  }
  if (summary) {
    summary->state = node.state;
    summary->token_visits = node.token_visits;
    summary->bad_frames = node.rx.invalid_frames;
  }
  return status;
}

std::string json_escape(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      s.push_back('\\');
      s.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      s += u;
    } else {
      s.push_back(c);
    }
  }
  return s;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (std::uint8_t o : data) {
    s.push_back(kDigits[o >> 4]);
    s.push_back(kDigits[o & 0x0F]);
  }
  return s;
}

bool from_hex(std::string_view text, std::vector<std::uint8_t>& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string event_json(std::uint8_t station, const Event& e, std::uint64_t start_us) {
  const double t_ms = e.t_us > start_us ? static_cast<double>(e.t_us - start_us) / 1000.0 : 0.0;
  char head[96];
  std::snprintf(head, sizeof head, "{\"t_ms\":%.3f,\"station\":%u,\"event\":\"%s\"", t_ms,
                static_cast<unsigned>(station), event_name(e.kind));
  std::string s = head;
  if (e.from >= 0) s += ",\"from\":" + std::to_string(e.from);
  if (e.to >= 0) s += ",\"to\":" + std::to_string(e.to);
  if (e.frame_type >= 0) {
    s += ",\"frame_type\":\"";
    s += frame_type_name(static_cast<std::uint8_t>(e.frame_type));
    s += "\"";
  }
  if (e.kind == EventKind::DataReceived || e.kind == EventKind::ReplySent ||
      e.kind == EventKind::RequestSent || e.kind == EventKind::ReplyReceived ||
      e.kind == EventKind::UnexpectedFrame || e.kind == EventKind::IgnoredFrame) {
    s += ",\"data\":\"" + to_hex(e.data) + "\"";
  }
  if (e.retry) s += ",\"retry\":true";
  if (e.kind == EventKind::BadFrame) {
    s += ",\"reason\":\"";
    s += bad_frame_name(e.reason);
    s += "\"";
  }
  s += "}";
  return s;
}

}  // namespace peer
