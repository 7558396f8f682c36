// The CorbusLink module's public face: the per-port tables, the start-up and
// shutdown of a port, the reader and master threads of every open port, the
// process-wide 2 ms link timer, and the test hooks.
//
// Threads of an open port:
//   reader: reads one octet under the port lock, between two of the
//           master's cycles, hands it to the master thread (ByteReady) and
//           waits until the master's cycle has taken it (CycleDone); with
//           nothing to read it waits for the line to bring an octet, or,
//           where the port cannot wait like that, for the master's next
//           cycle;
//   master: waits at most 5 ms for an octet, then runs one cycle of the
//           receiver and the master machine; the delegates run here;
//   jam:    only while the line is jammed by the test hook.
// The timer thread advances the four link timers of every port in use.
//
// Lifetime: table entries are taken only by CorbusLink_Init and given back
// only by CorbusLink_UnInit, both under "InitSem". Operations look a port up
// under the table lock and hold the port's `life` lock (shared) while they
// work; UnInit hides the port from lookups first, waits for operations still
// running, stops and joins the port's threads, and only then closes the
// serial port and frees the entries.
#include "link/include/corbuslink.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "link/capture.h"
#include "link/cycle.h"
#include "link/link_status.h"
#include "link/master.h"
#include "link/port.h"
#include "link/port_lock.h"
#include "link/serial_line.h"
#include "link/transmitter.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace lnk {

namespace {

constexpr std::size_t kPortEntries = 8;
constexpr std::size_t kPortNameMax = 32;

constexpr std::uint8_t kInitOk = 0;
constexpr std::uint8_t kInitFailed = 255;
constexpr std::uint8_t kDone = 0;
constexpr std::uint8_t kNotDone = 1;
constexpr std::uint8_t kNoAddress = 255;

// Longest wait for "InitSem" in CorbusLink_Init (and CorbusLink_UnInit).
constexpr std::uint32_t kInitWaitMs = 10'000;
constexpr std::uint32_t kTimerPeriodMs = 2;
// The master thread's longest wait for an octet: the pace of its cycles on
// a quiet line.
constexpr std::uint32_t kByteWaitMs = 5;
// Nap of both threads while the port is not yet active.
constexpr std::uint32_t kInactiveNapMs = 1;
// While the reader waits for the master's cycle, it looks at Stop this often,
// so that no wait outlives the port.
constexpr std::uint32_t kReaderStopCheckMs = 100;
// The reader's longest wait for the line to bring an octet: it looks at
// Stop and Active between waits, as often as the master cycles on a quiet
// line, so a port closes as soon as it did when the reader kept the master's
// pace.
constexpr std::uint32_t kReaderLineWaitMs = kByteWaitMs;
// Longest wait of CorbusLink_Init for the master thread's first set-up of
// the station.
constexpr std::uint32_t kMasterReadyWaitMs = 5'000;
// At the end of the process, the longest wait for the ports' threads.
constexpr std::uint32_t kExitWaitMs = 1'000;
constexpr std::uint32_t kJamPeriodMs = 10;
constexpr std::uint8_t kJamOctet = 0xFF;
// A frame sent from a thread other than the port's master thread waits this
// long for the master's cycle to end, then is refused: two ports whose
// delegates send on each other cannot lock each other up for good.
constexpr auto kForeignSendWait = std::chrono::milliseconds(1000);
constexpr std::uint16_t kSendFrameReplyTimeout = 512;

// Held by the master thread for each cycle. A frame sent from inside a
// delegate runs on the master thread and enters it again; a frame sent from
// any other thread waits for the cycle to end, at most a given time.
class CycleLock {
 public:
  void lock() { (void)lock_within(std::chrono::milliseconds::max()); }

  bool lock_within(std::chrono::milliseconds patience) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_);
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return true;
    }
    const auto free = [this] { return depth_ == 0; };
    if (patience == std::chrono::milliseconds::max()) {
      cv_.wait(guard, free);
    } else if (!cv_.wait_for(guard, patience, free)) {
      return false;
    }
    owner_ = me;
    depth_ = 1;
    return true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_);
      if (--depth_ == 0) owner_ = std::thread::id{};
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_{};
  unsigned depth_ = 0;
};

