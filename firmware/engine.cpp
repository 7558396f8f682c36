/*
 * Runs jobs on the engine thread. StartScan fills the process-wide LoaderJob and stores its step
 * last. The thread's EngineStepOnce passes read that step, and for Scan they open the port, scan,
 * close it, set the outcome and a resting step, then release the private semaphore once. WaitJob
 * takes that release, and TakeScanResults and TakeScanStats then read the job record.
 */
#include "firmware/engine.h"

#include <algorithm>
#include <memory>

#include "platform/sync.h"
#include "services/discovery.h"
#include "services/ports.h"

namespace fw {
namespace {

// The end of a job. Private to this process: a second copy of the program
// must not end this one's jobs.
plat::Semaphore& fle_sem() {
  // Starts at zero with room for one release, so WaitJob times out until a job ends.
  static plat::Semaphore s(0, 1);
  return s;
}

void scan_step(LoaderJob& job) {
  const std::string_view port = svc::text_of(job.portName);
  if (svc::OpenPort(port) != 0) {
    // On failure scanCount keeps the 0 that StartScan set, so TakeScanResults copies nothing.
    job.outcome.store(kOutcomePortNotOpened);
    job.step.store(static_cast<std::int32_t>(EngineStep::ScanParked));
  } else {
    job.scanCount = svc::ScanDevices(port, job.firstAddress, job.lastAddress, job.scanResults,
                                     &job.scanStats);
    svc::ClosePort(port);
    job.outcome.store(kOutcomeOk);
    job.step.store(static_cast<std::int32_t>(EngineStep::Idle));
  }
  // Released only after outcome and step are stored, so the waiter reads this job's outcome.
  // Leaving step off Scan keeps the next pass from scanning again.
  fle_sem().release();
}

}  // namespace

LoaderJob& loader_job() {
  static LoaderJob job;
  return job;
}

void EngineInit() {
  fle_sem();
  LoaderJob& job = loader_job();
  job.step.store(static_cast<std::int32_t>(EngineStep::Idle));
  job.outcome.store(0);
  job.firstAddress = 0;
  job.lastAddress = 0;
}

void EngineStepOnce() {
  LoaderJob& job = loader_job();
  // Only Scan does work in a pass; on every other step the pass returns at once.
  switch (static_cast<EngineStep>(job.step.load())) {
    case EngineStep::Scan:
      scan_step(job);
      break;
    case EngineStep::Idle:
    case EngineStep::ScanParked:
    case EngineStep::Open:
    case EngineStep::EnterLoader:
    case EngineStep::LocateLoader:
    case EngineStep::Handshake:
    case EngineStep::Prepare:
    case EngineStep::WriteBlocks:
    case EngineStep::Settle:
    case EngineStep::LeaveLoader:
    case EngineStep::ConfirmApplication:
    case EngineStep::FinalWrite:
    case EngineStep::Failed:
    case EngineStep::Done:
      break;
  }
}

bool StartEngineThread() {
  // The thread runs for the life of the process, like the dialogue itself.
  static plat::Thread thread;
  if (thread.joinable()) return true;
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
  LoaderJob& job = loader_job();
  // Cleared before the job is handed over, so a failed scan leaves no stale results or stats.
  job.scanCount = 0;
  job.scanStats = svc::ScanStats{};
  svc::set_text(job.portName, portName, svc::kRecordPortNameMax);
  job.firstAddress = first;
  job.lastAddress = last;
  // Stored last: the engine reads step first and then finds the fields above already set.
  job.step.store(static_cast<std::int32_t>(EngineStep::Scan));
  return 1;
}

std::uint8_t TakeScanResults(std::span<svc::DeviceRecord> out) {
  const LoaderJob& job = loader_job();
  // n is the least of the found count (negative taken as 0), out's size and the 32 slots; for
  // example 5 found with 3 slots gives 3.
  const std::size_t n = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(job.scanCount, 0)), out.size(), job.scanResults.size()});
  std::copy_n(job.scanResults.begin(), n, out.begin());
  return static_cast<std::uint8_t>(n);
}

svc::ScanStats TakeScanStats() { return loader_job().scanStats; }

int WaitJob(std::uint32_t ms) {
  if (!fle_sem().try_acquire_for(ms)) return kJobRunning;
  return loader_job().outcome.load();
}

}  // namespace fw
