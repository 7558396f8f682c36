#include "services/ports.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "options/options.h"
#include "platform/adapter.h"
#include "platform/console.h"
#include "platform/sync.h"
#include "services/adu.h"
#include "services/queue.h"
#include "services/reply_match.h"

namespace svc {

// The wake-up of one blocking request: a private semaphore (count 0,
// maximum 1) in the waiter's frame. The signal is given while its lock is
// held, so the waiter cannot see it, return and end the object before the
// signalling thread is done with it.
struct QueryCompletion {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;

  void Signal() {
    std::lock_guard<std::mutex> lock(m);
    signalled = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return signalled; });
  }
};

namespace {

// Frame header octets the probe looks for.
constexpr std::uint8_t kPreamble1 = 0x55;
constexpr std::uint8_t kPreamble2 = 0xFF;
constexpr std::uint8_t kTypeToken = 0;
constexpr std::uint8_t kTypeDataNotExpectingReply = 6;
constexpr std::uint8_t kBroadcast = 255;

// Copies a name into a fixed, zero-terminated field.
template <std::size_t N>
void CopyName(std::array<char, N>& field, std::string_view text) {
  field.fill('\0');
  text.copy(field.data(), std::min(text.size(), N - 1));
}

struct PortEntry {
  bool free = true;
  std::array<char, kPortNameMax + 4> name{};  // 24 octets, zero-terminated
  RequestQueue* queue = nullptr;
  // Replies set aside since the port was opened: answers to other requests.
  std::uint32_t setAside = 0;
};

struct PortTable {
  // Guards the slots. Never held while calling into the link or a callback.
  std::mutex lock;
  std::array<PortEntry, kPortSlots> slots{};
  // Serialises OpenPort and ClosePort with each other, so that a port is
  // probed, started and stopped by one caller at a time. Not taken by the
  // delegates or the requests.
  std::mutex lifecycle;

