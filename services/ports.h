// Service ports: the table of up to 8 open serial ports, each with its link
// station and its request queue, and the request/reply exchange on them.
//
// OpenPort listens to the line for up to a second to pick a free station
// address 0..3 for this computer, then starts the link on the port with the
// two delegates below. A request is a Query in the port's queue: when the
// link offers the token the front request is handed to the link; when the
// link delivers a reply or a failure the front request is completed, either
// by waking the thread blocked in SendRequest or by calling the completion
// callback of a PostRequest. Replies are matched by queue position (the link
// has at most one request per port on the line), with three guards: a data
// frame that arrives before the front request went out, that comes from
// another station than the one asked, or that does not repeat the request
// (reply_match.h: a late answer to an earlier request) is not taken as its
// reply. The link then goes on waiting for the reply until its time-out.
//
// Threads: OpenPort, ClosePort, SendRequest and PostRequest run on
// application threads; OnTokenObtained and OnUpcall, and so every completion
// callback, run on the port's link master thread. The table is guarded by a
// lock that is never held while calling into the link or a callback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/include/corbuslink.h"
#include "options/options.h"
#include "platform/serial.h"

namespace svc {

// --- Results of the port and request operations. ---
inline constexpr int kRequestOk = 0;
// No port name or no data, the port is not open, or the request cannot be
// sent at all (longer than a frame carries, or SendRequest asked to expect
// no reply).
inline constexpr int kRequestBadArgument = -1;
// The wait for the reply failed (kept for callers; a private completion
// cannot fail, so SendRequest does not return it).
inline constexpr int kRequestWaitFailed = -2;
inline constexpr int kRequestQueueFull = -3;
// OpenPort: the link did not start. ClosePort: not open, or the link
// refused to stop.
inline constexpr int kPortLinkFailed = -4;
// OpenPort: no free station address, no free slot, or a name the table
// cannot hold.
inline constexpr int kPortNoRoom = -5;

// The port table.
inline constexpr std::size_t kPortSlots = 8;
// Characters, zero not counted: the program's one limit on port names.
inline constexpr std::size_t kPortNameMax = opt::kPortNameMax;
inline constexpr std::string_view kClosedSlotName = "None";
inline constexpr std::int32_t kPortQueueCapacity = 244;

// Link settings of every service port.
inline constexpr std::int32_t kPortBaud = 38400;
inline constexpr std::int32_t kPortMaxMaster = 15;
inline constexpr std::int32_t kPortMaxInfoFrames = 3;

// Most data octets one link frame carries: a longer request could never be
// sent and would hold its port's queue for ever.
inline constexpr std::size_t kFrameDataMax = 501;

// Port probe.
inline constexpr std::uint8_t kProbeAddresses = 16;  // counters for 0..15
inline constexpr std::uint8_t kProbeNone = 16;       // no address seen yet
inline constexpr std::uint8_t kNoStationAddress = 255;
inline constexpr std::uint32_t kProbeListenMs = 1000;
inline constexpr std::uint32_t kProbeSilenceMs = 200;
inline constexpr std::uint8_t kProbeTokenLimit = 4;  // this many tokens to one address end it

// Called with the outcome of a PostRequest, on the link's master thread
// (or, for requests still queued when their port is closed, on the thread
// that closes it, with status UpcallNoReply). `data` is valid only during
// the call and may be null when status is not 0. `context` is the pointer
// given to PostRequest.
using CompletionCallback = void (*)(const char* portName, std::size_t portNameLength,
                                    const std::uint8_t* data, std::uint8_t source,
                                    std::uint16_t length, std::uint8_t status, void* context);

enum class QueryMode : std::int32_t { Async = 0, Blocking = 1 };

struct QueryCompletion;  // the private wake-up of one blocking request

// One pending request. The blocking form lives in SendRequest's frame, the
// asynchronous form on the heap (freed after its callback). The application
// thread fills the request fields before the push; the master thread fills
// the out fields before it wakes the waiter (or calls the callback).
struct Query {
  std::uint8_t destination = 0;
  const std::uint8_t* data = nullptr;  // blocking: the caller's octets; async: ownedData
  std::uint16_t length = 0;
  std::uint8_t expectReply = 1;
  std::uint8_t source = 0;             // out
  std::span<std::uint8_t> replyBuffer{};  // blocking form: where the reply is copied
  std::uint16_t replyLength = 0;       // out: octets kept in replyBuffer
  std::uint8_t status = 0;             // out: UpcallStatus
  QueryMode mode = QueryMode::Async;
  CompletionCallback callback = nullptr;  // async form
  void* context = nullptr;                // async form
  QueryCompletion* done = nullptr;        // blocking form
  // Set on the master thread once the link has taken the frame: only then
  // can a data frame be its reply.
  bool handedToLink = false;
  std::unique_ptr<std::uint8_t[]> ownedData;  // async form: private copy
};

// --- Ports. ---

// 0 open (also when it already was); -5 no free station address (or the
// probe could not use the line), no free slot, or a name that is empty or
// longer than 20 characters; -4 the link did not start.
int OpenPort(std::string_view portName);

// 0 closed; -4 not open, or the link refused to stop (the port stays open).
// Requests still queued are completed with status UpcallNoReply: blocking
// callers wake, callbacks are called (on this thread).
int ClosePort(std::string_view portName);

// Blocking request: waits until the link delivers the outcome. 0 when the
// exchange ended (the status tells how: 0 a reply is in replyBuffer, 1..4
// the link's failure statuses with no reply octets); -1 no port name or
// data, port not open, expectReply not 1, or data longer than a frame;
// -3 queue full. Without a reply buffer the reply goes to a 512-octet buffer
// of its own. A reply longer than the buffer is cut to it, and the reply
// length says how many octets were kept. Out pointers may be null.
int SendRequest(std::string_view portName, std::uint8_t destination,
                std::span<const std::uint8_t> data, std::uint8_t expectReply,
                std::uint8_t* outSource, std::span<std::uint8_t> replyBuffer,
                std::uint16_t* outReplyLength, std::uint8_t* outStatus);

// Asynchronous request: the data is copied, so the caller may reuse it at
// once. 0 queued; -1 and -3 as SendRequest. With expectReply 0 the message
// goes out as a frame that expects no reply and its callback is never
// called.
int PostRequest(std::string_view portName, std::uint8_t destination,
                std::span<const std::uint8_t> data, std::uint8_t expectReply,
                CompletionCallback callback, void* context = nullptr);

// The link's delegates (CorbusLinkConfig), run on the port's master thread.
std::uint8_t OnTokenObtained(const char* portName);
std::uint8_t OnUpcall(const char* portName, const std::uint8_t* data, std::int32_t source,
                      std::int32_t length, std::int32_t status);

// Replies set aside as not the answer to the request waiting (a late answer
// to an earlier request, a reply from another station): on one open port
// since it was opened (0 when it is not open), and on every port since the
// program started. The exchange went on waiting for its own reply.
std::uint32_t RepliesSetAside(std::string_view portName);
std::uint32_t RepliesSetAsideTotal();

// What a slot of the port table holds now: its name when open, "None" when
// closed or never used. Empty for an index past the table.
std::string PortSlotName(std::size_t slot);

// --- Port probe. ---

enum class ProbeParse : std::uint8_t {
  Preamble1 = 0,    // looking for 0x55
  Preamble2 = 1,    // 0x55 seen, 0xFF expected
  FrameType = 2,
  Destination = 3,
  Source = 4,
};

// What the probe learned from the line so far. Fed octet by octet, so the
// choice can be replayed from recorded line traffic.
struct ProbeListen {
  std::array<std::uint8_t, kProbeAddresses> TokenReceiveCount{};
  std::uint8_t lastDestination = kProbeNone;
  std::uint8_t lastSource = kProbeNone;
  ProbeParse state = ProbeParse::Preamble1;
  std::uint8_t frameType = 0;
};

// One octet heard. True when the listening must end now: one address has
// just received the token for the fourth time.
bool ProbeFeed(ProbeListen& p, std::uint8_t octet);
// The listening is over: the last sender counts as taken.
void ProbeFinish(ProbeListen& p);
// The first address from lowest to highest that nobody uses, or 255.
std::uint8_t ProbeChoose(const ProbeListen& p, std::uint8_t lowest, std::uint8_t highest);

// Listens to the line (up to 1 s; 200 ms without an octet ends it) and
// returns a free station address in lowest..highest (both 0..15), or 255.
std::uint8_t ProbePort(std::string_view portName, std::uint8_t lowest, std::uint8_t highest);

// Opens the line for the probe: 38400 8N1, a read waits at most 200 ms for
// its first octet. A closed Serial (carrying the error number) on failure,
// after a message naming the step that failed.
plat::Serial OpenProbeLine(std::string_view portName);

// Tells the technician about a port's line the first time the port is
// opened in this run (an upgrade closes and opens it again several times):
// RS-485 mode asked for but not in force as asked, an adapter whose latency
// timer stays slow (lowered first where it can be). With the trace, every
// open shows the port's mode: "Port mode(<port>): low latency on, ...".
void TellPortMode(std::string_view portName, const plat::Serial& line);
// Forgets which ports were told about (for tests).
void ForgetToldPorts();

// The device a port name stands for: a bare name is a device under /dev,
// a name with a '/' is a path.
std::string DevicePath(std::string_view portName);

// Nothing to do here: the platform's clocks and timers already have
// millisecond resolution, so there is no system timer period to request.
// Returns 0.
std::uint32_t SetTimerResolution(std::uint8_t ms);

// --- The link underneath (test seam). ---

// The three link operations the ports use. The default is the CorbusLink
// library; tests put a scripted link in its place.
struct LinkInterface {
  std::uint8_t (*init)(const CorbusLinkConfig* config);
  std::uint8_t (*uninit)(const char* portName);
  std::uint8_t (*sendFrame)(const char* portName, std::uint8_t destination,
                            const std::uint8_t* data, std::uint16_t length,
                            std::uint8_t expectingReply);
};
// Null puts the CorbusLink library back. Set only while no port is open.
void SetLinkInterface(const LinkInterface* link);

}  // namespace svc
