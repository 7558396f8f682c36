// The process-wide backup run, its worker thread (a step every 10 ms) and
// the "Backup" semaphore (private to this process) that tells the dialogue
// a run has ended, over the real bus services.
//
// Calling order (main thread): StartBackup or StartRestore only while no run
// is going on, then WaitRun until it returns something other than 1.
#pragma once

#include <cstdint>

#include "backup/backup_run.h"

namespace bk {

BackupRun& backup_run();

// Start-up, before the worker starts: the semaphore, an idle run, and the
// pauses of this run (RunTiming, shortened as svc::PauseMs says).
void BackupInit();
// Starts the worker thread (for the life of the process).
bool StartBackupWorker();

bool StartBackup(const svc::DeviceRecord& device, std::uint8_t address,
                 const RunTypeValues& values);
bool StartRestore(const svc::DeviceRecord& device, std::uint8_t address,
                  const RunTypeValues& values, std::string_view savedFile = {});

// After a failed backup, while no run is going on: the technician's choice
// (bk::UsePartialBackup, bk::DiscardPartialBackup on the process-wide run).
bool UsePartialBackup();
void DiscardPartialBackup();

// Waits at most `ms` for the end of the run: 1 while it goes on, otherwise
// its status (0 complete, 2 failed, 5 using an existing backup file).
int WaitRun(std::uint32_t ms);

}  // namespace bk
