// Figures of a programming job on a simulated line paced at 38400 baud, each
// beside the bound the wire sets. Three parts, chosen by name (all three when
// none is named):
//
//   block  A whole programming job of one controller (hardware id 28 at bus
//          address 20, its loader at 16) by the process-wide engine, its
//          thread and the real link. The block phase, from the first block
//          request to the acknowledgement of the last block, is read off the
//          line's frame log and compared with what the wire needs: every
//          request (146 octets) and reply (16 octets) at 10 bits an octet,
//          plus the 3 ms turnaround before every frame (ktflash's before its
//          request, the controller's before its reply). Goal: at most 1.05
//          times the bound. The link's maintenance polls for masters (one
//          address per token visit once 50 visits have passed, each waiting
//          out the 48 ms usage time-out) lie outside the bound; their share
//          is printed beside it. So is the phase as it would have lasted
//          had every silence taken the median of its kind, with and without
//          the polls: a shared or virtual machine that stops now and then
//          stretches a few silences by tens of milliseconds, which moves the
//          sum but not the medians. A probe thread counts those stalls.
//   scan   A scan of bus addresses 4..64 with 0, 1, 5 and 10 controllers
//          (from address 5 on), beside its bound: 250 ms per silent address
//          plus the wire time of each controller's ping and identity read.
//   cpu    The ktflash program itself, run as a technician runs it
//          (-c<port> -a20 -bno) against the same line: its CPU time over the
//          block phase as a share of one core, and its peak resident memory.
//          Goals: at most 10 % of a core and 16 MB.
//   adapters
//          The same programming job behind a USB adapter (ktsim's model:
//          a free-running latency timer of 0, 1, 4 or 16 ms and a 62-octet
//          buffer; and an adapter that echoes), each alone and with another
//          master on the line whose usage time-out is the standard's
//          shortest, 20 ms (the independent MS/TP master of tests/peer).
//          Per run: the block phase's ratio to the wire bound, the tokens
//          that master passed again (it saw nothing from us within 20 ms),
//          the blocks that went out more than once, the time from the last
//          octet of a token to us to the first octet of our next frame
//          (p50, p99, max), and whether the flash ends as the image.
//          Goals: at 16 ms with the master at most 1.25 times the bound; no
//          block twice at 8 ms or less, behind an echoing adapter or not.
//
// --detail adds where the time of the block phase (and of the scan) goes:
// the line's silences, sorted by what came before and after them;
// --keep-logs keeps the frame logs.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/catalogue.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "services/discovery.h"
#include "link/link_status.h"
#include "services/ports.h"
#include "sim/sha256.h"
#include "sim/simulator.h"
#include "tests/peer/peer_run.h"
#include "upgrade/loader_engine.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBaud = 38400;
constexpr double kOctetSeconds = 10.0 / kBaud;
constexpr std::int32_t kHardwareId = 28;
constexpr std::uint8_t kAddress = 20;
constexpr std::uint8_t kServiceBlock = 0xED;
constexpr std::uint8_t kServicePing = 0x01;

// The wire: a block request is 136 data octets and 10 of frame, its reply 6
// and 10; each frame follows the one before after a turnaround.
constexpr double kRequestOctets = 146;
constexpr double kReplyOctets = 16;
constexpr double kTurnaroundSeconds = 0.003;
constexpr double kBlockGoal = 1.05;

// The scan: a silent address costs the link's reply time-out and retry,
// 250 ms; a controller costs its ping and identity exchanges on the wire.
constexpr double kSilentAddressSeconds = 0.250;
constexpr double kPingRequestOctets = 12;
constexpr double kPingReplyOctets = 14;
constexpr double kIdentityRequestOctets = 14;

constexpr double kCpuGoalPercent = 10.0;
constexpr double kRssGoalMb = 16.0;

// One frame of the simulator's frame log.
struct LoggedFrame {
  double end_s = 0;
  std::string type;
  int dst = -1;
  int src = -1;
  std::vector<std::uint8_t> data;
  bool ok = false;

  std::size_t octets() const { return data.empty() ? 8 : 10 + data.size(); }
  double start_s() const { return end_s - static_cast<double>(octets()) * kOctetSeconds; }
  bool service(std::uint8_t code) const { return data.size() > 1 && data[1] == code; }
  bool block_request() const {
    return type == "DataExpectingReply" && service(kServiceBlock) && data.size() > 8;
  }
  bool block_ack() const {
    return type == "DataNotExpectingReply" && service(kServiceBlock) && data.size() == 6;
  }
};

std::optional<LoggedFrame> parse_line(const std::string& line) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  std::istringstream in(line);
  LoggedFrame f;
  std::string sender, dst, src, len, hex, check;
  if (!(in >> f.end_s >> sender >> f.type >> dst >> src >> len >> hex)) return std::nullopt;
  if (f.type == "-" || f.type == "Modbus" || dst == "-") return std::nullopt;
  std::getline(in, check);
  f.ok = check.find("ok") != std::string::npos;
  f.dst = std::stoi(dst);
  f.src = std::stoi(src);
  if (hex != "-") {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      f.data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return f;
}

