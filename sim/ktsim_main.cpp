// ktsim: a virtual RS-485 line with simulated KT-LINE controllers, for
// trying ktflash without a bus, and for the tests and benchmarks.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/sync.h"
#include "sim/scenario.h"
#include "sim/simulator.h"

#ifndef KTSIM_VERSION
#define KTSIM_VERSION "0"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kDefaultDir = "/tmp/ktsim";
constexpr unsigned long long kMaxEndpoints = 64;
// The longest port name ktflash's port table keeps.
constexpr std::size_t kPortNameMax = 20;

const char* kUsage = R"(Usage: ktsim [options]

A virtual RS-485 line with simulated KT-LINE controllers. Every octet written
at one endpoint reaches every other endpoint and the simulated stations; a
program opens an endpoint like a serial port. Once the endpoints exist ktsim
prints one line on standard output:
  ktsim: ready ttyKT0=/tmp/ktsim/ttyKT0 ...
It runs until SIGINT or SIGTERM (or --for), then writes its summary. On
SIGUSR1 it writes the summary as it is then, and goes on.

Options:
  -s, --scenario FILE    the stations and the line (JSON, format below);
                         default: one controller, hardware id 28, at bus
                         address 20, with the standard parameters
  -e, --endpoint PATH    publish an endpoint at PATH (a symbolic link to a
                         pseudo-terminal); repeatable. Default: the
                         scenario's line.endpoints, else DIR/ttyKT0
  -n, --endpoints N      publish N endpoints DIR/ttyKT0 .. DIR/ttyKT<N-1>
  -d, --dir DIR          directory for -n and the default endpoint
                         (default /tmp/ktsim)
  -b, --baud N           pace the line: an octet at 38400 baud takes 10 bit
                         times at N baud; 0: as fast as possible (default:
                         the scenario's, else 0)
      --seed N           seed of every random fault (default: scenario, 1)
      --corrupt RATE     flip one bit in this fraction of octets (0..1)
      --drop-frames RATE lose this fraction of frames whole (0..1)
      --latency [N=]MS   put the endpoints (or endpoint N, 0 the first)
                         behind a USB adapter whose latency timer is MS ms
                         (0..255; 0: no adapter): what the endpoint hears
                         waits in the adapter's 62-octet buffer until the
                         timer fires (free-running, every MS ms) or the
                         buffer is full, as an FTDI chip holds it
      --echo[=N]         every endpoint (or endpoint N) hears its own
                         octets, as behind a 2-wire adapter whose receiver
                         stays on; both options repeatable
      --for SECONDS      end after this many seconds
      --summary FILE     write the summary (JSON) to FILE instead of stdout
      --initial-summary FILE
                         write the summary as the line starts (the stations'
                         stores before anybody spoke) to FILE, once the
                         endpoints exist and before the ready line
      --log FILE         log every frame heard on the line: time, sender,
                         type, destination, source, length, data, check
  -h, --help             this text
      --version          the version

Endpoint paths: ktflash keeps port names of at most 20 characters, so keep
the paths short (/tmp/ktsim/ttyKT0 is 17).

Speeds: a program may set its end to another speed (9600 baud for the Modbus
switch); an octet is heard intact only at the speed it was sent at. The
simulated controllers listen at 38400, or at 9600 while in Modbus mode.

Example:
  ktsim --scenario sim/scenarios/demo.json --baud 38400 --endpoint /tmp/ktsim/ttyKT0 &
  KTFLASH_PORTS=/tmp/ktsim/ttyKT0 ktflash

)";

struct Args {
  std::string scenario;
  std::vector<std::string> endpoints;
  std::optional<unsigned> endpoint_count;
  std::string dir = kDefaultDir;
  std::optional<std::uint32_t> baud;
  std::optional<std::uint64_t> seed;
  std::optional<double> corrupt;
  std::optional<double> drop_frames;
  std::optional<std::uint32_t> latency_ms;
  std::map<std::size_t, std::uint32_t> endpoint_latency_ms;
  std::optional<bool> echo;
  std::map<std::size_t, bool> endpoint_echo;
  std::optional<double> run_for;
  std::string summary;
  std::string initial_summary;
  std::string log;
};