  PortTable() {
    for (PortEntry& e : slots) CopyName(e.name, kClosedSlotName);
  }
};

// Never destroyed: a port left open when the process ends still has link
// threads calling the delegates.
PortTable& Table() {
  static PortTable* table = new PortTable;
  return *table;
}

std::string_view NameOf(const PortEntry& e) {
  return std::string_view(e.name.data(), ::strnlen(e.name.data(), e.name.size()));
}

// The open slot holding `name`; null for an empty name or none. Under the
// table lock.
PortEntry* FindLocked(PortTable& t, std::string_view name) {
  if (name.empty()) return nullptr;
  for (PortEntry& e : t.slots) {
    if (!e.free && NameOf(e) == name) return &e;
  }
  return nullptr;
}

std::string_view NameView(const char* name) {
  return name == nullptr ? std::string_view{} : std::string_view(name);
}

// --- The link underneath. ---

constexpr LinkInterface kCorbusLink{&CorbusLink_Init, &CorbusLink_UnInit, &CorbusLink_SendFrame};
std::atomic<const LinkInterface*> g_link{&kCorbusLink};

const LinkInterface& Link() { return *g_link.load(std::memory_order_acquire); }

// --- Completion. ---

void Trace(TraceDirection direction, std::string_view port, std::span<const std::uint8_t> bytes) {
  if (opt::TraceEnabled()) plat::con_write(FormatTrace(direction, port, bytes));
}

// A data frame that completes nothing: the trace says why it was dropped.
void TraceNotSent(unsigned from) {
  if (opt::TraceEnabled()) {
    plat::con_print("Not a reply (from %u): the request waiting has not been sent yet\r\n", from);
  }
}

void TraceOtherStation(unsigned from, unsigned asked) {
  if (opt::TraceEnabled()) {
    plat::con_print("Not a reply (from %u): the request waiting went to %u\r\n", from, asked);
  }
}

void TraceNotTheAnswer(unsigned from, ReplyMatch why, std::span<const std::uint8_t> request) {
  if (opt::TraceEnabled()) {
    std::string line = "Not the answer (from " + std::to_string(from) + "): " +
                       std::string(ReplyMatchText(why)) + ", the request waiting is ";
    for (const std::uint8_t b : request) {
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%02X ", static_cast<unsigned>(b));
      line.append(hex.data(), 3);
    }
    plat::con_write(line + "\r\n");
  }
}

// Every reply set aside, on every port, since the program started.
std::atomic<std::uint32_t> g_setAside{0};

// Hands the outcome to the request's owner. After this the request is not
// touched again: a blocking one belongs to its waiter, an async one is freed.
void Complete(Query* q, std::string_view port, const std::uint8_t* data, std::uint8_t source,
              std::uint16_t length, std::uint8_t status) {
  if (q->mode == QueryMode::Blocking) {
    // Never beyond the caller's buffer: the length says what was kept.
    const std::size_t kept =
        (data == nullptr) ? 0 : std::min<std::size_t>(length, q->replyBuffer.size());
    if (kept > 0) std::memcpy(q->replyBuffer.data(), data, kept);
    q->replyLength = static_cast<std::uint16_t>(kept);
    q->source = source;
    q->status = status;
    QueryCompletion* done = q->done;
    if (done != nullptr) done->Signal();
    return;
  }
  if (q->callback != nullptr) {
    // The name with its zero, for callers that want a C string.
    const std::string name(port);
    q->callback(name.c_str(), name.size(), data, source, length, status, q->context);
  }
  delete q;
}

// Completes every request left in a queue that no link serves any more.
void DrainClosed(RequestQueue* queue, std::string_view port) {
  while (!QueueIsEmpty(queue)) {
    Complete(QueuePop(queue), port, nullptr, 0, 0, UpcallNoReply);
  }
  QueueDispose(queue);
}

// Checks shared by SendRequest and PostRequest, then the push; under the
// table lock, so the port cannot close between the test and the push.
int Enqueue(std::string_view portName, Query* q) {
  PortTable& t = Table();
  std::lock_guard<std::mutex> lock(t.lock);
  PortEntry* e = FindLocked(t, portName);
  if (e == nullptr || e->queue == nullptr) return kRequestBadArgument;
  if (!QueueTryPush(q, e->queue)) return kRequestQueueFull;
  return kRequestOk;
}

int CheckRequest(std::string_view portName, std::span<const std::uint8_t> data) {
  if (portName.empty() || data.data() == nullptr) return kRequestBadArgument;
  if (data.size() > kFrameDataMax) return kRequestBadArgument;
  return kRequestOk;
}

}  // namespace

// --- Ports. ---

int OpenPort(std::string_view portName) {
  PortTable& t = Table();
  std::lock_guard<std::mutex> lifecycle(t.lifecycle);

  if (portName.size() > kPortNameMax) {
    plat::con_print("Port name %.*s is too long: the port table holds names of at most %zu "
                    "characters.\r\n",
                    static_cast<int>(portName.size()), portName.data(), kPortNameMax);
    return kPortNoRoom;
  }
  if (portName.empty() || portName.find('\0') != std::string_view::npos) {
    plat::con_print("No port name given.\r\n");
    return kPortNoRoom;
  }
  {
    std::lock_guard<std::mutex> lock(t.lock);
    if (FindLocked(t, portName) != nullptr) return kRequestOk;
    // No slot, no need to listen to the line first.
    if (std::none_of(t.slots.begin(), t.slots.end(), [](const PortEntry& e) { return e.free; })) {
      plat::con_print("Cannot open %.*s: %zu ports are open already.\r\n",
                      static_cast<int>(portName.size()), portName.data(), kPortSlots);
      return kPortNoRoom;
    }
  }

  const std::uint8_t address = ProbePort(portName, 0, 3);
  if (static_cast<std::int8_t>(address) < 0) return kPortNoRoom;

  PortEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    for (PortEntry& e : t.slots) {
      if (e.free) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) return kPortNoRoom;  // not reached: opens are serialised
    entry->free = false;
    entry->setAside = 0;
    CopyName(entry->name, portName);
    QueueDispose(entry->queue);
    entry->queue = QueueCreate(kPortQueueCapacity);
  }

  // The link keeps its own copy of the name; the slot's copy outlives the
  // call anyway.
  CorbusLinkConfig config{};
  config.portName = entry->name.data();
  config.baudRate = kPortBaud;
  config.maxMaster = kPortMaxMaster;
  config.maxInfoFrames = kPortMaxInfoFrames;
  config.thisStation = address;
  config.tokenObtainedDelegate = &OnTokenObtained;
  config.upcallDelegate = &OnUpcall;
  if (static_cast<std::int8_t>(Link().init(&config)) == -1) {
    RequestQueue* queue = nullptr;
    {
      std::lock_guard<std::mutex> lock(t.lock);
      queue = entry->queue;
      entry->queue = nullptr;
      entry->free = true;
      CopyName(entry->name, kClosedSlotName);
    }
    plat::con_print("The bus link could not be started on %.*s.\r\n",
                    static_cast<int>(portName.size()), portName.data());
    DrainClosed(queue, portName);
    return kPortLinkFailed;
  }
  return kRequestOk;
}