std::vector<LoggedFrame> read_log(const std::string& path) {
  std::vector<LoggedFrame> frames;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto f = parse_line(line)) frames.push_back(std::move(*f));
  }
  return frames;
}

// A scratch directory short enough for the port table's 20 characters.
std::string scratch_dir() {
  const std::string d = "/tmp/kb" + std::to_string(::getpid());
  fs::create_directories(d);
  return d;
}

nlohmann::json controller(const std::string& name, int address, int serial) {
  return {{"name", name},
          {"address", address},
          {"identity",
           {{"hardware_id", kHardwareId},
            {"software_id", 3},
            {"release", 13},
            {"build", 160},
            {"serial_number", serial},
            {"model_number", "TQ35210-6100000"},
            {"device_name", name}}},
          // The turnaround the bound counts; short entries and leaves, which
          // lie outside the measured phase, keep the run short.
          {"timing", {{"turnaround_ms", 3}, {"loader_entry_ms", 50}, {"leave_ms", 100}}}};
}

nlohmann::json one_controller_line() {
  nlohmann::json s;
  s["controllers"] = nlohmann::json::array({controller("Bench", kAddress, 4102117)});
  return s;
}

double block_bound_seconds(std::size_t blocks) {
  const auto n = static_cast<double>(blocks);
  return n * (kRequestOctets + kReplyOctets) * kOctetSeconds + 2 * n * kTurnaroundSeconds;
}

// --- The block phase as the line saw it. ---

struct BlockPhase {
  bool found = false;
  std::size_t first = 0;  // index of the first block request
  std::size_t last = 0;   // index of the last block's acknowledgement
  double seconds = 0;
  std::size_t requests = 0;  // block requests on the line, repeats included
  std::size_t polls = 0;     // the link's polls for masters in the phase
  double poll_seconds = 0;   // what they cost beyond one turnaround each
};

BlockPhase find_block_phase(const std::vector<LoggedFrame>& frames, std::uint32_t last_address) {
  BlockPhase p;
  bool have_first = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const LoggedFrame& f = frames[i];
    if (!have_first && f.block_request()) {
      p.first = i;
      have_first = true;
    }
    if (have_first && f.block_ack()) {
      const std::uint32_t a = (std::uint32_t{f.data[2]} << 24) | (std::uint32_t{f.data[3]} << 16) |
                              (std::uint32_t{f.data[4]} << 8) | f.data[5];
      if (a == last_address) {
        p.last = i;
        p.found = true;
      }
    }
  }
  if (!p.found) return p;
  for (std::size_t i = p.first; i <= p.last; ++i) {
    if (frames[i].block_request()) ++p.requests;
    if (frames[i].type == "PollForMaster" && i > p.first && i < p.last) {
      ++p.polls;
      // From the frame before the poll to the frame after it, less the
      // turnaround the next frame would have needed anyway.
      p.poll_seconds +=
          std::max(0.0, frames[i + 1].start_s() - frames[i - 1].end_s - kTurnaroundSeconds);
    }
  }
  p.seconds = frames[p.last].end_s - frames[p.first].start_s();
  return p;
}

std::string frame_kind(const LoggedFrame& f, int master) {
  if (f.block_request()) return "block request";
  if (f.block_ack()) return "block reply";
  if (f.type == "DataExpectingReply") return "other request";
  if (f.type == "DataNotExpectingReply") return f.src == master ? "other message" : "other reply";
  return f.type;
}

// The line's silences in [first, last], by the kinds of frame before and
// after each. Without the polls, a poll and the silences around it count as
// one silence between the frames on either side of it, noted as -1: it has
// no length of its own to show.
std::map<std::string, std::vector<double>> silences_by_kind(const std::vector<LoggedFrame>& frames,
                                                            std::size_t first, std::size_t last,
                                                            int master, bool with_polls) {
  std::map<std::string, std::vector<double>> gaps;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (!with_polls && frames[i].type == "PollForMaster") continue;
    std::size_t before = i - 1;
    if (!with_polls) {
      while (before > first && frames[before].type == "PollForMaster") --before;
    }
    const double gap = std::max(0.0, frames[i].start_s() - frames[i - 1].end_s);
    gaps[frame_kind(frames[before], master) + " -> " + frame_kind(frames[i], master)].push_back(
        before == i - 1 ? gap : -1.0);
  }
  return gaps;
}

// The median of the silences that have a length (see silences_by_kind).
double median_length(std::vector<double> gaps) {
  std::erase_if(gaps, [](double g) { return g < 0; });
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

// The phase as it would have lasted had every silence taken the median of
// its kind: the line's own pace, without the few long stalls of a busy or
// shared machine, which move a sum far more than they move a median.
double seconds_at_median_silences(const std::vector<LoggedFrame>& frames, std::size_t first,
                                  std::size_t last, bool with_polls) {
  double seconds = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (with_polls || frames[i].type != "PollForMaster") {
      seconds += static_cast<double>(frames[i].octets()) * kOctetSeconds;
    }
  }
  for (const auto& [kind, gaps] : silences_by_kind(frames, first, last, frames[first].src, with_polls)) {
    seconds += median_length(gaps) * static_cast<double>(gaps.size());
  }
  return seconds;
}