bool parse_unsigned(std::string_view s, unsigned long long max, unsigned long long& out) {
  if (s.empty() || s.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parse_real(const std::string& s, double lo, double hi, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "ktsim: %s\nTry 'ktsim --help'.\n", what.c_str());
  return kExitUsage;
}

// Returns -1 to go on, or an exit status.
int parse_args(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string value;
    bool has_value = false;
    if (opt.rfind("--", 0) == 0) {
      const auto eq = opt.find('=');
      if (eq != std::string::npos) {
        value = opt.substr(eq + 1);
        opt = opt.substr(0, eq);
        has_value = true;
      }
    }
    auto need = [&](const char* name) -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      (void)name;
      return true;
    };
    if (opt == "-h" || opt == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(sim::scenario_help(), stdout);
      return kExitOk;
    }
    if (opt == "--version") {
      std::printf("ktsim %s\n", KTSIM_VERSION);
      return kExitOk;
    }
    if (opt == "-s" || opt == "--scenario") {
      if (!need("scenario")) return usage_error(opt + " needs a file");
      a.scenario = value;
    } else if (opt == "-e" || opt == "--endpoint") {
      if (!need("endpoint") || value.empty()) return usage_error(opt + " needs a path");
      a.endpoints.push_back(value);
    } else if (opt == "-n" || opt == "--endpoints") {
      unsigned long long n = 0;
      if (!need("endpoints") || !parse_unsigned(value, kMaxEndpoints, n) || n == 0) {
        return usage_error(opt + " needs a count from 1 to 64");
      }
      a.endpoint_count = static_cast<unsigned>(n);
    } else if (opt == "-d" || opt == "--dir") {
      if (!need("dir") || value.empty()) return usage_error(opt + " needs a directory");
      a.dir = value;
    } else if (opt == "-b" || opt == "--baud") {
      unsigned long long n = 0;
      if (!need("baud") || !parse_unsigned(value, 4'000'000, n) || (n != 0 && n < 300)) {
        return usage_error(opt + " needs a baud rate from 300 to 4000000, or 0");
      }
      a.baud = static_cast<std::uint32_t>(n);
    } else if (opt == "--seed") {
      unsigned long long n = 0;
      if (!need("seed") || !parse_unsigned(value, ~0ULL >> 1, n)) return usage_error("--seed needs a number");
      a.seed = n;
    } else if (opt == "--corrupt" || opt == "--drop-frames") {
      double r = 0;
      if (!need("rate") || !parse_real(value, 0.0, 1.0, r)) return usage_error(opt + " needs a rate from 0 to 1");
      (opt == "--corrupt" ? a.corrupt : a.drop_frames) = r;
    } else if (opt == "--latency") {
      if (!need("latency")) return usage_error("--latency needs [N=]MS");
      const auto eq = value.find('=');
      unsigned long long n = 0;
      unsigned long long ms = 0;
      if (!parse_unsigned(eq == std::string::npos ? value : value.substr(eq + 1), sim::kMaxAdapterLatencyMs, ms) ||
          (eq != std::string::npos && !parse_unsigned(value.substr(0, eq), kMaxEndpoints - 1, n))) {
        return usage_error("--latency needs a latency from 0 to 255 ms, for one endpoint N=MS");
      }
      if (eq == std::string::npos) {
        a.latency_ms = static_cast<std::uint32_t>(ms);
      } else {
        a.endpoint_latency_ms[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(ms);
      }
    } else if (opt == "--echo") {
      unsigned long long n = 0;
      if (!has_value) {
        a.echo = true;
      } else if (parse_unsigned(value, kMaxEndpoints - 1, n)) {
        a.endpoint_echo[static_cast<std::size_t>(n)] = true;
      } else {
        return usage_error("--echo=N needs an endpoint number from 0");
      }
    } else if (opt == "--for") {
      double s = 0;
      if (!need("for") || !parse_real(value, 0.0, 1e7, s)) return usage_error("--for needs a number of seconds");
      a.run_for = s;
    } else if (opt == "--summary") {
      if (!need("summary") || value.empty()) return usage_error("--summary needs a file");
      a.summary = value;
    } else if (opt == "--initial-summary") {
      if (!need("initial-summary") || value.empty()) return usage_error("--initial-summary needs a file");
      a.initial_summary = value;
    } else if (opt == "--log") {
      if (!need("log") || value.empty()) return usage_error("--log needs a file");
      a.log = value;
    } else {
      return usage_error("unknown option '" + opt + "'");
    }
  }
  if (!a.endpoints.empty() && a.endpoint_count) return usage_error("give either --endpoint or --endpoints");
  return -1;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A summary written under a temporary name and renamed when whole: a
// script that waits for the file never reads half of it.
bool write_summary(const std::string& path, const nlohmann::json& summary) {
  const std::string text = sim::summary_text(summary);
  if (path.empty()) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return true;
  }
  const std::string temp = path + ".part";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "ktsim: cannot write the summary to %s\n", path.c_str());
    return false;
  }
  return true;
}

