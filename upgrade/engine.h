// The LoaderEngine: runs one job at a time for the operator dialogue, a scan
// of one port or the programming of one controller.
//
// This is the deterministic core: the job record and its step functions,
// over a small interface (EngineIo) for the bus, the searches, the hand-over
// with the reply callbacks, the console and the clock. The engine thread
// (loader_engine.h) only wires it to real ports; a test drives it with a
// scripted line and a fake clock, so a whole job, its 10 s pauses and 60 s
// searches included, runs in milliseconds and every request can be checked.
//
// Programming: Open -> EnterLoader -> LocateLoader -> Handshake <-> Prepare ->
// WriteBlocks -> Settle -> LeaveLoader <-> ConfirmApplication -> FinalWrite ->
// Done. A step request's reply arrives on the link's thread (OnStepReply),
// which sets the next step and wakes the engine; block replies
// (OnBlockReply) move the window. Failed exchanges make the engine search
// for the controller before it asks again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "firmware/catalogue.h"
#include "platform/console.h"
#include "services/device_record.h"
#include "services/discovery.h"
#include "services/tagged_value.h"

namespace upg {

enum class EngineStep : std::int32_t {
  Idle = 0,
  Scan = 1,
  Open = 2,
  EnterLoader = 3,
  LocateLoader = 4,
  Handshake = 5,
  Prepare = 6,
  WriteBlocks = 7,
  Settle = 8,
  LeaveLoader = 11,
  ConfirmApplication = 12,
  FinalWrite = 13,
  Failed = 14,
  ScanParked = 15,
  Done = 16,
};
const char* StepName(EngineStep s);

// How the last job ended. 1 is never an outcome: WaitJob uses it for "still
// running".
inline constexpr std::int32_t kOutcomeOk = 0;
inline constexpr std::int32_t kOutcomePortNotOpened = 2;
// The entry request could not be queued, or no loader answered after the
// last entry: the controller never left its application.
inline constexpr std::int32_t kOutcomeNoLoader = 3;
// The loader refused a block (0x8A): the controller must be power-cycled.
inline constexpr std::int32_t kOutcomeBlockRefused = 4;
// The application never answered after leaving the loader.
inline constexpr std::int32_t kOutcomeNotConfirmed = 5;
// The final parameter write failed or was refused.
inline constexpr std::int32_t kOutcomeFinalWriteFailed = 6;
// The catalogue has no block to write for this controller.
inline constexpr std::int32_t kOutcomeNoImage = 7;
// The controller stopped answering and was found nowhere (kLostSearches).
inline constexpr std::int32_t kOutcomeLost = 8;
// Something else answers at the address the controller's loader would take
// (a controller left in its loader by an upgrade that did not end, say), and
// nobody could clear it: the controller was not sent into its loader.
inline constexpr std::int32_t kOutcomeLoadingAddressHeld = 9;
// The words for an outcome, for the technician.
const char* OutcomeText(std::int32_t outcome);

inline constexpr int kJobRunning = 1;

inline constexpr std::size_t kScanResultsSize = 32;
// Blocks in flight at most.
inline constexpr unsigned kWindow = 20;

// The fixed pauses and limits of a programming job.
struct EngineTiming {
  std::uint32_t entryPauseMs = 1000;     // after the loader entry request
  std::uint32_t preparePauseMs = 10000;  // before every prepare request
  std::uint32_t settlePauseMs = 10000;   // after the last block
  std::uint32_t creditWaitMs = 1000;     // a full window waits this long per pass
  // No loader found this long after an entry request: the request was lost,
  // send it again; after this many entries the job ends.
  std::uint32_t entryRetryMs = 30000;
  std::uint32_t maxEntries = 5;
  // A controller that stopped answering is looked for at its own address
  // this long (it may be starting) before the search of the whole range.
  std::uint32_t restartWaitMs = 10000;
};

// Failed confirmation pings in a row that end the job.
inline constexpr std::uint32_t kConfirmFailures = 52;
// Final writes without an answer that end the job. The write is the same
// each time, so a lost frame on a noisy line is no reason to call a
// programmed controller failed: it is found and asked again.
inline constexpr std::uint32_t kFinalWriteAttempts = 4;
// Searches in a row that find the controller nowhere (neither its loader nor
// its application, each search a minute or more) that end the job: it is
// not coming back by itself, and a job that searched on for ever would
// leave the technician before a screen that never changes.
inline constexpr std::uint32_t kLostSearches = 3;

// What a queued request's reply goes to.
enum class ReplyTo : std::uint8_t { None, Step, Block };

// The engine's view of the world. The real one (loader_engine.cpp) is the
// bus services, the platform's semaphores, console and clock; a test's is a
// scripted line.
class EngineIo {
 public:
  virtual ~EngineIo() = default;