// Where the time between two frames went: the line's silences, by the kind
// of frame before and after, and the frames other than blocks.
void print_time_split(const std::vector<LoggedFrame>& frames, std::size_t first, std::size_t last,
                      int master) {
  struct Sum {
    double seconds = 0;
    std::size_t count = 0;
  };
  std::map<std::string, Sum> wire;
  for (std::size_t i = first; i <= last; ++i) {
    Sum& w = wire[frame_kind(frames[i], master)];
    w.seconds += static_cast<double>(frames[i].octets()) * kOctetSeconds;
    ++w.count;
  }
  std::printf("    on the wire:\n");
  for (const auto& [k, w] : wire) {
    std::printf("      %-40s %6zu frames %9.3f s\n", k.c_str(), w.count, w.seconds);
  }
  std::printf("    silences, by the frames around them:\n");
  for (const auto& [k, gaps] : silences_by_kind(frames, first, last, master, true)) {
    double sum = 0;
    for (const double g : gaps) sum += g;
    const double longest = *std::max_element(gaps.begin(), gaps.end());
    std::printf("      %-40s %6zu x %7.2f ms = %8.3f s (median %.2f ms, longest %.1f ms)\n",
                k.c_str(), gaps.size(), 1000.0 * sum / static_cast<double>(gaps.size()), sum,
                1000.0 * median_length(gaps), 1000.0 * longest);
  }
}

// --- (a) The block phase of a programming job. ---

// How the machine itself kept time while the phase ran: a thread of ordinary
// priority that sleeps 1 ms at a time and notes each wake-up more than 2 ms
// late. A shared or virtual machine that stops its processors now and then
// holds up ktflash and the simulated line alike; on a quiet machine of its
// own this counts (almost) nothing.
class StallProbe {
 public:
  void start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const std::uint64_t t = plat::monotonic_us();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::uint64_t woke = plat::monotonic_us();
        if (woke - t > 3000) stalls_.emplace_back(t, woke - t - 1000);
      }
    });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Stalls that began within [from_us, to_us): their count and length.
  std::pair<std::size_t, double> within(std::uint64_t from_us, std::uint64_t to_us) const {
    std::size_t n = 0;
    double seconds = 0;
    for (const auto& [t, late] : stalls_) {
      if (t < from_us || t >= to_us) continue;
      ++n;
      seconds += static_cast<double>(late) / 1e6;
    }
    return {n, seconds};
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stalls_;  // (when, how late), probe's own
};

int run_block(const std::string& dir, bool detail) {
  const std::string port = dir + "/p0";
  const std::string log = dir + "/block.log";
  sim::Simulator line(one_controller_line());
  sim::StartOptions o;
  o.endpoints = {port};
  o.baud = kBaud;
  o.log_path = log;
  // The frame log counts its time from the line's start.
  const std::uint64_t log_origin_us = plat::monotonic_us();
  if (!line.ok() || !line.start(o)) {
    std::fprintf(stderr, "upgrade_bench: the simulated line does not start: %s\n",
                 line.error().c_str());
    return 1;
  }

  // Short fixed pauses: they lie outside the block phase.
  upg::EngineTiming timing;
  timing.entryPauseMs = 100;
  timing.preparePauseMs = 100;
  timing.settlePauseMs = 100;
  upg::EngineInit(timing);
  if (!upg::StartEngineThread()) {
    std::fprintf(stderr, "upgrade_bench: the engine thread does not start\n");
    return 1;
  }
  if (svc::OpenPort(port) != 0) {
    std::fprintf(stderr, "upgrade_bench: %s does not open\n", port.c_str());
    return 1;
  }
  std::array<svc::DeviceRecord, 1> found{};
  if (svc::ScanDevices(port, kAddress, kAddress, found) != 1) {
    std::fprintf(stderr, "upgrade_bench: no controller answers at %u\n", kAddress);
    return 1;
  }
  StallProbe probe;
  probe.start();
  const auto t0 = std::chrono::steady_clock::now();
  upg::StartFlash(found[0]);
  int outcome = upg::kJobRunning;
  while (outcome == upg::kJobRunning) outcome = upg::WaitJob(1000);
  const double job_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  probe.stop();
  svc::ClosePort(port);
  line.stop();

  const upg::LoaderJob& job = upg::loader_job();
  const std::uint16_t total = fw::ImageBlockCount(kHardwareId);
  const fw::ImageBlock* last_block = fw::ImageBlockAt(kHardwareId, static_cast<std::uint16_t>(total - 1));
  const std::vector<LoggedFrame> frames = read_log(log);
  const BlockPhase p = find_block_phase(frames, last_block->flashAddress);
  if (outcome != upg::kOutcomeOk || !p.found) {
    std::printf("block: the job ended with %d (%s)%s\n", outcome, upg::OutcomeText(outcome),
                p.found ? "" : "; the last block's acknowledgement is not in the frame log");
    return 1;
  }
  const double bound = block_bound_seconds(total);
  const double ratio = p.seconds / bound;
  std::printf("block: %u blocks at %u baud: block phase %.2f s, bound %.2f s, ratio %.3f "
              "(goal <= %.2f: %s)\n",
              total, kBaud, p.seconds, bound, ratio, kBlockGoal, ratio <= kBlockGoal ? "met" : "NOT met");
  std::printf("       of which the link's %zu polls for masters %.2f s; without them %.2f s, "
              "ratio %.3f\n",
              p.polls, p.poll_seconds, p.seconds - p.poll_seconds,
              (p.seconds - p.poll_seconds) / bound);
  const double median_all = seconds_at_median_silences(frames, p.first, p.last, true);
  const double median_no_polls = seconds_at_median_silences(frames, p.first, p.last, false);
  std::printf("       every silence at the median of its kind: %.2f s, ratio %.3f; without the "
              "polls %.2f s, ratio %.3f\n",
              median_all, median_all / bound, median_no_polls, median_no_polls / bound);
  const auto from_us = log_origin_us + static_cast<std::uint64_t>(frames[p.first].start_s() * 1e6);
  const auto to_us = log_origin_us + static_cast<std::uint64_t>(frames[p.last].end_s * 1e6);
  const auto [stalls, stalled] = probe.within(from_us, to_us);
  std::printf("       this machine meanwhile: a thread sleeping 1 ms at a time woke over 2 ms late "
              "%zu times, %.2f s in all\n",
              stalls, stalled);
  std::printf("       blocks sent %u (on the line %zu), go-backs %u; whole job %.1f s\n",
              job.blockRequests.load(), p.requests, job.goBacks.load(), job_seconds);
  if (detail) print_time_split(frames, p.first, p.last, frames[p.first].src);
  return 0;
}

