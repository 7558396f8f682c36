// The process-wide LoaderEngine: one job record, the engine thread that runs
// a pass every 10 ms, and the engine core wired to the real bus services,
// semaphores ("FLESem", "ResSem", "ProgSem", private to this process),
// console and clock.
//
// Calling order (main thread): StartScan or StartFlash only while the engine
// is idle (before the first job, or after WaitJob has returned something
// other than 1), then WaitJob until it returns something other than 1, then
// (after a scan) TakeScanResults.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "upgrade/engine.h"

namespace upg {

LoaderJob& loader_job();

// Creates the semaphores and clears the job record; start-up, before the
// engine thread starts. `timing` is the fixed pauses of this run; the
// images come from `catalogue` (the compiled-in one; tests may give their
// own, which must outlive the engine).
void EngineInit(const EngineTiming& timing = EngineTiming{},
                const fw::ImageCatalogue& catalogue = fw::CompiledCatalogue());
// The Part's timing, with the fixed pauses shortened as the run asks
// (svc::PauseMs).
EngineTiming RunTiming();

// One pass of the engine on the process-wide job.
void EngineStepOnce();
// Starts the engine thread (for the life of the process). False when the
// thread cannot be started.
bool StartEngineThread();

int StartScan(std::string_view portName, std::uint8_t first, std::uint8_t last);
int StartFlash(svc::DeviceRecord& device);
// Copies the controllers found by the last scan job into `out` (as many as
// fit) and returns how many were copied.
std::uint8_t TakeScanResults(std::span<svc::DeviceRecord> out);
svc::ScanStats TakeScanStats();
// Waits at most `ms` for the end of the job: 1 while it runs, otherwise its
// outcome.
int WaitJob(std::uint32_t ms);
int ProgressPercent();

}  // namespace upg