int ClosePort(std::string_view portName) {
  PortTable& t = Table();
  RequestQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lifecycle(t.lifecycle);
    std::array<char, kPortNameMax + 4> name{};
    {
      std::lock_guard<std::mutex> lock(t.lock);
      PortEntry* e = FindLocked(t, portName);
      if (e == nullptr) return kPortLinkFailed;
      name = e->name;
    }
    // Without the table lock: stopping the link waits for its master
    // thread, which may be inside a delegate that needs the table.
    if (Link().uninit(name.data()) == 1) return kPortLinkFailed;
    std::lock_guard<std::mutex> lock(t.lock);
    PortEntry* e = FindLocked(t, portName);
    if (e == nullptr) return kPortLinkFailed;  // not reached: closes are serialised
    queue = e->queue;
    e->queue = nullptr;
    e->free = true;
    CopyName(e->name, kClosedSlotName);
  }
  // No link serves these any more; their callers are told so rather than
  // left waiting. Outside both locks: a callback may open or close ports.
  DrainClosed(queue, portName);
  return kRequestOk;
}

std::string PortSlotName(std::size_t slot) {
  if (slot >= kPortSlots) return {};
  PortTable& t = Table();
  std::lock_guard<std::mutex> lock(t.lock);
  return std::string(NameOf(t.slots[slot]));
}

// --- Requests. ---

int SendRequest(std::string_view portName, std::uint8_t destination,
                std::span<const std::uint8_t> data, std::uint8_t expectReply,
                std::uint8_t* outSource, std::span<std::uint8_t> replyBuffer,
                std::uint16_t* outReplyLength, std::uint8_t* outStatus) {
  if (const int rc = CheckRequest(portName, data); rc != kRequestOk) return rc;
  // A request that expects no reply is never completed: its caller would
  // wait for ever.
  if (expectReply != 1) return kRequestBadArgument;

  std::array<std::uint8_t, kAduMax> temporary{};
  QueryCompletion done;
  Query q;
  q.destination = destination;
  q.data = data.data();
  q.length = static_cast<std::uint16_t>(data.size());
  q.expectReply = expectReply;
  q.replyBuffer = (replyBuffer.data() != nullptr) ? replyBuffer : std::span<std::uint8_t>(temporary);
  q.mode = QueryMode::Blocking;
  q.done = &done;

  if (const int rc = Enqueue(portName, &q); rc != kRequestOk) return rc;
  done.Wait();

  if (outSource != nullptr) *outSource = q.source;
  if (outReplyLength != nullptr) *outReplyLength = q.replyLength;
  if (outStatus != nullptr) *outStatus = q.status;
  return kRequestOk;
}