// --- (b) The scan of 4..64. ---

int run_scan(const std::string& dir, bool detail) {
  int status = 0;
  for (const int k : {0, 1, 5, 10}) {
    nlohmann::json s;
    s["controllers"] = nlohmann::json::array();
    for (int i = 0; i < k; ++i) {
      std::string name = std::to_string(i);
      name.insert(name.begin(), 'S');
      s["controllers"].push_back(controller(name, 5 + i, 5000 + i));
    }
    const std::string port = dir + "/s" + std::to_string(k);
    const std::string log = dir + "/scan" + std::to_string(k) + ".log";
    sim::Simulator line(s);
    sim::StartOptions o;
    o.endpoints = {port};
    o.baud = kBaud;
    o.log_path = log;
    // The frame log counts from the line's start: this mark is taken just
    // before it, so that the scan's start can be placed on the log's clock.
    const std::uint64_t mark_us = plat::monotonic_us();
    if (!line.ok() || !line.start(o) || svc::OpenPort(port) != 0) {
      std::fprintf(stderr, "upgrade_bench: the line for k = %d does not start: %s\n", k,
                   line.error().c_str());
      return 1;
    }
    std::array<svc::DeviceRecord, 16> list{};
    svc::ScanStats stats;
    const std::uint64_t scan_start_us = plat::monotonic_us();
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint16_t n = svc::ScanDevices(port, 4, 64, list, &stats);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    svc::ClosePort(port);
    line.stop();

    // Each controller's identity reply, as long as the line saw it.
    const std::vector<LoggedFrame> frames = read_log(log);
    double wire_octets = 0;
    double identity_octets = 0;
    int identities = 0;
    for (int i = 0; i < k; ++i) {
      for (const LoggedFrame& f : frames) {
        if (f.src == 5 + i && f.type == "DataNotExpectingReply" && !f.service(kServicePing)) {
          identity_octets += static_cast<double>(f.octets());
          wire_octets += kPingRequestOctets + kPingReplyOctets + kIdentityRequestOctets +
                         static_cast<double>(f.octets());
          ++identities;
          break;
        }
      }
    }
    const double bound = (61 - k) * kSilentAddressSeconds + wire_octets * kOctetSeconds;
    char replies[48] = "";
    if (identities > 0) {
      std::snprintf(replies, sizeof replies, ", identity reply %.0f octets",
                    identity_octets / identities);
    }
    std::printf("scan: 4..64 with %2d controllers: %6.2f s, bound %6.2f s, ratio %.3f "
                "(listed %u, damaged %u, lost %u%s)\n",
                k, seconds, bound, seconds / bound, n, stats.damaged, stats.lost, replies);
    if (n != k || identities != k) status = 1;
    if (detail && !frames.empty()) {
      // From the first request to the end of the last frame.
      std::size_t first = 0;
      while (first < frames.size() && frames[first].type != "DataExpectingReply") ++first;
      if (first < frames.size()) {
        const double scan_start_s = static_cast<double>(scan_start_us - mark_us) / 1e6;
        std::printf("    the first request went out %.3f s after the scan began\n",
                    frames[first].start_s() - scan_start_s);
        print_time_split(frames, first, frames.size() - 1, frames[first].src);
      }
    }
  }
  return status;
}