struct PortNameEntry {
  std::uint8_t portId = 0;  // 0: free
  std::array<char, kPortNameMax + 1> name{};
};

// One entry of the PortControl, SerialChannel and StationState tables (the
// core's LinkPort), with the serial handle, the semaphores and the threads
// of the port.
struct Slot {
  explicit Slot(std::size_t entry) : index(entry), io(port, serial, line_lock, counters, entry) {}

  const std::size_t index;
  LinkPort port;
  PortLock line_lock;
  plat::Serial serial;
  LineCounters counters;
  SerialLine io;

  std::optional<plat::Semaphore> byte_ready;  // ByteReady
  std::optional<plat::Semaphore> cycle_done;  // CycleDone
  // Released by the master thread once it has set the station up: its
  // clearing of the line's buffers is then behind us.
  std::optional<plat::Semaphore> master_ready;
  // The octet hand-over: the reader numbers each octet it delivers; the
  // master records the number of the octet its cycle consumed. A CycleDone
  // from a cycle that ran without the octet (the master's wait ended just
  // before the octet came) does not let the reader read the next one over it.
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> consumed{0};
  plat::Thread reader;
  plat::Thread master;
  std::atomic<std::thread::id> master_thread{};
  // Released by each of the two threads as it ends.
  std::optional<plat::Semaphore> ended;

  // Held shared by each operation on the open port; exclusively by UnInit
  // before it closes the port.
  std::shared_mutex life;
  // Held by the master thread for each cycle, and by a frame sent from any
  // other thread: the transmitter's fields have one user at a time.
  CycleLock cycle;

  std::mutex jam_mutex;
  bool jamming = false;  // guarded by jam_mutex
  plat::Thread jam;
  std::optional<plat::Semaphore> jam_stop;

  std::mutex settings;  // line speed changes
};

struct Link {
  Link() {
    for (std::size_t i = 0; i < kPortEntries; ++i) slots[i] = std::make_unique<Slot>(i);
  }

  // "InitSem": serialises CorbusLink_Init (and CorbusLink_UnInit). Private to
  // the process: two copies of the program have nothing to share here.
  plat::Semaphore init_sem{1, 1};
  // Guards the name table and the portId of every entry for lookups.
  std::mutex tables;
  std::array<PortNameEntry, kPortEntries> names{};
  std::array<std::unique_ptr<Slot>, kPortEntries> slots;
  // Started and stopped only under "InitSem".
  plat::PeriodicTimer timer;
  std::atomic<bool> timer_running{false};
  bool exit_handler_registered = false;  // under "InitSem"
};

// Never destroyed: ports may still run while the process ends (the program
// does not close them), and their threads use these tables to the last.
Link& the_link() {
  static Link* link = new Link;
  return *link;
}

// The name when it is 1..32 characters; a longer text is not read beyond
// its 33rd character.
std::optional<std::string_view> valid_name(const char* name) {
  if (name == nullptr) return std::nullopt;
  std::size_t n = 0;
  while (n <= kPortNameMax && name[n] != '\0') ++n;
  if (n == 0 || n > kPortNameMax) return std::nullopt;
  return std::string_view(name, n);
}

// --- Table look-ups: the caller holds the table lock. ---

std::optional<std::size_t> find_name(const Link& link, std::string_view name) {
  for (std::size_t i = 0; i < kPortEntries; ++i) {
    const PortNameEntry& e = link.names[i];
    if (e.portId != 0 && std::string_view(e.name.data()) == name) return i;
  }
  return std::nullopt;
}

Slot* slot_of(const Link& link, std::uint8_t portId) {
  if (portId == 0) return nullptr;
  for (const auto& s : link.slots) {
    if (s->port.control.portId == portId) return s.get();
  }
  return nullptr;
}

std::size_t count_in_use(const Link& link) {
  std::size_t n = 0;
  for (const auto& s : link.slots) {
    if (s->port.control.portId != 0) ++n;
  }
  return n;
}

// The highest portId from 255 down that no name entry holds; 0 when none.
std::uint8_t free_port_id(const Link& link) {
  for (unsigned id = 255; id >= 1; --id) {
    bool held = false;
    for (const PortNameEntry& e : link.names) held = held || e.portId == id;
    if (!held) return static_cast<std::uint8_t>(id);
  }
  return 0;
}