int PostRequest(std::string_view portName, std::uint8_t destination,
                std::span<const std::uint8_t> data, std::uint8_t expectReply,
                CompletionCallback callback, void* context) {
  if (const int rc = CheckRequest(portName, data); rc != kRequestOk) return rc;

  auto q = std::make_unique<Query>();
  q->ownedData = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(data.size(), 1));
  std::copy(data.begin(), data.end(), q->ownedData.get());
  q->data = q->ownedData.get();
  q->length = static_cast<std::uint16_t>(data.size());
  q->destination = destination;
  q->expectReply = (expectReply != 0) ? 1 : 0;
  q->mode = QueryMode::Async;
  q->callback = callback;
  q->context = context;

  if (const int rc = Enqueue(portName, q.get()); rc != kRequestOk) return rc;
  q.release();  // the queue's now; freed after its completion
  return kRequestOk;
}

// --- The link's delegates. ---

std::uint8_t OnTokenObtained(const char* portName) {
  const std::string_view name = NameView(portName);
  PortTable& t = Table();
  Query* q = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    PortEntry* e = FindLocked(t, name);
    if (e == nullptr || QueueIsEmpty(e->queue)) return 0;
    // Only this thread takes requests out, so the front stays put after
    // the lock is given back (a port's queue outlives its link threads).
    q = QueuePeek(e->queue);
  }

  const std::uint8_t refused =
      Link().sendFrame(portName, q->destination, q->data, q->length, q->expectReply);
  if (refused != 0) {
    // Nothing went out and no upcall follows: the request stays at the
    // front and goes out at the next token offer.
    return 1;
  }
  Trace(TraceDirection::Sent, name, std::span<const std::uint8_t>(q->data, q->length));
  if (q->expectReply == 0) {
    // Sent and never completed: it leaves the queue now.
    std::lock_guard<std::mutex> lock(t.lock);
    PortEntry* e = FindLocked(t, name);
    if (e != nullptr && !QueueIsEmpty(e->queue) && QueuePeek(e->queue) == q) {
      QueueDrop(e->queue);
    }
    if (q->mode == QueryMode::Async) delete q;
    return 1;
  }
  q->handedToLink = true;
  return 1;
}

std::uint8_t OnUpcall(const char* portName, const std::uint8_t* data, std::int32_t source,
                      std::int32_t length, std::int32_t status) {
  const std::string_view name = NameView(portName);
  const std::uint8_t from = static_cast<std::uint8_t>(source & 0xFF);
  const std::uint16_t octets =
      (data == nullptr || length <= 0)
          ? std::uint16_t{0}
          : static_cast<std::uint16_t>(std::min<std::int32_t>(length, 0xFFFF));
  const auto code = static_cast<std::uint8_t>(status & 0xFF);

  if (status == UpcallFrame) {
    Trace(TraceDirection::Received, name, std::span<const std::uint8_t>(data, octets));
  }

  PortTable& t = Table();
  Query* q = nullptr;
  enum class Drop : std::uint8_t { No, NotSent, OtherStation, NotTheAnswer } drop = Drop::No;
  std::uint8_t asked = 0;
  ReplyMatch match = ReplyMatch::Answer;
  std::span<const std::uint8_t> request;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    PortEntry* e = FindLocked(t, name);
    if (e == nullptr || QueueIsEmpty(e->queue)) return UpcallTaken;
    Query* front = QueuePeek(e->queue);
    asked = front->destination;
    request = std::span<const std::uint8_t>(front->data, front->length);
    // A data frame is the front request's reply only once the request is
    // on the line, only from the station it went to, and only when it
    // repeats the request: a late reply to an earlier request, a broadcast
    // or another master's request is not.
    if (status == UpcallFrame && !front->handedToLink) {
      drop = Drop::NotSent;
    } else if (status == UpcallFrame && asked != kBroadcast && asked != from) {
      drop = Drop::OtherStation;
    } else if (status == UpcallFrame &&
               !Answers(match = MatchReply(request, std::span<const std::uint8_t>(data, octets)))) {
      drop = Drop::NotTheAnswer;
    } else {
      q = QueuePop(e->queue);
    }
    if (drop == Drop::OtherStation || drop == Drop::NotTheAnswer) ++e->setAside;
  }
  switch (drop) {
    case Drop::NotSent:
      TraceNotSent(from);
      return UpcallNotTheReply;
    case Drop::OtherStation:
      g_setAside.fetch_add(1, std::memory_order_relaxed);
      TraceOtherStation(from, asked);
      return UpcallNotTheReply;
    case Drop::NotTheAnswer:
      // Only this thread takes requests out, so the front request (and the
      // octets `request` points at) stays put while the lock is free.
      g_setAside.fetch_add(1, std::memory_order_relaxed);
      TraceNotTheAnswer(from, match, request);
      return UpcallNotTheReply;
    case Drop::No:
      break;
  }
  Complete(q, name, (status == UpcallFrame) ? data : nullptr, from,
           (status == UpcallFrame) ? octets : std::uint16_t{0}, code);
  return UpcallTaken;
}