// --- (c) ktflash's CPU time and memory over the block phase. ---

struct ProcSample {
  double cpu_seconds = 0;
  double hwm_mb = 0;
  bool ok = false;
};

ProcSample sample(int pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return s;
  // After the command name: state (field 3) ... utime (14), stime (15).
  std::istringstream in(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_mb = std::stod(line.substr(6)) / 1024.0;
  }
  s.ok = true;
  return s;
}

// Follows the frame log as the simulator writes it, a whole line at a time.
class LogFollower {
 public:
  explicit LogFollower(const std::string& path) : in_(path) {}
  std::optional<LoggedFrame> next() {
    for (;;) {
      std::string line;
      const bool read = static_cast<bool>(std::getline(in_, line));
      if (!read || in_.eof()) {
        // Not a whole line yet: keep the part read and look again later.
        partial_ += line;
        in_.clear();
        return std::nullopt;
      }
      line = partial_ + line;
      partial_.clear();
      if (auto f = parse_line(line)) return f;
    }
  }

 private:
  std::ifstream in_;
  std::string partial_;
};

int run_cpu(const std::string& dir) {
  const std::string port = dir + "/p1";
  const std::string log = dir + "/cpu.log";
  const std::string work = dir + "/work";
  fs::create_directories(work);
  sim::Simulator line(one_controller_line());
  sim::StartOptions o;
  o.endpoints = {port};
  o.baud = kBaud;
  o.log_path = log;
  if (!line.ok() || !line.start(o)) {
    std::fprintf(stderr, "upgrade_bench: the simulated line does not start: %s\n",
                 line.error().c_str());
    return 1;
  }
  plat::Process ktflash;
  plat::ProcessOptions po;
  po.argv = {KTFLASH_PATH, "-c" + port, "-a" + std::to_string(kAddress), "-bno"};
  po.cwd = work;
  po.env = {{"KTFLASH_SIM_TIMING", "fast"}, {"KTFLASH_STATE_DIR", work + "/state"}, {"LANG", "C"}};
  if (!ktflash.start(po)) {
    std::fprintf(stderr, "upgrade_bench: ktflash does not start: %s\n", ktflash.error().c_str());
    return 1;
  }
  const std::uint16_t total = fw::ImageBlockCount(kHardwareId);
  const std::uint32_t last_address =
      fw::ImageBlockAt(kHardwareId, static_cast<std::uint16_t>(total - 1))->flashAddress;

  LogFollower follow(log);
  ProcSample at_start, at_end;
  std::chrono::steady_clock::time_point t_start, t_end;
  bool started = false, ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    ktflash.poll_output();
    if (ktflash.wait(0).has_value()) break;
    bool more = true;
    while (more && !ended) {
      const std::optional<LoggedFrame> f = follow.next();
      more = f.has_value();
      if (!more) break;
      if (!started && f->block_request()) {
        at_start = sample(ktflash.pid());
        t_start = std::chrono::steady_clock::now();
        started = true;
      } else if (started && f->block_ack() &&
                 ((std::uint32_t{f->data[2]} << 24) | (std::uint32_t{f->data[3]} << 16) |
                  (std::uint32_t{f->data[4]} << 8) | f->data[5]) == last_address) {
        at_end = sample(ktflash.pid());
        t_end = std::chrono::steady_clock::now();
        ended = true;
      }
    }
    plat::sleep_ms(5);
  }
  const auto exit = ktflash.wait(120000);
  line.stop();
  if (!ended || !at_start.ok || !at_end.ok) {
    std::printf("cpu: the block phase was not seen to its end; ktflash said:\n%s\n",
                ktflash.output().c_str());
    return 1;
  }
  const double wall = std::chrono::duration<double>(t_end - t_start).count();
  const double percent = 100.0 * (at_end.cpu_seconds - at_start.cpu_seconds) / wall;
  std::printf("cpu: ktflash over the block phase (%.1f s): %.2f %% of one core (goal <= %.0f %%: %s), "
              "peak RSS %.1f MB (goal <= %.0f MB: %s)\n",
              wall, percent, kCpuGoalPercent, percent <= kCpuGoalPercent ? "met" : "NOT met",
              at_end.hwm_mb, kRssGoalMb, at_end.hwm_mb <= kRssGoalMb ? "met" : "NOT met");
  const bool clean = exit && exit->exited && exit->code == 0 &&
                     ktflash.output().find("Programming: 100%") != std::string::npos;
  std::printf("     CPU %.2f s in the phase, %.2f s from its start to the phase's end; ktflash %s\n",
              at_end.cpu_seconds - at_start.cpu_seconds, at_end.cpu_seconds,
              clean ? "programmed the controller and ended with status 0" : "did NOT end cleanly");
  return clean ? 0 : 1;
}

// --- (d) Behind USB adapters, alone and with a 20 ms master. ---

constexpr std::uint8_t kPeerAddress = 1;
constexpr std::uint64_t kPeerUsageTimeoutUs = 20'000;
constexpr double kAdapterBlockGoal = 1.25;
constexpr std::uint32_t kNoRepeatsUpToMs = 8;
// Our answer to a token on a line without adapter: 99 % within 5 ms, none
// later than 8 ms.
constexpr double kAnswerGoalMs = 5.0;
constexpr double kAnswerMaxMs = 8.0;

