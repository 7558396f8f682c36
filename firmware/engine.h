// The LoaderEngine: a worker thread that runs one job at a time for the
// operator dialogue. The main thread hands it a job through the process-wide
// LoaderJob and waits for the job's end on "FLESem".
//
// Calling order: StartScan only while the engine is idle (before the first
// job, or after WaitJob has returned something other than 1 for the last
// one), then WaitJob until it returns something other than 1, then
// TakeScanResults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "services/device_record.h"
#include "services/discovery.h"

namespace fw {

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

// Outcome of the last job.
inline constexpr std::int32_t kOutcomeOk = 0;
inline constexpr std::int32_t kOutcomePortNotOpened = 2;
inline constexpr std::int32_t kOutcomeEntryNotQueued = 3;

// WaitJob's answer while the job is still running.
inline constexpr int kJobRunning = 1;

inline constexpr std::size_t kScanResultsSize = 32;

// The job record. The main thread writes a job's fields and then `step`; the
// engine reads `step` and then the fields; the results are handed back
// through "FLESem".
struct LoaderJob {
  std::array<char, 32> portName{};
  std::uint8_t firstAddress = 0;
  std::uint8_t lastAddress = 0;
  std::array<svc::DeviceRecord, kScanResultsSize> scanResults{};
  std::int32_t scanCount = 0;
  svc::ScanStats scanStats;  // what the last scan job saw besides its controllers
  std::atomic<std::int32_t> step{0};
  std::atomic<std::int32_t> outcome{0};
};

LoaderJob& loader_job();

// Creates the engine's semaphores and clears the job record. Called once at
// start-up, before the engine thread starts.
void EngineInit();

// One pass of the engine; the engine thread calls it every 10 ms.
void EngineStepOnce();

// Starts the engine thread (one pass every 10 ms, for the life of the
// process). False when the thread cannot be started.
bool StartEngineThread();

// Hands a scan of bus addresses first..last on the port to the engine.
// Returns 1.
int StartScan(std::string_view portName, std::uint8_t first, std::uint8_t last);

// Copies the controllers found by the last scan job into `out` (as many as
// fit) and returns how many were copied.
std::uint8_t TakeScanResults(std::span<svc::DeviceRecord> out);

// What the last scan job saw besides the controllers: damaged answers, and
// controllers that answered but could not be read.
svc::ScanStats TakeScanStats();

// Waits at most `ms` for the end of the job: 1 while it runs, otherwise its
// outcome (0, 2 or 3).
int WaitJob(std::uint32_t ms);

}  // namespace fw
