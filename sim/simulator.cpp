/*
 * Runs a scenario on a virtual line. start() builds the pty endpoints, one tap per controller, any
 * extra masters, a wire observer for the line monitor and the fault hook, then starts the line and
 * an engine thread. The line's relay thread posts each heard octet into the inbox. The engine
 * swaps the inbox out and, under state_mutex, feeds the octets to the controllers or the monitor,
 * runs time-outs on the line's time and writes scheduled replies once they are due. stop() halts
 * the masters, the line and then the engine, and keeps the line's counters for summary(). A
 * Simulator starts at most once.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "link/frame.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "sim/controller.h"
#include "sim/frame_rx.h"
#include "sim/masters.h"
#include "sim/modbus_rtu.h"
#include "sim/rng.h"
#include "sim/virtual_line.h"

namespace sim {

namespace {

// Who heard an octet: a controller (its index) or the line monitor.
constexpr std::size_t kMonitor = std::numeric_limits<std::size_t>::max();

// One octet as handed to a listener. Controller taps post baud 0; only the wire observer fills it
// in.
struct Heard {
  std::size_t who;
  std::size_t source;  // endpoint that sent it
  std::uint8_t octet;
  std::uint32_t baud;  // speed it was sent at (monitor only)
  std::uint64_t t_us;
};

// A controller with its tap on the line and the speed that tap is set to now, so retune() calls
// set_tap_baud only on a change.
struct Station {
  std::unique_ptr<Controller> ctl;
  std::size_t tap = 0;
  std::uint32_t tap_baud = kNativeBaud;
};

// The line's own faults, drawn on the relay thread: octets with one bit
// flipped, and whole frames lost. Frames are followed per sender, as the
// sender wrote them, so that a lost frame is lost from its first preamble
// octet to its last check octet.
class LineFaults {
 public:
  // One tracker per line endpoint. The count comes from the line after every pty, tap and master
  // endpoint is added; a larger source makes at() throw.
  LineFaults(std::uint64_t seed, double corrupt, double drop_frame, std::size_t endpoints)
      : rng_(seed), corrupt_(corrupt), drop_frame_(drop_frame), trackers_(endpoints) {}

  // Follows each sender through preamble 1, preamble 2, the header and then data plus check
  // octets. It decides whether to lose a frame once, at its first preamble 1 octet, and marks that
  // octet and every following one until the tracker returns to Idle.
  OctetFate apply(std::size_t source, std::uint8_t& octet) {
    Tracker& tr = trackers_.at(source);
    // Taken before the switch, so the octet that ends a frame is still lost even though the
    // tracker clears `dropping` on it.
    bool drop = tr.dropping;
    switch (tr.state) {
      case Tracker::State::Idle:
        // A drop chance is drawn only here, once per possible frame start.
        if (octet == lnk::kPreamble1) {
          tr.dropping = rng_.chance(drop_frame_);
          drop = tr.dropping;
          tr.state = Tracker::State::Preamble;
        }
        break;
      case Tracker::State::Preamble:
        if (octet == lnk::kPreamble2) {
          tr.state = Tracker::State::Header;
          tr.index = 0;
          // Counted only once preamble 2 confirms a frame start.
          if (tr.dropping) dropped_frames_.fetch_add(1);
        } else if (octet != lnk::kPreamble1) {
          tr.state = Tracker::State::Idle;
          tr.dropping = false;
        }
        break;
      case Tracker::State::Header:
        ++tr.index;
        // Header octets 4 and 5 hold the data length, high octet first.
        if (tr.index == 4) tr.length = static_cast<std::uint16_t>(octet << 8);
        if (tr.index == 5) tr.length = static_cast<std::uint16_t>(tr.length | octet);
        if (tr.index == 6) {
          // A zero or oversized length cannot be followed, so the tracker gives up the frame;
          // octets already marked stay lost.
          if (tr.length == 0 || tr.length > lnk::kMaxDataLength) {
            tr.state = Tracker::State::Idle;
            tr.dropping = false;
          } else {
            tr.state = Tracker::State::Data;
            // Data plus two check octets. For example, length 3 keeps the tracker in Data for the
            // next 5 octets.
            tr.remaining = static_cast<std::size_t>(tr.length) + 2;
          }
        }
        break;
      case Tracker::State::Data:
        if (--tr.remaining == 0) {
          tr.state = Tracker::State::Idle;
          tr.dropping = false;
        }
        break;
    }
    // One draw per octet whatever happens to it, so that the draws stay in
    // step with the octets.
    const bool flip = rng_.chance(corrupt_);
    // The bit is drawn even when nothing flips, to keep one pair of draws per octet.
    const auto bit = static_cast<unsigned>(rng_.below(8));
    // A lost octet is neither flipped nor counted as corrupted.
    if (drop) return OctetFate::Drop;
    if (flip) {
      octet = static_cast<std::uint8_t>(octet ^ (1u << bit));
      corrupted_.fetch_add(1);
    }
    return OctetFate::Deliver;
  }

  // Atomic because summary() reads these from another thread while the relay thread updates them.
  std::uint64_t corrupted() const { return corrupted_.load(); }
  std::uint64_t dropped_frames() const { return dropped_frames_.load(); }

 private:
  struct Tracker {
    enum class State : std::uint8_t { Idle, Preamble, Header, Data };
    State state = State::Idle;
    bool dropping = false;
    std::size_t index = 0;
    std::uint16_t length = 0;
    std::size_t remaining = 0;
  };
  Rng rng_;
  double corrupt_;
  double drop_frame_;
  std::vector<Tracker> trackers_;
  std::atomic<std::uint64_t> corrupted_{0};
  std::atomic<std::uint64_t> dropped_frames_{0};
};

// The adapter options of a start, over the scenario's line settings.
void apply_adapter_options(const StartOptions& o, std::size_t endpoints, LineSettings& line) {
  // Precedence per endpoint: the scenario's setting, then the start-wide option, then the option
  // for that endpoint. For example, scenario endpoint 1 latency 5, option latency 2 and
  // endpoint_latency {1: 8} give endpoint 0 latency 2 and endpoint 1 latency 8. Every endpoint
  // gets an explicit entry.
  for (std::size_t i = 0; i < endpoints; ++i) {
    AdapterSettings a = line.adapter_of(i);
    if (o.latency_ms) a.latency_ms = *o.latency_ms;
    if (o.echo) a.echo = *o.echo;
    if (const auto it = o.endpoint_latency_ms.find(i); it != o.endpoint_latency_ms.end()) a.latency_ms = it->second;
    if (const auto it = o.endpoint_echo.find(i); it != o.endpoint_echo.end()) a.echo = it->second;
    line.endpoint_adapters[i] = a;
  }
  if (o.latency_ms) line.adapter.latency_ms = *o.latency_ms;
  if (o.echo) line.adapter.echo = *o.echo;
}

// The text after the last slash, or the whole path if it has none.
std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty when there is no slash or only a leading one, so no directory is made for "x" or "/x".
std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

}  // namespace

// State shared by the caller's thread, the line's relay thread and the engine thread.
struct Simulator::Impl {
  Scenario scenario;
  bool parsed = false;
  std::string error;

  // The line and its users.
  std::unique_ptr<VirtualLine> line;
  std::vector<std::string> paths;
  std::vector<std::string> names;  // per line endpoint, for the log
  std::unique_ptr<LineFaults> faults;
  LineSettings settings;
  std::vector<Station> stations;
  std::unique_ptr<Masters> masters;
  // Filled by stop() before the line is dropped, so summary() still has counters afterwards.
  LineCounters last_counters{};  // kept when the line is gone

  // The engine thread and its inbox (filled by the relay thread).
  std::thread engine;
  std::mutex in_mutex;
  std::condition_variable in_cv;
  std::vector<Heard> inbox;
  bool stop_requested = false;
  // Atomic so running() can read it without a lock.
  std::atomic<bool> running{false};
  // Set on the first start() attempt, even a failed one; blocks any later start().
  bool started_once = false;

  // Under state_mutex: the stations, the transmissions waiting for their
  // time, the line monitor.
  mutable std::mutex state_mutex;
  // Replies keyed by the time they may leave; equal times keep the order they were queued in.
  std::multimap<std::uint64_t, std::pair<std::size_t, Outgoing>> schedule;
  // Because 0 means nothing is due, a real due time of 0 is stored as 1 (see the end of
  // engine_main()).
  std::uint64_t next_due_us = 0;  // 0: nothing due
  FrameReceiver monitor_rx;
  RtuAssembler monitor_rtu{kModbusBaud};
  // The senders of the frames the monitor is assembling, by kind, for the log.
  std::size_t monitor_frame_source = 0;
  std::size_t monitor_rtu_source = 0;
  std::uint64_t monitor_frames = 0;
  std::uint64_t monitor_bad_frames = 0;
  std::uint64_t monitor_modbus_frames = 0;
  std::uint64_t monitor_other_speed = 0;
  // Atomic so frames_heard() needs no state lock.
  std::atomic<std::uint64_t> frames_heard{0};
  std::ofstream log;
  // Log times count from here.
  std::uint64_t t0_us = 0;

  // From the relay thread: an octet for a station or the monitor. The engine
  // is woken only when it may be waiting (its inbox was empty); otherwise it
  // finds the octet when it next looks.
  void post(const Heard& h) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(in_mutex);
      wake = inbox.empty();
      inbox.push_back(h);
    }
    // Notified after the lock is released, so the engine does not wake only to block on in_mutex.
    if (wake) in_cv.notify_one();
  }

  void engine_main();
  void process(const Heard& h, std::vector<Outgoing>& out);
  void enqueue(std::size_t station, std::vector<Outgoing>& out);
  void retune(std::size_t station);
  void log_frame(const HeardFrame& f, std::size_t source);
  void log_modbus(const RtuFrame& f, std::size_t source);
  void monitor_poll(std::uint64_t now);
};

// If parsing fails, the message stays in error() and start() returns false.
Simulator::Simulator(const nlohmann::json& scenario) : impl_(std::make_unique<Impl>()) {
  std::string err;
  std::optional<Scenario> s = parse_scenario(scenario, &err);
  if (s) {
    impl_->scenario = std::move(*s);
    impl_->parsed = true;
  } else {
    impl_->error = err;
  }
}

Simulator::Simulator(Scenario scenario) : impl_(std::make_unique<Impl>()) {
  impl_->scenario = std::move(scenario);
  impl_->parsed = true;
}

// stop() also handles a simulator that never started: it finds no line and no engine to join.
Simulator::~Simulator() { stop(); }

bool Simulator::ok() const { return impl_->parsed; }
const std::string& Simulator::error() const { return impl_->error; }
bool Simulator::running() const { return impl_->running.load(); }

bool Simulator::start(const std::vector<std::string>& endpoint_paths) {
  StartOptions o;
  o.endpoints = endpoint_paths;
  return start(o);
}

bool Simulator::start(const StartOptions& options) {
  Impl& m = *impl_;
  if (!m.parsed) return false;
  // A failed start also counts, since started_once is set just below.
  if (m.running.load() || m.started_once) {
    m.error = "the simulator runs once; make a new one for another run";
    return false;
  }
  m.started_once = true;

  m.settings = m.scenario.line;
  // Start options override the scenario's line settings field by field.
  if (!options.endpoints.empty()) m.settings.endpoints = options.endpoints;
  if (options.baud) m.settings.baud = *options.baud;
  if (options.seed) m.settings.seed = *options.seed;
  if (options.corrupt_rate) m.settings.corrupt_rate = *options.corrupt_rate;
  if (options.drop_frame_rate) m.settings.drop_frame_rate = *options.drop_frame_rate;
  std::vector<std::string> wanted = m.settings.endpoints;
  // An empty path asks for one pty that is not published as a link.
  if (wanted.empty()) wanted.emplace_back();  // one endpoint, not published
  // An adapter set for an endpoint the line does not have is a mistake.
  std::size_t highest_named = 0;  // one past the highest endpoint named
  // The maps are ordered, so rbegin() is the highest endpoint named. For example, echo set for
  // endpoint 3 on a line of 2 gives highest_named 4 and the error names endpoint 3.
  if (!options.endpoint_latency_ms.empty()) highest_named = options.endpoint_latency_ms.rbegin()->first + 1;
  if (!options.endpoint_echo.empty()) highest_named = std::max(highest_named, options.endpoint_echo.rbegin()->first + 1);
  if (highest_named > wanted.size()) {
    m.error = "an adapter is set for endpoint " + std::to_string(highest_named - 1) + ", but the line has " +
              std::to_string(wanted.size()) + " (numbered from 0)";
    return false;
  }
  apply_adapter_options(options, wanted.size(), m.settings);
  // Only published paths must differ; any number of empty ones may appear.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (!wanted[i].empty() && wanted[i] == wanted[k]) {
        m.error = "the endpoint " + wanted[i] + " is given twice";
        return false;
      }
    }
  }

  m.line = std::make_unique<VirtualLine>(LineConfig{m.settings.baud});
  for (const std::string& path : wanted) {
    if (!path.empty()) {
      const std::string dir = parent_dir(path);
      if (!dir.empty() && !plat::make_dirs(dir)) {
        m.error = "cannot make the directory " + dir + " for the endpoint " + path;
        m.line.reset();
        return false;
      }
    }
    const int idx = m.line->add_pty(path);
    if (idx != kNoEndpoint &&
        !m.line->set_adapter(static_cast<std::size_t>(idx), m.settings.adapter_of(m.paths.size()))) {
      m.error = "the adapter of the endpoint " + path + " cannot be set up";
      m.line.reset();
      return false;
    }
    if (idx == kNoEndpoint) {
      m.error = path.empty() ? std::string("cannot make a pseudo-terminal")
                             : "cannot make the endpoint " + path +
                                   " (a pseudo-terminal, published as a symbolic link: is something"
                                   " other than a link in the way, or the directory not writable?)";
      m.line.reset();
      return false;
    }
    // The line's path for the endpoint, which is the pty's own name when no path was asked for.
    m.paths.push_back(m.line->path(static_cast<std::size_t>(idx)));
    // names follows the order endpoints join the line: ptys, then controller taps, then masters.
    // The log looks a sender up by its line endpoint number.
    m.names.push_back(base_name(m.paths.back()));
  }

  // One tap per controller: its UART on the line.
  for (std::size_t i = 0; i < m.scenario.controllers.size(); ++i) {
    Station st;
    // Controller i gets seed stream i + 1; stream 0 is the line's faults.
    st.ctl = std::make_unique<Controller>(m.scenario.controllers[i], derive_seed(m.settings.seed, i + 1));
    // Runs on the relay thread and only posts; the controller itself is touched only by the
    // engine.
    const int tap = m.line->add_tap([&m, i](std::size_t source, std::uint8_t octet, std::uint64_t t_us) {
      m.post(Heard{i, source, octet, 0, t_us});
    });
    if (tap == kNoEndpoint) {
      m.error = "cannot add a station to the line";
      m.line.reset();
      return false;
    }
    st.tap = static_cast<std::size_t>(tap);
    // The tap starts at the controller's current speed.
    st.tap_baud = st.ctl->baud();
    m.line->set_tap_baud(st.tap, st.tap_baud);
    m.names.push_back(st.ctl->config().name);
    m.stations.push_back(std::move(st));
  }

  if (!m.scenario.masters.empty()) {
    m.masters = std::make_unique<Masters>(m.scenario.masters);
    if (!m.masters->add_endpoints(*m.line, m.error)) {
      m.line.reset();
      return false;
    }
    for (const MasterConfig& mc : m.scenario.masters) m.names.push_back("master " + std::to_string(mc.address));
  }

  // Sees every octet on the wire with the speed it was sent at, for the monitor and the log.
  m.line->set_wire_observer([&m](std::size_t source, std::uint8_t octet, std::uint64_t t_us, std::uint32_t baud) {
    m.post(Heard{kMonitor, source, octet, baud, t_us});
  });
  // Always made so summary() can read its counters; hooked into the line only when some rate is
  // positive.
  m.faults = std::make_unique<LineFaults>(derive_seed(m.settings.seed, 0), m.settings.corrupt_rate,
                                          m.settings.drop_frame_rate, m.line->endpoint_count());
  if (m.settings.corrupt_rate > 0.0 || m.settings.drop_frame_rate > 0.0) {
    LineFaults* f = m.faults.get();
    // The pointer stays valid because m.faults is never reset.
    m.line->set_fault([f](std::size_t source, std::uint8_t& octet, std::uint64_t) { return f->apply(source, octet); });
  }

  if (!options.log_path.empty()) {
    m.log.open(options.log_path, std::ios::out | std::ios::trunc);
    if (!m.log) {
      m.error = "cannot write the log file " + options.log_path;
      m.line.reset();
      return false;
    }
    m.log << "# time_s     sender       type                    dst  src  len  data  check\n";
  }

  m.t0_us = plat::monotonic_us();
  m.stop_requested = false;
  // The line starts before the engine, which reads line->heard_until_us().
  if (!m.line->start()) {
    m.error = "cannot start the line";
    m.line.reset();
    return false;
  }
  m.running = true;
  m.engine = std::thread([&m] { m.engine_main(); });
  // Masters start last; on failure stop() also joins the running engine.
  if (m.masters && !m.masters->start(m.error)) {
    stop();
    return false;
  }
  return true;
}

// Masters first, since their endpoints are on the line.
void Simulator::stop() {
  Impl& m = *impl_;
  if (m.masters) m.masters->stop();
  // The line first, so that nothing more comes in; then the engine, which
  // still takes in what the line delivered up to then.
  if (m.line) m.line->stop();
  if (m.engine.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m.in_mutex);
      m.stop_requested = true;
    }
    m.in_cv.notify_all();
    m.engine.join();
  }
  {
    std::lock_guard<std::mutex> lock(m.state_mutex);
    // The counters are kept under the state lock, so summary() never sees a line being torn down.
    if (m.line) m.last_counters = m.line->counters();
    if (m.log.is_open()) m.log.flush();
    // The line goes last: its endpoints take their published links with them.
    m.line.reset();
  }
  m.running = false;
}

std::vector<std::string> Simulator::endpoint_paths() const { return impl_->paths; }

// For example "ktsim: ready bus=/tmp/bus", one name=path pair per endpoint.
std::string Simulator::ready_line() const {
  std::string s = "ktsim: ready";
  for (const std::string& p : impl_->paths) s += " " + base_name(p) + "=" + p;
  return s;
}

std::uint64_t Simulator::frames_heard() const { return impl_->frames_heard.load(); }

// Holds in_mutex except while processing a batch, so posts queue up during processing and are
// taken on the next pass.
void Simulator::Impl::engine_main() {
  std::vector<Heard> batch;
  std::vector<Outgoing> out;
  std::unique_lock<std::mutex> in(in_mutex);
  for (;;) {
    if (inbox.empty() && !stop_requested) {
      // Sleeps at most 100 ms, less when a reply or time-out is due sooner; if one is already
      // overdue it does not wait.
      std::uint64_t wait_us = 100'000;
      {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Never ahead of what the line has delivered.
        const std::uint64_t now = std::min(plat::monotonic_us(), line->heard_until_us());
        if (next_due_us != 0) wait_us = next_due_us > now ? std::min<std::uint64_t>(next_due_us - now, wait_us) : 0;
      }
      if (wait_us > 0) {
        in_cv.wait_for(in, std::chrono::microseconds(wait_us),
                       [this] { return !inbox.empty() || stop_requested; });
      }
    }
    // Read under in_mutex before the batch is taken, so the final pass still handles everything
    // posted before stop.
    const bool last = stop_requested;
    // Read before the inbox is taken: every octet up to it is in the inbox.
    const std::uint64_t heard_until = line->heard_until_us();
    // Swapping hands back the cleared batch vector as the new inbox and reuses its capacity.
    batch.swap(inbox);
    // Released so the relay thread can post while this batch is processed.
    in.unlock();
    {
      std::lock_guard<std::mutex> lock(state_mutex);
      for (const Heard& h : batch) process(h, out);
      // The controllers' and the monitor's time-outs run on the line's time:
      // a relay held up mid-frame must not look like a pause on the wire.
      const std::uint64_t now = std::min(plat::monotonic_us(), heard_until);
      for (std::size_t i = 0; i < stations.size(); ++i) {
        const auto due = stations[i].ctl->next_due_us();
        if (due && *due <= now) {
          stations[i].ctl->tick(now, out);
          enqueue(i, out);
        }
        // Called for every station, since a tick or earlier octet may have changed the
        // controller's speed.
        retune(i);
      }
      monitor_poll(now);
      // Send what is due, in time order.
      while (!schedule.empty() && schedule.begin()->first <= plat::monotonic_us()) {
        auto node = schedule.extract(schedule.begin());
        Station& st = stations[node.mapped().first];
        const Outgoing& o = node.mapped().second;
        // The octets leave at the speed the reply was made for.
        if (o.baud != st.tap_baud) line->set_tap_baud(st.tap, o.baud);
        line->write(st.tap, o.octets);
        if (o.baud != st.tap_baud) line->set_tap_baud(st.tap, st.tap_baud);
      }
      next_due_us = schedule.empty() ? 0 : schedule.begin()->first;
      for (const Station& st : stations) {
        const auto due = st.ctl->next_due_us();
        // Clamped to 1 because 0 means nothing is due.
        if (due && (next_due_us == 0 || *due < next_due_us)) next_due_us = std::max<std::uint64_t>(*due, 1);
      }
      if (log.is_open()) log.flush();
    }
    batch.clear();
    in.lock();
    // Ends only after a full pass made with stop requested.
    if (last) break;
  }
}

// Native-speed octets go to the frame receiver, which takes its sender from the first octet of a
// frame. Modbus-speed octets go to the RTU assembler; a frame it returns on an octet is logged
// under the sender before that octet. Octets at any other speed are only counted.
void Simulator::Impl::process(const Heard& h, std::vector<Outgoing>& out) {
  if (h.who == kMonitor) {
    if (h.baud == kNativeBaud) {
      if (monitor_rx.idle()) monitor_frame_source = h.source;
      if (auto f = monitor_rx.feed(h.octet, h.t_us)) log_frame(*f, monitor_frame_source);
    } else if (h.baud == kModbusBaud) {
      const bool open = monitor_rtu.due_us().has_value();
      const std::size_t previous = monitor_rtu_source;
      std::optional<RtuFrame> f = monitor_rtu.feed(h.octet, h.t_us);
      if (!open || f) monitor_rtu_source = h.source;
      if (f) log_modbus(*f, previous);
    } else {
      ++monitor_other_speed;
    }
    return;
  }
  // Replies the controller makes are queued at once, and its tap follows any change of speed.
  stations[h.who].ctl->hear(h.octet, h.t_us, out);
  enqueue(h.who, out);
  retune(h.who);
}

// Moves the replies into the schedule and empties `out` for the next caller.
void Simulator::Impl::enqueue(std::size_t station, std::vector<Outgoing>& out) {
  for (Outgoing& o : out) {
    const std::uint64_t at = o.at_us;
    schedule.emplace(at, std::make_pair(station, std::move(o)));
  }
  out.clear();
}

void Simulator::Impl::retune(std::size_t station) {
  Station& st = stations[station];
  const std::uint32_t b = st.ctl->baud();
  if (b != st.tap_baud) {
    st.tap_baud = b;
    line->set_tap_baud(st.tap, b);
  }
}

// Hands over frames that end by silence on the line rather than by an octet.
void Simulator::Impl::monitor_poll(std::uint64_t now) {
  if (auto f = monitor_rx.poll(now)) log_frame(*f, monitor_frame_source);
  if (auto f = monitor_rtu.poll(now)) log_modbus(*f, monitor_rtu_source);
}

// Every frame counts toward frames_heard, even with no log open.
void Simulator::Impl::log_frame(const HeardFrame& f, std::size_t source) {
  ++monitor_frames;
  frames_heard.fetch_add(1);
  if (!f.good()) ++monitor_bad_frames;
  if (!log.is_open()) return;
  char head[160];
  // Seconds since start, clamped at 0 for a frame that ended before t0. For example, end_us = t0 +
  // 1,500,000 prints 1.500000.
  const double t = static_cast<double>(f.end_us - std::min(f.end_us, t0_us)) / 1e6;
  // "?" if the sender is past the named endpoints.
  const std::string who = source < names.size() ? names[source] : "?";
  // With a bad header or a cut frame, the fields are not trusted and only dashes are printed.
  if (f.check == HeardFrame::Check::BadHeader || f.check == HeardFrame::Check::Cut) {
    std::snprintf(head, sizeof head, "%11.6f  %-12s %-23s", t, who.c_str(), "-");
    log << head << " -    -    -    -     " << check_name(f.check) << "\n";
    return;
  }
  std::snprintf(head, sizeof head, "%11.6f  %-12s %-23s %-4u %-4u %-4zu", t, who.c_str(),
                std::string(lnk::frame_type_name(f.type)).c_str(), static_cast<unsigned>(f.destination),
                static_cast<unsigned>(f.source), f.data.size());
  log << head << " " << (f.data.empty() ? "-" : hex(f.data)) << "  " << check_name(f.check) << "\n";
}

void Simulator::Impl::log_modbus(const RtuFrame& f, std::size_t source) {
  ++monitor_modbus_frames;
  if (!log.is_open()) return;
  // A frame needs at least 4 octets. The CRC of all but the last two must equal those two read low
  // octet first.
  const bool crc_ok = f.octets.size() >= 4 &&
                      modbus_crc(std::span<const std::uint8_t>(f.octets).first(f.octets.size() - 2)) ==
                          static_cast<std::uint16_t>(f.octets[f.octets.size() - 2] |
                                                     (f.octets[f.octets.size() - 1] << 8));
  char head[160];
  const double t = static_cast<double>(f.end_us - std::min(f.end_us, t0_us)) / 1e6;
  const std::string who = source < names.size() ? names[source] : "?";
  std::snprintf(head, sizeof head, "%11.6f  %-12s %-23s %-4s %-4s %-4zu", t, who.c_str(), "Modbus RTU @9600",
                "-", "-", f.octets.size());
  log << head << " " << hex(f.octets) << "  " << (crc_ok ? "ok" : "bad crc") << "\n";
}

// Taken under state_mutex; works before start, while running and after stop.
nlohmann::json Simulator::summary() const {
  using nlohmann::json;
  const Impl& m = *impl_;
  json j;
  std::lock_guard<std::mutex> lock(m.state_mutex);
  const std::uint64_t now = plat::monotonic_us();
  json line;
  line["baud"] = m.settings.baud;
  line["seed"] = m.settings.seed;
  line["corrupt_rate"] = m.settings.corrupt_rate;
  line["drop_frame_rate"] = m.settings.drop_frame_rate;
  // After stop() the line is gone, so the counters kept by stop() are used.
  const LineCounters c = m.line ? m.line->counters() : m.last_counters;
  line["octets"] = c.octets;
  line["garbled_receptions"] = c.garbled;
  line["overruns"] = c.overruns;
  line["other_speed_octets"] = m.monitor_other_speed;
  line["frames"] = m.monitor_frames;
  line["bad_frames"] = m.monitor_bad_frames;
  line["modbus_frames"] = m.monitor_modbus_frames;
  // Before start there are no faults, so both read 0.
  line["corrupted_octets"] = m.faults ? m.faults->corrupted() : 0;
  line["dropped_frames"] = m.faults ? m.faults->dropped_frames() : 0;
  j["line"] = line;
  json eps = json::array();
  for (std::size_t i = 0; i < m.paths.size(); ++i) {
    const AdapterSettings a = m.settings.adapter_of(i);
    eps.push_back({{"name", base_name(m.paths[i])},
                   {"path", m.paths[i]},
                   {"adapter", {{"latency_ms", a.latency_ms}, {"buffer_octets", a.buffer_octets}, {"echo", a.echo}}}});
  }
  j["endpoints"] = eps;
  j["masters"] = m.masters ? m.masters->summary() : json::array();
  json ctls = json::array();
  for (const Station& st : m.stations) ctls.push_back(st.ctl->summary(now));
  j["controllers"] = ctls;
  return j;
}

// Two-space indent; invalid UTF-8 in strings is replaced instead of throwing.
std::string summary_text(const nlohmann::json& summary) {
  return summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace sim