struct AdapterRow {
  std::uint32_t latency_ms = 0;
  bool echo = false;
  bool master = false;
};

std::string row_name(const AdapterRow& r) {
  std::string s = std::to_string(r.latency_ms) + " ms";
  if (r.echo) s += ", echo";
  s += r.master ? ", 20 ms master" : ", alone";
  return s;
}

// "16", "16m", "0e", "0em": latency, then e (echo) and m (with the master).
std::optional<AdapterRow> parse_row(const std::string& text) {
  AdapterRow r;
  std::size_t i = 0;
  std::uint32_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 255) v = v * 10 + static_cast<std::uint32_t>(text[i++] - '0');
  if (i == 0 || v > 255) return std::nullopt;
  r.latency_ms = v;
  for (; i < text.size(); ++i) {
    if (text[i] == 'e') {
      r.echo = true;
    } else if (text[i] == 'm') {
      r.master = true;
    } else {
      return std::nullopt;
    }
  }
  return r;
}

std::vector<AdapterRow> all_adapter_rows() {
  std::vector<AdapterRow> rows;
  for (const bool master : {false, true}) {
    for (const std::uint32_t l : {0u, 1u, 4u, 16u}) rows.push_back({l, false, master});
  }
  rows.push_back({0, true, false});
  rows.push_back({0, true, true});
  rows.push_back({8, true, true});
  rows.push_back({16, true, true});
  return rows;
}

struct AdapterFigures {
  bool ran = false;
  bool verified = false;
  double ratio = 0;
  double phase_seconds = 0;
  std::size_t requests = 0;          // block requests on the line in the phase
  std::size_t repeated_blocks = 0;   // distinct blocks whose request went out more than once
  std::uint64_t tokens_again = 0;    // tokens the master passed again to us (its own count)
  std::uint64_t tokens_again_seen = 0;  // the same, as the line saw it
  std::vector<double> answers_ms;    // token to us -> our next frame
  std::uint32_t go_backs = 0;
  std::uint64_t echoes_dropped = 0;
  std::uint64_t tokens_dropped = 0;  // tokens passed again that the link knew for the one it held
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

std::string image_sha256() {
  sim::Sha256 h;
  const std::uint16_t total = fw::ImageBlockCount(kHardwareId);
  for (std::uint16_t n = 0; n < total; ++n) {
    const fw::ImageBlock* b = fw::ImageBlockAt(kHardwareId, n);
    h.update(std::span<const std::uint8_t>(b->data, b->length));
  }
  return sim::to_hex(h.finish());
}

// The time from the last octet of each token the master passed to us (the
// first of a visit, when it passed it again) to the first octet of our next
// frame, and the tokens passed again before we sent anything.
void token_answers(const std::vector<LoggedFrame>& frames, std::size_t first, std::size_t last,
                   int us, AdapterFigures& out) {
  bool holding = false;  // a token passed to us, and nothing of ours since
  double token_end = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const LoggedFrame& f = frames[i];
    if (f.type == "Token" && f.dst == us && f.src == kPeerAddress && f.ok) {
      if (holding) {
        ++out.tokens_again_seen;
      } else {
        token_end = f.end_s;
        holding = true;
      }
    } else if (f.src == us && holding) {
      out.answers_ms.push_back(1000.0 * (f.start_s() - token_end));
      holding = false;
    }
  }
}