// An open port, held open for the duration of one operation.
struct OpenPort {
  Slot* slot = nullptr;
  std::shared_lock<std::shared_mutex> life;
  explicit operator bool() const { return slot != nullptr; }
};

OpenPort find_open(const char* name) {
  OpenPort p;
  const auto n = valid_name(name);
  if (!n) return p;
  Link& link = the_link();
  std::lock_guard<std::mutex> guard(link.tables);
  const auto index = find_name(link, *n);
  if (!index) return p;
  Slot* s = slot_of(link, link.names[*index].portId);
  if (s == nullptr || s->port.control.Running.load() != 1) return p;
  std::shared_lock<std::shared_mutex> life(s->life, std::try_to_lock);
  if (!life.owns_lock()) return p;
  p.slot = s;
  p.life = std::move(life);
  return p;
}

// --- The link timer. ---

void timer_tick() {
  for (const auto& s : the_link().slots) {
    if (s->port.station.InUse.load() != 0) link_timer_tick(s->port);
  }
}

// Under "InitSem". True when the timer runs afterwards; `started` tells
// whether this call started it.
bool start_timer(Link& link, bool& started) {
  started = false;
  if (link.timer.running()) return true;
  if (!link.timer.start(kTimerPeriodMs, timer_tick)) return false;
  link.timer_running.store(true);
  started = true;
  return true;
}

void stop_timer(Link& link) {
  link.timer.stop();
  link.timer_running.store(false);
}

// --- The port's threads. ---

// Tells the end of a port thread, however it returns.
struct ThreadEnd {
  Slot& s;
  ~ThreadEnd() { s.ended->release(); }
};

void reader_main(Slot& s) {
  const ThreadEnd end{s};
  LinkPort& port = s.port;
  // Waits for the end of one master cycle; false when the port stops.
  const auto wait_cycle = [&s, &port]() {
    while (!s.cycle_done->try_acquire_for(kReaderStopCheckMs)) {
      if (port.control.Stop.load()) return false;
    }
    return true;
  };

  bool ready_but_empty = false;
  while (!port.control.Stop.load()) {
    if (port.channel.Active.load() == 0) {
      plat::sleep_ms(kInactiveNapMs);
      continue;
    }
    std::uint8_t octet = 0;
    long got = 0;
    {
      // Never inside a cycle: the transmitter's own looks at the line (is
      // someone sending? a repeated token?) must see every octet that
      // arrives while it decides.
      std::lock_guard<CycleLock> between_cycles(s.cycle);
      got = s.io.reader_read(octet);
    }
    if (got == 1) {
      ready_but_empty = false;
      channel_deliver_octet(port.channel, octet, s.serial.take_receive_error());
      const std::uint64_t number = s.delivered.fetch_add(1) + 1;
      s.byte_ready->release();
      // The next octet is read only after a cycle has consumed this one.
      do {
        if (!wait_cycle()) return;
      } while (s.consumed.load() < number && !port.control.Stop.load());
      continue;
    }
    if (got == 0 && !ready_but_empty) {
      // Nothing there: wait for the line itself rather than for the
      // master's next cycle, up to 5 ms away, so that the last octet of a
      // reply reaches the master as soon as it comes and our next request
      // follows after the turnaround alone.
      const plat::Serial::Readiness r = s.io.reader_wait(kReaderLineWaitMs);
      ready_but_empty = r == plat::Serial::Readiness::Readable;
      if (r != plat::Serial::Readiness::Unsupported) continue;
    }
    // Said ready, then nothing to read (the transmitter threw the input
    // away meanwhile, or a driver that reports ready without data): one
    // cycle's pause, so that such a driver cannot make the reader spin.
    ready_but_empty = false;
    // A failed port, a jammed line, or a port that cannot wait for octets:
    // the master's cycles set the pace.
    if (!wait_cycle()) return;
  }
}