  // The port of the job.
  virtual int OpenPort(std::string_view port) = 0;
  virtual int ClosePort(std::string_view port) = 0;
  // Queues a request (0 queued). When `to` is not None its outcome reaches
  // OnStepReply or OnBlockReply with `generation`, on whatever thread, maybe
  // even before this returns.
  virtual int PostRequest(std::string_view port, std::uint8_t address,
                          std::span<const std::uint8_t> request, ReplyTo to,
                          std::uint32_t generation) = 0;
  virtual int ReadMember(std::string_view port, std::uint8_t address, std::uint8_t cls,
                         std::uint8_t member, std::uint8_t instance, svc::Value& v) = 0;

  // The searches of the bus services.
  virtual std::uint16_t ScanDevices(std::string_view port, std::uint8_t first, std::uint8_t last,
                                    std::span<svc::DeviceRecord> list, svc::ScanStats* stats) = 0;
  virtual std::uint8_t FindLoader(std::string_view port, std::uint8_t first, std::uint8_t last,
                                  std::int32_t hardwareId) = 0;
  virtual std::uint8_t WaitForDevice(std::string_view port, std::uint8_t first, std::uint8_t last,
                                     std::uint16_t modbusRegister, std::string_view modelNumber,
                                     std::int32_t serialNumber, std::uint8_t home) = 0;

  // The controller's loader answered at `address`, away from its own
  // address: its identity is remembered there, so that a later run that
  // finds it stuck in its loader (an interrupted upgrade) still knows which
  // controller it is and which backup file is its.
  virtual void RememberLoaderAt(const svc::DeviceRecord& device, std::uint8_t address) = 0;

  // "ResSem": the reply callback wakes the engine waiting for a step reply.
  virtual void WaitStepReply() = 0;
  virtual void SignalStepReply() = 0;
  virtual void ClearStepReplies() = 0;
  // "ProgSem": one credit per block in flight.
  virtual bool TakeCredit(std::uint32_t waitMs) = 0;
  virtual void GiveCredit() = 0;
  virtual void ResetCredits(unsigned count) = 0;
  // "FLESem": the end of a job, once per job.
  virtual void SignalJobEnd() = 0;

  // The console (the loading-address prompt, the programming error).
  virtual void Print(std::string_view text) = 0;
  virtual plat::ConsolePos GetCursor() = 0;
  virtual void SetCursor(plat::ConsolePos pos) = 0;
  virtual void ClearRow(std::int16_t row) = 0;
  // One key without echo; -1 when input has ended.
  virtual int GetKey() = 0;
  // Held across a prompt, so that the progress line is not written into it.
  virtual void LockConsole() = 0;
  virtual void UnlockConsole() = 0;

  virtual std::uint32_t NowMs() = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
};

// The job record. The main thread writes a job's fields and then `step`
// (StartScan, StartFlash) while the engine is idle; the engine thread runs
// the passes; the reply callbacks run on the link's thread. Fields that two
// of them touch are atomic; the rest belong to whoever owns the phase.
struct LoaderJob {
  std::array<char, 32> portName{};
  std::uint8_t firstAddress = 0;
  std::uint8_t lastAddress = 0;
  std::array<svc::DeviceRecord, kScanResultsSize> scanResults{};
  std::int32_t scanCount = 0;
  svc::ScanStats scanStats;