AdapterFigures run_adapter_row(const std::string& dir, const AdapterRow& row, int index, bool keep_log) {
  AdapterFigures fig;
  const std::string port = dir + "/a" + std::to_string(index);
  const std::string peer_port = dir + "/m" + std::to_string(index);
  const std::string log = dir + "/adapter" + std::to_string(index) + ".log";
  sim::Simulator line(one_controller_line());
  sim::StartOptions o;
  o.endpoints = {port};
  if (row.master) o.endpoints.push_back(peer_port);
  o.baud = kBaud;
  o.log_path = log;
  o.endpoint_latency_ms[0] = row.latency_ms;
  o.endpoint_echo[0] = row.echo;
  if (!line.ok() || !line.start(o)) {
    std::fprintf(stderr, "upgrade_bench: the simulated line does not start: %s\n", line.error().c_str());
    return fig;
  }

  // The other master: a standard one, on its own endpoint without adapter.
  std::atomic<bool> peer_stop{false};
  std::atomic<std::uint64_t> peer_retries{0};
  std::thread peer_thread;
  if (row.master) {
    peer::PeerOptions po;
    po.port = peer_port;
    po.node.station = kPeerAddress;
    po.node.max_master = 15;
    po.node.timing.usage_timeout = kPeerUsageTimeoutUs;
    peer_thread = std::thread([po, &peer_stop, &peer_retries] {
      const peer::EventSink sink = [&peer_retries](const peer::Event& e) {
        if (e.kind == peer::EventKind::TokenPassed && e.retry) peer_retries.fetch_add(1);
      };
      std::string error;
      if (peer::run_peer(po, sink, &peer_stop, nullptr, &error) != peer::kExitOk) {
        std::fprintf(stderr, "upgrade_bench: the other master stopped: %s\n", error.c_str());
      }
    });
    // Let it find itself alone and keep the token, as a controller on a
    // line before the technician plugs in.
    plat::sleep_ms(1500);
  }

  upg::EngineTiming timing;
  timing.entryPauseMs = 100;
  timing.preparePauseMs = 100;
  timing.settlePauseMs = 100;
  upg::EngineInit(timing);
  bool started = upg::StartEngineThread() && svc::OpenPort(port) == 0;
  std::array<svc::DeviceRecord, 1> found{};
  started = started && svc::ScanDevices(port, kAddress, kAddress, found) == 1;
  int outcome = upg::kJobRunning;
  std::uint64_t retries_before = 0;
  const std::uint32_t go_backs_before = upg::loader_job().goBacks.load();
  if (started) {
    retries_before = peer_retries.load();
    upg::StartFlash(found[0]);
    while (outcome == upg::kJobRunning) outcome = upg::WaitJob(1000);
  } else {
    std::fprintf(stderr, "upgrade_bench: %s: no controller found at %u\n", row_name(row).c_str(), kAddress);
  }
  fig.tokens_again = peer_retries.load() - retries_before;
  lnk::LinkPortCounters counters;
  if (lnk::link_port_counters(port, counters)) {
    fig.echoes_dropped = counters.echoes_dropped;
    fig.tokens_dropped = counters.tokens_passed_again;
  }
  svc::ClosePort(port);
  peer_stop.store(true);
  if (peer_thread.joinable()) peer_thread.join();
  line.stop();

  const upg::LoaderJob& job = upg::loader_job();
  fig.go_backs = job.goBacks.load() - go_backs_before;
  const std::uint16_t total = fw::ImageBlockCount(kHardwareId);
  const fw::ImageBlock* last_block = fw::ImageBlockAt(kHardwareId, static_cast<std::uint16_t>(total - 1));
  const std::vector<LoggedFrame> frames = read_log(log);
  const BlockPhase p = find_block_phase(frames, last_block->flashAddress);
  if (!keep_log) fs::remove(log);
  if (!started || outcome != upg::kOutcomeOk || !p.found) return fig;
  fig.ran = true;
  fig.phase_seconds = p.seconds;
  fig.ratio = p.seconds / block_bound_seconds(total);
  fig.requests = p.requests;
  const int us = frames[p.first].src;
  std::map<std::uint32_t, int> per_block;
  for (std::size_t i = p.first; i <= p.last; ++i) {
    const LoggedFrame& f = frames[i];
    if (!f.block_request()) continue;
    const std::uint32_t a = (std::uint32_t{f.data[2]} << 24) | (std::uint32_t{f.data[3]} << 16) |
                            (std::uint32_t{f.data[4]} << 8) | f.data[5];
    if (++per_block[a] == 2) ++fig.repeated_blocks;
  }
  if (row.master) token_answers(frames, p.first, p.last, us, fig);
  const nlohmann::json summary = line.summary();
  const nlohmann::json& flash = summary["controllers"][0]["flash"];
  fig.verified = flash.is_object() && flash["sha256"] == image_sha256();
  return fig;
}