void master_main(Slot& s) {
  const ThreadEnd end{s};
  LinkPort& port = s.port;
  s.master_thread.store(std::this_thread::get_id());
  {
    std::lock_guard<CycleLock> cycle(s.cycle);
    station_initialise(port, s.io);
  }
  s.master_ready->release();
  while (!port.control.Stop.load()) {
    if (port.channel.Active.load() == 0) {
      plat::sleep_ms(kInactiveNapMs);
      continue;
    }
    const bool octet = s.byte_ready->try_acquire_for(kByteWaitMs);
    if (port.control.Stop.load()) break;
    {
      std::lock_guard<CycleLock> cycle(s.cycle);
      const std::uint64_t number = s.delivered.load();
      link_cycle(port, s.io, octet);
      if (octet) s.consumed.store(number);
    }
    s.cycle_done->release();
  }
}

void jam_main(Slot& s) {
  // Sleep 10 ms, write, repeat, until told to stop.
  while (!s.jam_stop->try_acquire_for(kJamPeriodMs)) {
    const std::uint8_t octet = kJamOctet;
    (void)s.serial.write(&octet, 1);
  }
}

// Ends a jam of the port, if one runs: stops and joins the jam thread and
// gives the port lock back. Any thread may call it.
void end_jam(Slot& s) {
  std::lock_guard<std::mutex> guard(s.jam_mutex);
  if (!s.jamming) return;
  s.jam_stop->release();
  s.jam.join();
  s.port.control.Jamming.store(false);
  s.line_lock.unlock();
  s.jamming = false;
}

// Stops the port's threads for certain and joins them.
void stop_threads(Slot& s) {
  s.port.control.Stop.store(true);
  end_jam(s);  // a jammed reader waits for the port lock
  if (s.byte_ready) s.byte_ready->release();
  if (s.cycle_done) s.cycle_done->release();
  if (s.reader.joinable()) s.reader.join();
  if (s.master.joinable()) s.master.join();
}

// --- Start-up and shutdown. ---

// What a failed start-up gives back, in reverse order of taking.
struct StartUndo {
  explicit StartUndo(Link& l) : link(l) {}
  StartUndo(const StartUndo&) = delete;
  StartUndo& operator=(const StartUndo&) = delete;

  Link& link;
  std::optional<std::size_t> name_index;  // a name this call registered
  Slot* slot = nullptr;                   // an entry this call took
  bool timer_started = false;
  bool dismissed = false;

  ~StartUndo() {
    if (dismissed) return;
    if (slot != nullptr) {
      stop_threads(*slot);
      slot->serial.close();
      slot->byte_ready.reset();
      slot->cycle_done.reset();
      slot->master_ready.reset();
      slot->ended.reset();
    }
    if (timer_started) stop_timer(link);
    std::lock_guard<std::mutex> guard(link.tables);
    if (slot != nullptr) {
      slot->port.PortName = "";
      slot->master_thread.store(std::thread::id{});
      slot->port.control.portId = 0;
      slot->port.channel.portId = 0;
      slot->port.station.portId = 0;
    }
    if (name_index) link.names[*name_index] = PortNameEntry{};
  }
};