std::uint32_t RepliesSetAside(std::string_view portName) {
  PortTable& t = Table();
  std::lock_guard<std::mutex> lock(t.lock);
  const PortEntry* e = FindLocked(t, portName);
  return e == nullptr ? 0 : e->setAside;
}

std::uint32_t RepliesSetAsideTotal() { return g_setAside.load(std::memory_order_relaxed); }

void SetLinkInterface(const LinkInterface* link) {
  g_link.store(link != nullptr ? link : &kCorbusLink, std::memory_order_release);
}

// --- Port probe. ---

bool ProbeFeed(ProbeListen& p, std::uint8_t octet) {
  switch (p.state) {
    case ProbeParse::Preamble1:
      if (octet == kPreamble1) p.state = ProbeParse::Preamble2;
      return false;
    case ProbeParse::Preamble2:
      // Anything but 0xFF, a second 0x55 included, starts the search again.
      p.state = (octet == kPreamble2) ? ProbeParse::FrameType : ProbeParse::Preamble1;
      return false;
    case ProbeParse::FrameType:
      p.frameType = octet;
      p.state = ProbeParse::Destination;
      return false;
    case ProbeParse::Destination:
      p.lastDestination = octet;
      p.state = ProbeParse::Source;
      if (p.frameType == kTypeToken && octet < kProbeAddresses) {
        std::uint8_t& count = p.TokenReceiveCount[octet];
        ++count;
        if (count >= kProbeTokenLimit) return true;
      }
      return false;
    case ProbeParse::Source:
      // A frame that expects no reply may come from a slave answering; only
      // the other frames show a master at work.
      if (p.frameType != kTypeDataNotExpectingReply) p.lastSource = octet;
      p.state = ProbeParse::Preamble1;
      return false;
  }
  return false;
}

void ProbeFinish(ProbeListen& p) {
  if (p.lastSource < kProbeAddresses) {
    std::uint8_t& count = p.TokenReceiveCount[p.lastSource];
    if (count < 0xFF) ++count;
  }
}

std::uint8_t ProbeChoose(const ProbeListen& p, std::uint8_t lowest, std::uint8_t highest) {
  for (unsigned a = lowest; a <= highest && a < kProbeAddresses; ++a) {
    if (p.TokenReceiveCount[a] == 0) return static_cast<std::uint8_t>(a);
  }
  return kNoStationAddress;
}

namespace {

// The ports told about in this run, with what their adapter check found.
struct ToldPorts {
  std::mutex lock;
  std::map<std::string, plat::AdapterLatency, std::less<>> ports;
};

ToldPorts& Told() {
  static ToldPorts* told = new ToldPorts;  // used until the process ends
  return *told;
}

}  // namespace