int run_adapters(const std::string& dir, const std::vector<AdapterRow>& rows, bool keep_logs) {
  std::printf("adapters: %u blocks at %u baud behind a USB adapter; bound %.2f s (goal at 16 ms with the "
              "master <= %.2f x; no block twice at <= %u ms, echo or not)\n",
              fw::ImageBlockCount(kHardwareId), kBaud, block_bound_seconds(fw::ImageBlockCount(kHardwareId)),
              kAdapterBlockGoal, kNoRepeatsUpToMs);
  std::printf("  %-26s %7s %9s %9s %8s %7s %7s %7s %7s %s\n", "adapter, line", "ratio", "requests",
              "repeated", "again/m", "ans p50", "p99", "max", "echoes", "flash");
  int status = 0;
  int index = 0;
  for (const AdapterRow& row : rows) {
    const AdapterFigures f = run_adapter_row(dir, row, index++, keep_logs);
    if (!f.ran) {
      std::printf("  %-26s the job did not end well\n", row_name(row).c_str());
      status = 1;
      continue;
    }
    const double minutes = f.phase_seconds / 60.0;
    char answers[64] = "      -       -       -";
    if (!f.answers_ms.empty()) {
      std::snprintf(answers, sizeof answers, "%7.1f %7.1f %7.1f", percentile(f.answers_ms, 0.5),
                    percentile(f.answers_ms, 0.99), *std::max_element(f.answers_ms.begin(), f.answers_ms.end()));
    }
    std::printf("  %-26s %7.3f %9zu %9zu %8.1f %s %7llu %s\n", row_name(row).c_str(), f.ratio, f.requests,
                f.repeated_blocks, row.master ? static_cast<double>(f.tokens_again) / minutes : 0.0, answers,
                static_cast<unsigned long long>(f.echoes_dropped), f.verified ? "verified" : "NOT the image");
    if (row.master) {
      std::printf("  %-26s   (line: %llu tokens passed again whole, %llu of them while we waited for a reply; "
                  "go-backs %u; answers %zu)\n",
                  "", static_cast<unsigned long long>(f.tokens_again_seen),
                  static_cast<unsigned long long>(f.tokens_dropped), f.go_backs, f.answers_ms.size());
    } else {
      std::printf("  %-26s   (go-backs %u)\n", "", f.go_backs);
    }
    if (!f.verified) status = 1;
    if (row.latency_ms == 16 && row.master && !row.echo) {
      std::printf("  %-26s   goal <= %.2f: %s\n", "", kAdapterBlockGoal, f.ratio <= kAdapterBlockGoal ? "met" : "NOT met");
    }
    if (row.latency_ms == 0 && row.master && !row.echo && !f.answers_ms.empty()) {
      const auto within = static_cast<double>(std::count_if(f.answers_ms.begin(), f.answers_ms.end(),
                                                            [](double a) { return a <= kAnswerGoalMs; }));
      const double share = 100.0 * within / static_cast<double>(f.answers_ms.size());
      const double longest = *std::max_element(f.answers_ms.begin(), f.answers_ms.end());
      std::printf("  %-26s   answers within %.0f ms: %.1f %% (goal 99 %%), longest %.1f ms (goal <= %.0f): %s\n", "",
                  kAnswerGoalMs, share, longest, kAnswerMaxMs,
                  share >= 99.0 && longest <= kAnswerMaxMs ? "met" : "NOT met");
    }
    // Behind a slower adapter the master passes the token again now and
    // then, and a repetition that meets our first frame on the wire costs a
    // block and those queued behind it: that goal is for 8 ms and less,
    // echo or not.
    if (row.latency_ms <= kNoRepeatsUpToMs && f.repeated_blocks > 0) {
      std::printf("  %-26s   goal of no block twice: NOT met\n", "");
    }
    std::fflush(stdout);
  }
  return status;
}

void usage() {
  std::printf(
      "usage: upgrade_bench [block] [scan] [cpu] [adapters] [--row=ROW]... [--detail] [--keep-logs]\n"
      "Figures of a programming job on a simulated line paced at 38400 baud (block, scan\n"
      "and cpu when no part is named):\n"
      "  block   the block phase of one controller's programming job (1850 blocks) by the\n"
      "          engine and the link, beside the wire's bound; goal at most 1.05 times it\n"
      "          (about 2 min)\n"
      "  scan    a scan of bus addresses 4..64 with 0, 1, 5 and 10 controllers, beside\n"
      "          its bound (about 1.5 min)\n"
      "  cpu     the ktflash program's CPU share of one core and peak resident memory over\n"
      "          the block phase; goals at most 10 %% and 16 MB (about 2 min)\n"
      "  adapters the block phase behind ktsim's USB adapter at 0, 1, 4 and 16 ms, alone and\n"
      "          with a master whose usage time-out is 20 ms, and behind an echoing adapter:\n"
      "          ratio to the bound, the tokens that master passed again per minute, blocks\n"
      "          sent more than once, our answer to a token (p50, p99, max); goals at 16 ms\n"
      "          with the master at most 1.25 times the bound, no block twice at 8 ms or less\n"
      "          whether behind an echo or not (12 jobs, about 30 min)\n"
      "  --row=ROW    only this run of adapters, e.g. 16m (16 ms, with the master), 0e (echo,\n"
      "               alone), 0em; repeatable\n"
      "  --detail     where the line's time goes: frames and silences by kind\n"
      "  --keep-logs  keep the simulator's frame logs (their directory is printed)\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool block = false, scan = false, cpu = false, adapters = false, detail = false, keep = false;
  std::vector<AdapterRow> rows;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "block") {
      block = true;
    } else if (a == "adapters") {
      adapters = true;
    } else if (a.rfind("--row=", 0) == 0) {
      const std::optional<AdapterRow> r = parse_row(a.substr(6));
      if (!r) {
        std::fprintf(stderr, "upgrade_bench: %s: a row is a latency in ms, then e (echo) and m (master)\n", a.c_str());
        return 2;
      }
      adapters = true;
      rows.push_back(*r);
    } else if (a == "scan") {
      scan = true;
    } else if (a == "cpu") {
      cpu = true;
    } else if (a == "--detail") {
      detail = true;
    } else if (a == "--keep-logs") {
      keep = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "upgrade_bench: unknown argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (!block && !scan && !cpu && !adapters) block = scan = cpu = true;
  if (adapters && rows.empty()) rows = all_adapter_rows();

  const std::string dir = scratch_dir();
  int status = 0;
  if (block) status |= run_block(dir, detail);
  if (scan) status |= run_scan(dir, detail);
  if (cpu) status |= run_cpu(dir);
  if (adapters) status |= run_adapters(dir, rows, keep);
  if (keep) {
    std::printf("frame logs kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  std::fflush(stdout);
  return status;
}