std::uint8_t init_port(Link& link, const CorbusLinkConfig* config) {
  if (config == nullptr) return kInitFailed;
  // A name that is empty or longer than 32 characters fails.
  const auto name = valid_name(config->portName);
  if (!name) return kInitFailed;

  StartUndo undo(link);

  // Register the name, and refuse a port that runs already.
  std::size_t name_index = 0;
  std::uint8_t portId = 0;
  {
    std::lock_guard<std::mutex> guard(link.tables);
    if (count_in_use(link) == 0) link.names.fill(PortNameEntry{});
    if (const auto found = find_name(link, *name)) {
      name_index = *found;
      portId = link.names[name_index].portId;
    } else {
      portId = free_port_id(link);
      std::optional<std::size_t> free_entry;
      for (std::size_t i = 0; i < kPortEntries && !free_entry; ++i) {
        if (link.names[i].portId == 0) free_entry = i;
      }
      if (portId == 0 || !free_entry) return kInitFailed;
      name_index = *free_entry;
      PortNameEntry& e = link.names[name_index];
      e.portId = portId;
      e.name.fill('\0');
      name->copy(e.name.data(), name->size());
      undo.name_index = name_index;
    }
    if (Slot* existing = slot_of(link, portId)) {
      if (existing->port.control.Running.load() == 1) {
        plat::con_print("ERROR: Corbus is already running at comm port %d\r\n",
                        static_cast<int>(portId));
      }
      return kInitFailed;
    }

    // Take a free entry.
    for (const auto& s : link.slots) {
      if (s->port.control.portId == 0) {
        undo.slot = s.get();
        break;
      }
    }
    if (undo.slot == nullptr) return kInitFailed;
    LinkPort& port = undo.slot->port;
    port.control.portId = portId;
    port.channel.portId = portId;
    port.station.portId = portId;
    port.PortName = link.names[name_index].name.data();
  }

  Slot& s = *undo.slot;
  LinkPort& port = s.port;
  port_set_start_values(port);
  s.counters.clear();
  s.delivered.store(0);
  s.consumed.store(0);

  if (station_configure(port.station, config->maxMaster, config->maxInfoFrames,
                        config->thisStation, config->tokenObtainedDelegate,
                        config->upcallDelegate) != ConfigureResult::Ok) {
    return kInitFailed;
  }

  // The first port starts the link timer.
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(link.tables);
    first = count_in_use(link) == 1;
  }
  if (first && !start_timer(link, undo.timer_started)) return kInitFailed;

  const std::int32_t baud = config->baudRate;
  if (baud != 9600 && baud != 19200 && baud != 38400) return kInitFailed;

  // Raw 8N1 at the rate asked for; a read returns at once with what is there.
  if (s.serial.open(*name, static_cast<std::uint32_t>(baud)) != plat::SerialError::None) {
    return kInitFailed;
  }
  if (!s.serial.set_read_timeouts(plat::ReadTimeouts::immediate())) return kInitFailed;

  s.byte_ready.emplace(0, 1);
  s.cycle_done.emplace(0, 1);
  s.master_ready.emplace(0, 1);
  s.ended.emplace(0, 2);

  Slot* const sp = &s;
  if (!s.reader.start([sp] { reader_main(*sp); }, plat::Priority::TimeCritical)) {
    return kInitFailed;
  }
  if (!s.master.start([sp] { master_main(*sp); }, plat::Priority::TimeCritical)) {
    return kInitFailed;
  }
  // What arrives once Init has returned is received, not thrown away by the
  // master thread's first set-up.
  if (!s.master_ready->try_acquire_for(kMasterReadyWaitMs)) return kInitFailed;
  capture_source_reset(s.index);

  {
    std::lock_guard<std::mutex> guard(link.tables);
    port.channel.Active.store(1);
    port.station.InUse.store(1);
    port.control.Running.store(1);
  }
  undo.dismissed = true;
  return kInitOk;
}

std::uint8_t uninit_port(Link& link, const char* port_name) {
  const auto name = valid_name(port_name);
  if (!name) return kNotDone;

  Slot* s = nullptr;
  std::size_t name_index = 0;
  {
    std::lock_guard<std::mutex> guard(link.tables);
    const auto found = find_name(link, *name);
    if (!found) return kNotDone;
    name_index = *found;
    s = slot_of(link, link.names[name_index].portId);
    if (s == nullptr) return kNotDone;
    // A port cannot be closed from its own delegate: its master thread
    // would have to wait for itself.
    if (s->master_thread.load() == std::this_thread::get_id()) return kNotDone;
    // No operation finds the port from now on.
    s->port.control.Running.store(0);
  }

  // A frame sent from another thread may wait for the jammed port lock.
  end_jam(*s);
  { std::unique_lock<std::shared_mutex> wait_for_operations(s->life); }
  // Operations are over; a jam one of them started is ended with the threads.
  const bool had_reader = s->reader.joinable();
  stop_threads(*s);

  bool ok = had_reader;
  if (!s->serial.close()) ok = false;
  s->byte_ready.reset();
  s->cycle_done.reset();
  s->master_ready.reset();
  s->ended.reset();

  bool last = false;
  {
    std::lock_guard<std::mutex> guard(link.tables);
    s->port.channel.Active.store(0);
    s->port.station.InUse.store(0);
    s->port.PortName = "";
    s->master_thread.store(std::thread::id{});
    s->port.control.portId = 0;
    s->port.channel.portId = 0;
    s->port.station.portId = 0;
    link.names[name_index] = PortNameEntry{};
    last = count_in_use(link) == 0;
  }
  if (last) stop_timer(link);
  return ok ? kDone : kNotDone;
}

