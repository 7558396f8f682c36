/*
 * Binds the engine core to the real bus and platform. One Engine, created on first use and never
 * destroyed, holds the job record, a LinkIo, the timing and the catalogue pointer; the free
 * functions below give the main thread its way in. StartEngineThread runs EnginePass on a detached
 * thread every 10 ms, StartScan and StartFlash hand it a job, and WaitJob waits on the job-end
 * semaphore before reading the outcome. Replies from the port queues reach the static Completion,
 * which decodes the job generation and the reply kind from the request context and forwards the
 * reply to OnStepReply or OnBlockReply.
 */
#include "upgrade/loader_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "backup/records_store.h"
#include "platform/console.h"
#include "platform/sync.h"
#include "services/params.h"
#include "services/pauses.h"
#include "services/ports.h"

namespace upg {
namespace {

// The engine core on the real bus: requests through the port queues, the
// searches of the bus services, the platform's semaphores, console and clock.
class LinkIo final : public EngineIo {
 public:
  int OpenPort(std::string_view port) override { return svc::OpenPort(port); }
  int ClosePort(std::string_view port) override { return svc::ClosePort(port); }

  // The copy takes the loader's address in place of the controller's own, so the record is stored
  // where the loader answered and the caller's record keeps its address.
  void RememberLoaderAt(const svc::DeviceRecord& device, std::uint8_t address) override {
    svc::DeviceRecord at = device;
    at.address = address;
    bk::StoreRecords(std::span(&at, 1));
  }

  int PostRequest(std::string_view port, std::uint8_t address,
                  std::span<const std::uint8_t> request, ReplyTo to,
                  std::uint32_t generation) override {
    // The context carries what the callback needs to know: which job asked,
    // and whether it is a step or a block.
    const std::uintptr_t tag = (static_cast<std::uintptr_t>(generation) << 2) |
                               static_cast<std::uintptr_t>(to);
    return svc::PostRequest(port, address, request, to == ReplyTo::None ? 0 : 1, &Completion,
                            reinterpret_cast<void*>(tag));
  }
  int ReadMember(std::string_view port, std::uint8_t address, std::uint8_t cls, std::uint8_t member,
                 std::uint8_t instance, svc::Value& v) override {
    return svc::ReadMember(port, address, cls, member, instance, v);
  }
  std::uint16_t ScanDevices(std::string_view port, std::uint8_t first, std::uint8_t last,
                            std::span<svc::DeviceRecord> list, svc::ScanStats* stats) override {
    return svc::ScanDevices(port, first, last, list, stats);
  }
  std::uint8_t FindLoader(std::string_view port, std::uint8_t first, std::uint8_t last,
                          std::int32_t hardwareId) override {
    return svc::FindLoader(port, first, last, hardwareId);
  }
  std::uint8_t WaitForDevice(std::string_view port, std::uint8_t first, std::uint8_t last,
                             std::uint16_t modbusRegister, std::string_view modelNumber,
                             std::int32_t serialNumber, std::uint8_t home) override {
    return svc::WaitForDevice(port, first, last, modbusRegister, modelNumber, serialNumber, home);
  }

  void WaitStepReply() override { resSem_.acquire(); }
  void SignalStepReply() override { resSem_.release(); }
  // Drains any pending signal, so a stale reply from an earlier exchange cannot satisfy the next
  // WaitStepReply.
  void ClearStepReplies() override {
    while (resSem_.try_acquire()) {
    }
  }
  bool TakeCredit(std::uint32_t waitMs) override { return progSem_.try_acquire_for(waitMs); }
  void GiveCredit() override { progSem_.release(); }
  // Drains whatever credits remain and then gives exactly `count`, whatever blocks were
  // outstanding, so a new window starts from a known number.
  void ResetCredits(unsigned count) override {
    while (progSem_.try_acquire()) {
    }
    progSem_.release(count);
  }
  void SignalJobEnd() override { fleSem_.release(); }
  // Not part of EngineIo: only WaitJob uses it, from the main thread.
  bool WaitJobEnd(std::uint32_t ms) { return fleSem_.try_acquire_for(ms); }

  void Print(std::string_view text) override { plat::con_write(std::string(text)); }
  plat::ConsolePos GetCursor() override { return plat::con_get_cursor(); }
  void SetCursor(plat::ConsolePos pos) override { plat::con_set_cursor(pos); }
  void ClearRow(std::int16_t row) override { plat::con_clear_row(row); }
  int GetKey() override { return plat::con_get_key(); }
  void LockConsole() override { plat::con_lock(); }
  void UnlockConsole() override { plat::con_unlock(); }