  svc::DeviceRecord* device = nullptr;  // the offered controller being programmed
  std::atomic<std::uint8_t> address{0};  // where the engine talks to it now
  std::int32_t hardwareId = 0;
  std::atomic<std::int32_t> step{0};
  std::atomic<std::int32_t> waitingForReply{0};
  std::atomic<std::int32_t> relocate{0};
  std::atomic<std::int32_t> outcome{0};
  std::atomic<std::int32_t> blocksTotal{0};
  std::atomic<std::int32_t> blocksSent{0};
  std::atomic<std::int32_t> blocksAcked{0};
  std::atomic<std::int32_t> confirmRetries{0};
  std::atomic<std::int32_t> finalWriteFailures{0};
  // Block requests queued whose reply has not come yet.
  std::atomic<std::int32_t> inFlight{0};

  // Set by OnBlockReply when the loader refuses a block; the engine then
  // sends nothing more and ends the job.
  std::atomic<bool> blockRefused{false};
  // Replies carry the generation of the job that asked: a late reply to an
  // earlier job's request changes nothing of this one.
  std::atomic<std::uint32_t> generation{0};
  std::uint32_t entries = 0;       // loader entry requests sent this job
  std::uint32_t lostSearches = 0;  // searches in a row that found nothing
  std::uint32_t lastEntryMs = 0;   // when the last one went out
  // Counters for the benchmark and the trace.
  std::atomic<std::uint32_t> blockRequests{0};
  std::atomic<std::uint32_t> goBacks{0};
};

// Per-type values the job needs, from the catalogue's type settings.
struct TypeValues {
  std::uint8_t relocFirst = 16;
  std::uint8_t relocLast = 31;
  std::uint8_t loadingAddress = 16;
  bool finalWrite = true;
  std::uint16_t modbusRegister = 2492;
};
TypeValues ValuesFor(std::int32_t hardwareId);

// Clears the job record (start-up).
void ResetJob(LoaderJob& job);

// Hands a job to the engine; call only while it is idle (before the first
// job, or after WaitJob gave the last one's outcome). Both return 1.
int StartScan(LoaderJob& job, std::string_view portName, std::uint8_t first, std::uint8_t last);
int StartFlash(LoaderJob& job, svc::DeviceRecord& device);

// One pass of the engine.
void EnginePass(LoaderJob& job, EngineIo& io, const fw::ImageCatalogue& catalogue,
                const EngineTiming& timing);

// The reply callbacks. `reply` is empty when status is not 0.
void OnStepReply(LoaderJob& job, EngineIo& io, std::uint32_t generation,
                 std::span<const std::uint8_t> reply, std::uint8_t status);
void OnBlockReply(LoaderJob& job, EngineIo& io, const fw::ImageCatalogue& catalogue,
                  std::uint32_t generation, std::span<const std::uint8_t> reply,
                  std::uint8_t status);

// Blocks acknowledged as a share of the image: 0..100, truncated.
int ProgressPercent(const LoaderJob& job);

// The check made before the final write: while a controller answers at
// bus address 16 and the programmed one is above 16 (and not of a type that
// uses another loading address), the technician is asked to move it.
// Returns false when nobody can press the key the prompt asks for.
bool LoadingAddressCheck(LoaderJob& job, EngineIo& io);

// The check made before a controller is sent into its loader: the address
// its loader will take must be silent, or hold that very controller. A
// controller whose job was given up after its loader entry may come back in
// its loader at that address at any time; another controller sent into its
// loader there would meet it, and both would take every block. While
// something else answers there, the technician is asked to clear it and
// press a key. Returns false (the controller is not sent) when nobody can
// press the key.
bool LoadingAddressFree(LoaderJob& job, EngineIo& io);

}  // namespace upg