// At the end of the process. The program does not close its ports, but
// their threads must not go on calling the delegates while the rest of the
// program is torn down: every port's threads are stopped, waiting at most
// 1 s in all; a thread that does not end in time (a delegate that does not
// return) is left to the end of the process. The serial ports are left to
// the system.
void stop_ports_at_exit() {
  Link& link = the_link();
  // Init and UnInit may be under way on other threads: without "InitSem"
  // only the stop requests go out.
  const bool owned = link.init_sem.try_acquire_for(kExitWaitMs);
  std::vector<Slot*> ports;
  {
    std::lock_guard<std::mutex> guard(link.tables);
    for (const auto& s : link.slots) {
      if (s->port.control.portId == 0 || s->port.control.Running.load() != 1) continue;
      s->port.control.Running.store(0);
      s->port.control.Stop.store(true);
      ports.push_back(s.get());
    }
  }
  if (!owned) return;

  const std::uint64_t deadline = plat::monotonic_ms() + kExitWaitMs;
  for (Slot* s : ports) {
    end_jam(*s);
    s->byte_ready->release();
    s->cycle_done->release();
  }
  for (Slot* s : ports) {
    // The process may be ending from inside one of this port's delegates.
    const bool own_thread = s->master_thread.load() == std::this_thread::get_id();
    int ended = 0;
    while (!own_thread && ended < 2) {
      const std::uint64_t now = plat::monotonic_ms();
      if (now >= deadline || !s->ended->try_acquire_for(static_cast<std::uint32_t>(deadline - now))) {
        break;
      }
      ++ended;
    }
    if (ended == 2) {
      s->reader.join();
      s->master.join();
    } else {
      s->reader.detach();
      s->master.detach();
    }
  }
  stop_timer(link);
  link.init_sem.release();
}

}  // namespace

// --- What the link shows of itself. ---

std::uint8_t link_port_id(std::string_view port_name) {
  Link& link = the_link();
  std::lock_guard<std::mutex> guard(link.tables);
  const auto found = find_name(link, port_name);
  return found ? link.names[*found].portId : 0;
}

std::size_t link_ports_in_use() {
  Link& link = the_link();
  std::lock_guard<std::mutex> guard(link.tables);
  return count_in_use(link);
}

bool link_timer_running() { return the_link().timer_running.load(); }

bool link_port_counters(std::string_view port_name, LinkPortCounters& out) {
  if (port_name.size() > kPortNameMax) return false;
  std::array<char, kPortNameMax + 1> name{};
  port_name.copy(name.data(), port_name.size());
  const OpenPort p = find_open(name.data());
  if (!p) return false;
  const LineCounters& c = p.slot->counters;
  out.octets_received = c.octets_received.load();
  out.frames_sent = c.frames_sent.load();
  out.read_failures = c.read_failures.load();
  out.write_failures = c.write_failures.load();
  out.echoes_dropped = p.slot->port.echo.dropped.load();
  out.tokens_passed_again = p.slot->port.station.RepeatedTokensDropped.load();
  return true;
}

}  // namespace lnk

// --- The exported functions. ---

using lnk::OpenPort;