void TellPortMode(std::string_view portName, const plat::Serial& line) {
  ToldPorts& t = Told();
  std::unique_lock<std::mutex> guard(t.lock);
  auto it = t.ports.find(portName);
  if (it == t.ports.end()) {
    // The first open of the port in this run: an upgrade closes and opens
    // it again several times, and the technician hears it once.
    it = t.ports.emplace(std::string(portName), plat::check_adapter_latency(line.path())).first;
    const std::string shown(plat::serial_port_short_name(portName));
    for (const std::string& notice :
         {plat::rs485_notice(line.line_mode(), shown), plat::adapter_latency_advice(it->second)}) {
      if (!notice.empty()) plat::con_write("\r\n" + notice + "\r\n");
    }
  }
  if (opt::TraceEnabled()) {
    std::string mode = plat::line_mode_text(line.line_mode());
    const std::string latency = plat::adapter_latency_text(it->second);
    if (!latency.empty()) mode += ", " + latency;
    plat::con_print("Port mode(%.*s): %s\r\n", static_cast<int>(portName.size()), portName.data(),
                    mode.c_str());
  }
}

void ForgetToldPorts() {
  ToldPorts& t = Told();
  std::lock_guard<std::mutex> guard(t.lock);
  t.ports.clear();
}

std::uint8_t ProbePort(std::string_view portName, std::uint8_t lowest, std::uint8_t highest) {
  if (lowest >= kProbeAddresses || highest >= kProbeAddresses) {
    plat::con_print("Invalid Address Range %d to %d.\r\n", lowest, highest);
    return kNoStationAddress;
  }
  SetTimerResolution(1);

  plat::Serial line = OpenProbeLine(portName);
  if (!line.is_open()) {
    plat::con_print("Failed to open the comm port with error code %d\r\n", line.last_errno());
    return kNoStationAddress;
  }
  TellPortMode(portName, line);

  ProbeListen listen;
  const std::uint32_t start = plat::monotonic_ms();
  bool stopped = false;
  while (!stopped && plat::monotonic_ms() - start < kProbeListenMs) {
    std::uint8_t octet = 0;
    // The read gives up after 200 ms of silence: nobody is sending.
    if (line.read(&octet, 1) != 1) break;
    stopped = ProbeFeed(listen, octet);
  }
  ProbeFinish(listen);
  line.close();
  const std::uint8_t chosen = ProbeChoose(listen, lowest, highest);
  if (chosen == kNoStationAddress) {
    plat::con_print(
        "No free station address from %d to %d on %.*s: other masters use them all.\r\n", lowest,
        highest, static_cast<int>(portName.size()), portName.data());
  }
  return chosen;
}

plat::Serial OpenProbeLine(std::string_view portName) {
  const std::string path = DevicePath(portName);
  plat::Serial line;
  const plat::SerialError err = line.open(portName, static_cast<std::uint32_t>(kPortBaud));
  // Opening sets raw 8N1 at the rate as one step; its failures are told
  // apart as the steps of setting up a port.
  switch (err) {
    case plat::SerialError::None:
      break;
    case plat::SerialError::NotASerialPort:
      plat::con_print("Getting Com Port %s Status Failed\n", path.c_str());
      plat::con_write(plat::serial_error_text(err, path) + "\r\n");
      return line;
    case plat::SerialError::BadSetting:
      plat::con_print("Setting comm port %s status failed.\r\n", path.c_str());
      plat::con_write(plat::serial_error_text(err, path) + "\r\n");
      return line;
    case plat::SerialError::NotFound:
    case plat::SerialError::Busy:
    case plat::SerialError::PermissionDenied:
    case plat::SerialError::Io:
      plat::con_print("Opening port %s Failed\r\n", path.c_str());
      plat::con_write(plat::serial_error_text(err, path) + "\r\n");
      return line;
  }
  // Reading the old time-outs cannot fail here: there is no such step.
  if (!line.set_read_timeouts(plat::ReadTimeouts::total(kProbeSilenceMs))) {
    plat::con_print("Setting timeout for %s failed\n", path.c_str());
    line.close();  // keeps the error number for the caller's message
  }
  return line;
}

std::string DevicePath(std::string_view portName) { return plat::serial_device_path(portName); }

std::uint32_t SetTimerResolution(std::uint8_t ms) {
  (void)ms;
  return 0;
}

}  // namespace svc