// The end, once: from the signal handler or from the main thread.
std::mutex g_end_mutex;
bool g_ended = false;

bool finish(sim::Simulator& simulator, const std::string& summary_path) {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  if (g_ended) return true;
  g_ended = true;
  simulator.stop();
  return write_summary(summary_path, simulator.summary());
}

// A report asked for with SIGUSR1: the summary now; the line goes on.
void report(const sim::Simulator& simulator, const std::string& summary_path) {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  if (g_ended || !simulator.running()) return;
  (void)write_summary(summary_path, simulator.summary());
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (const int r = parse_args(argc, argv, a); r >= 0) return r;

  nlohmann::json scenario = nlohmann::json::object();
  if (!a.scenario.empty()) {
    const std::optional<std::string> text = read_file(a.scenario);
    if (!text) {
      std::fprintf(stderr, "ktsim: cannot read the scenario %s\n", a.scenario.c_str());
      return kExitFailed;
    }
    scenario = nlohmann::json::parse(*text, nullptr, false, true);
    if (scenario.is_discarded()) {
      std::fprintf(stderr, "ktsim: %s is not valid JSON\n", a.scenario.c_str());
      return kExitFailed;
    }
  } else {
    scenario = {{"controllers",
                 nlohmann::json::array({{{"name", "TQ 1"},
                                         {"address", 20},
                                         {"identity", {{"hardware_id", 28}, {"device_name", "TQ 1"}}}}})}};
  }

  sim::Simulator simulator(scenario);
  if (!simulator.ok()) {
    std::fprintf(stderr, "ktsim: %s: %s\n", a.scenario.empty() ? "default scenario" : a.scenario.c_str(),
                 simulator.error().c_str());
    return kExitFailed;
  }

  sim::StartOptions o;
  o.endpoints = a.endpoints;
  if (a.endpoint_count) {
    for (unsigned k = 0; k < *a.endpoint_count; ++k) o.endpoints.push_back(a.dir + "/ttyKT" + std::to_string(k));
  } else if (o.endpoints.empty() && (!scenario.contains("line") || !scenario["line"].contains("endpoints"))) {
    o.endpoints.push_back(a.dir + "/ttyKT0");
  }
  o.baud = a.baud;
  o.seed = a.seed;
  o.corrupt_rate = a.corrupt;
  o.drop_frame_rate = a.drop_frames;
  o.latency_ms = a.latency_ms;
  o.endpoint_latency_ms = a.endpoint_latency_ms;
  o.echo = a.echo;
  o.endpoint_echo = a.endpoint_echo;
  o.log_path = a.log;

  // The handlers first, before any thread exists: the threads inherit the
  // blocked signals and the handlers' threads receive them.
  const std::string summary_path = a.summary;
  if (!plat::con_install_report_handler([&simulator, summary_path] { report(simulator, summary_path); })) {
    std::fprintf(stderr, "ktsim: note: no thread for SIGUSR1: a report cannot be asked for\n");
  }
  plat::con_install_control_handler([&simulator, summary_path] { finish(simulator, summary_path); });

  {
    // Started under the lock that the end takes too: a signal during the
    // start waits for it, and the handler's thread sees the started line.
    std::lock_guard<std::mutex> lock(g_end_mutex);
    if (!simulator.start(o)) {
      std::fprintf(stderr, "ktsim: %s\n", simulator.error().c_str());
      return kExitFailed;
    }
    if (!a.initial_summary.empty() && !write_summary(a.initial_summary, simulator.summary())) {
      simulator.stop();
      return kExitFailed;
    }
    for (const std::string& p : simulator.endpoint_paths()) {
      if (p.size() > kPortNameMax) {
        std::fprintf(stderr, "ktsim: note: %s is %zu characters long; ktflash takes port names of at most %zu\n",
                     p.c_str(), p.size(), kPortNameMax);
      }
    }
    std::printf("%s\n", simulator.ready_line().c_str());
    std::fflush(stdout);
  }

  if (a.run_for) {
    const auto ms = static_cast<std::uint64_t>(*a.run_for * 1000.0);
    const std::uint64_t until = plat::monotonic_us() + ms * 1000;
    while (plat::monotonic_us() < until) {
      const std::uint64_t left_ms = (until - plat::monotonic_us()) / 1000;
      plat::sleep_ms(static_cast<std::uint32_t>(std::min<std::uint64_t>(left_ms + 1, 200)));
    }
    return finish(simulator, summary_path) ? kExitOk : kExitFailed;
  }
  for (;;) plat::sleep_ms(1000);  // until a signal ends the process
}