extern "C" {

uint8_t CorbusLink_Init(const CorbusLinkConfig* config) {
  lnk::Link& link = lnk::the_link();
  if (!link.init_sem.try_acquire_for(lnk::kInitWaitMs)) return lnk::kInitFailed;
  const uint8_t result = lnk::init_port(link, config);
  if (result == lnk::kInitOk && !link.exit_handler_registered) {
    link.exit_handler_registered = true;
    std::atexit(lnk::stop_ports_at_exit);
  }
  link.init_sem.release();
  return result;
}

uint8_t CorbusLink_UnInit(const char* portName) {
  lnk::Link& link = lnk::the_link();
  if (!link.init_sem.try_acquire_for(lnk::kInitWaitMs)) return lnk::kNotDone;
  const uint8_t result = lnk::uninit_port(link, portName);
  link.init_sem.release();
  return result;
}

uint8_t CorbusLink_SendFrameEx(const char* portName, uint8_t destination, const uint8_t* data,
                               uint16_t length, uint8_t expectingReply, uint16_t replyTimeout) {
  const OpenPort p = lnk::find_open(portName);
  if (!p) return lnk::kRefused;
  lnk::Slot& s = *p.slot;
  // On the master thread (inside a delegate) the cycle lock is held already;
  // another thread waits for the cycle to end.
  if (!s.cycle.lock_within(lnk::kForeignSendWait)) return lnk::kRefused;
  const uint8_t result = lnk::send_data_frame(s.port, s.io, destination, data, length,
                                              expectingReply != 0, replyTimeout);
  s.cycle.unlock();
  return result;
}

uint8_t CorbusLink_SendFrame(const char* portName, uint8_t destination, const uint8_t* data,
                             uint16_t length, uint8_t expectingReply) {
  return CorbusLink_SendFrameEx(portName, destination, data, length, expectingReply,
                                lnk::kSendFrameReplyTimeout);
}

uint8_t CorbusLink_SetBaud(const char* portName, int32_t baudRate) {
  const OpenPort p = lnk::find_open(portName);
  if (!p || baudRate <= 0) return 0;
  std::lock_guard<std::mutex> guard(p.slot->settings);
  return p.slot->serial.set_baud(static_cast<std::uint32_t>(baudRate)) ? 1 : 0;
}

uint8_t CorbusLink_GetAddress(const char* portName) {
  const OpenPort p = lnk::find_open(portName);
  return p ? p.slot->port.station.TS : lnk::kNoAddress;
}

void CorbusLink_GetVersion(int32_t* major, int32_t* minor, int32_t* revision) {
  if (major != nullptr) *major = 0;
  if (minor != nullptr) *minor = 4;
  if (revision != nullptr) *revision = 5;
}

void CorbusLink_SetUpcallDelegate(const char* portName, UpcallDelegate upcall) {
  if (const OpenPort p = lnk::find_open(portName)) p.slot->port.station.Upcall.store(upcall);
}

void CorbusLink_SetTokenObtainedDelegate(const char* portName,
                                         TokenObtainedDelegate tokenObtained) {
  if (const OpenPort p = lnk::find_open(portName)) {
    p.slot->port.station.TokenObtained.store(tokenObtained);
  }
}

void CorbusLink_EnableImmediateUpcall(const char* portName, uint8_t enable) {
  if (const OpenPort p = lnk::find_open(portName)) {
    p.slot->port.station.ImmediateUpcall.store(enable != 0);
  }
}

void CorbusLink_DisableMasterServices(const char* portName, uint8_t disable) {
  if (const OpenPort p = lnk::find_open(portName)) {
    p.slot->port.control.MasterServicesDisabled.store(disable != 0 ? 1u : 0u);
  }
}

void CorbusLink_DisableMSTPFraming(const char* portName, uint8_t disable) {
  if (const OpenPort p = lnk::find_open(portName)) {
    p.slot->port.control.FramingDisabled.store(disable != 0 ? 1u : 0u);
  }
}

uint8_t CorbusLink_SetMaxRequestResend(const char* portName, uint8_t count) {
  const OpenPort p = lnk::find_open(portName);
  if (!p) return lnk::kNotDone;
  p.slot->port.station.MaxRequestResend.store(count);
  return lnk::kDone;
}

void CorbusLink_TokenDrop(const char* portName, uint8_t address) {
  if (const OpenPort p = lnk::find_open(portName)) {
    p.slot->port.control.TokenDropAddress.store(address);
  }
}

void CorbusLink_CheckSumError(const char* portName) {
  if (const OpenPort p = lnk::find_open(portName)) {
    p.slot->port.control.CorruptNextChecksum.store(true);
  }
}

void CorbusLink_PacketJam(const char* portName) {
  const OpenPort p = lnk::find_open(portName);
  if (!p) return;
  lnk::Slot& s = *p.slot;
  std::lock_guard<std::mutex> guard(s.jam_mutex);
  if (s.jamming) return;  // one jam at a time
  s.jam_stop.emplace(0, 1);
  lnk::Slot* const sp = &s;
  if (!s.jam.start([sp] { lnk::jam_main(*sp); }, plat::Priority::AboveNormal)) return;
  // The reader thread now waits for the lock: nothing is received.
  s.line_lock.lock();
  s.port.control.Jamming.store(true);
  s.jamming = true;
}

void CorbusLink_StopPacketJam(const char* portName) {
  if (const OpenPort p = lnk::find_open(portName)) lnk::end_jam(*p.slot);
}

}  // extern "C"