  std::uint32_t NowMs() override { return plat::monotonic_ms(); }
  void SleepMs(std::uint32_t ms) override { plat::sleep_ms(ms); }

 private:
  static void Completion(const char* portName, std::size_t portNameLength,
                         const std::uint8_t* data, std::uint8_t source, std::uint16_t length,
                         std::uint8_t status, void* context);

  plat::Semaphore resSem_{0, 1};
  plat::Semaphore progSem_{kWindow, kWindow};
  plat::Semaphore fleSem_{0, 1};
};

struct Engine {
  LoaderJob job;
  LinkIo io;
  EngineTiming timing;
  // Atomic because Completion reads it on the link's thread while EngineInit may replace it.
  std::atomic<const fw::ImageCatalogue*> catalogue{&fw::CompiledCatalogue()};
};

// Never destroyed: the engine thread and the link's callbacks may still run
// while the process ends.
Engine& engine() {
  static Engine* e = new Engine;
  return *e;
}

// Only the context, the data, the length and the status are used. A nonzero status or null data
// gives an empty reply, as the callbacks expect, and a ReplyTo::None tag goes nowhere.
void LinkIo::Completion(const char*, std::size_t, const std::uint8_t* data, std::uint8_t,
                        std::uint16_t length, std::uint8_t status, void* context) {
  const auto tag = reinterpret_cast<std::uintptr_t>(context);
  const auto generation = static_cast<std::uint32_t>(tag >> 2);
  const auto to = static_cast<ReplyTo>(tag & 3u);
  const std::span<const std::uint8_t> reply =
      (data == nullptr || status != 0) ? std::span<const std::uint8_t>{}
                                       : std::span<const std::uint8_t>(data, length);
  Engine& e = engine();
  if (to == ReplyTo::Step) {
    OnStepReply(e.job, e.io, generation, reply, status);
  } else if (to == ReplyTo::Block) {
    OnBlockReply(e.job, e.io, *e.catalogue.load(), generation, reply, status);
  }
}

}  // namespace

LoaderJob& loader_job() { return engine().job; }

// Only the three pauses pass through svc::PauseMs; the credit wait, the entry retry, the restart
// wait and the entry limit keep their defaults.
EngineTiming RunTiming() {
  EngineTiming t;
  t.entryPauseMs = svc::PauseMs(t.entryPauseMs);
  t.preparePauseMs = svc::PauseMs(t.preparePauseMs);
  t.settlePauseMs = svc::PauseMs(t.settlePauseMs);
  return t;
}

// Replaces the timing and the catalogue and clears the job record that the engine thread and the
// callbacks read.
void EngineInit(const EngineTiming& timing, const fw::ImageCatalogue& catalogue) {
  Engine& e = engine();
  e.timing = timing;
  e.catalogue.store(&catalogue);
  ResetJob(e.job);
}

void EngineStepOnce() {
  Engine& e = engine();
  EnginePass(e.job, e.io, *e.catalogue.load(), e.timing);
}

bool StartEngineThread() {
  static plat::Thread thread;
  if (thread.joinable()) return true;
  // The loop never ends; the 10 ms sleep spaces the passes when a pass has nothing to wait for.
  if (!thread.start([] {
        for (;;) {
          EngineStepOnce();
          plat::sleep_ms(10);
        }
      })) {
    return false;
  }
  thread.detach();
  return true;
}

int StartScan(std::string_view portName, std::uint8_t first, std::uint8_t last) {
  return upg::StartScan(engine().job, portName, first, last);
}

int StartFlash(svc::DeviceRecord& device) { return upg::StartFlash(engine().job, device); }

// Copies the fewest of scanCount (a negative count taken as 0), the caller's room and the 32
// slots. Example: scanCount 40 with room for 10 copies 10.
std::uint8_t TakeScanResults(std::span<svc::DeviceRecord> out) {
  const LoaderJob& job = engine().job;
  const std::size_t n = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(job.scanCount, 0)), out.size(), job.scanResults.size()});
  std::copy_n(job.scanResults.begin(), n, out.begin());
  return static_cast<std::uint8_t>(n);
}

svc::ScanStats TakeScanStats() { return engine().job.scanStats; }

// Gives kJobRunning (1) when no job end came within `ms`, otherwise the outcome the engine
// recorded; each job-end signal is used up by one call.
int WaitJob(std::uint32_t ms) {
  Engine& e = engine();
  if (!e.io.WaitJobEnd(ms)) return kJobRunning;
  return e.job.outcome.load();
}

int ProgressPercent() { return upg::ProgressPercent(engine().job); }

}  // namespace upg
