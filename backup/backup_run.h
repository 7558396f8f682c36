// The backup run: reads every parameter list of one controller into its
// backup file before programming (every instance of every class it lists,
// but class 16), and writes them back after programming.
//
// This is the deterministic core: the run record and its step functions
// over a small interface (BackupIo) for the bus, the searches, the console
// and the clock; the files are the real backup files in the working
// directory. The worker thread (backup_worker.h) only wires it to the bus
// services and steps it every 10 ms.
//
// Backup: 1 list classes -> 2 next backup file -> 3 next class (list its
// instances) -> 4 next instance (read it, append it) -> ... -> 7 after the
// file -> 2 -> 9 end. Restore: 5 next restore file -> 6 next record (write
// it) -> ... -> 8 after the file (settle) -> 5 -> 9 end. One request is out
// at a time; its reply (or failure) arrives on the link's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup_file.h"
#include "services/device_record.h"
#include "services/tagged_value.h"

namespace bk {

enum class RunStep : std::int32_t {
  Idle = 0,
  ListClasses = 1,
  NextBackupFile = 2,
  NextClass = 3,
  NextInstance = 4,
  NextRestoreFile = 5,
  NextRecord = 6,
  AfterBackupFile = 7,
  AfterRestoreFile = 8,
  End = 9,
};

// How a run ended.
inline constexpr int kRunComplete = 0;
inline constexpr int kRunFailed = 2;
inline constexpr int kRunUsingExisting = 5;
// WaitRun's answer while the run goes on.
inline constexpr int kRunGoingOn = 1;

// Consecutive failed exchanges of one request before its item is given up.
inline constexpr int kRequestAttempts = 4;
// The class that is never backed up.
inline constexpr std::uint8_t kNeverBackedUp = 16;

struct RunTiming {
  std::uint32_t resendPauseMs = 20;  // before an identical resend, up to 50 times
  std::uint32_t settlePollMs = 1000;
};

// The run's view of the world.
class BackupIo {
 public:
  virtual ~BackupIo() = default;
  virtual int OpenPort(std::string_view port) = 0;
  // Queues a request (0 queued); its outcome reaches OnRunReply with
  // `generation`, on whatever thread, maybe before this returns.
  virtual int PostRequest(std::string_view port, std::uint8_t address,
                          std::span<const std::uint8_t> request, std::uint32_t generation) = 0;
  virtual int ReadMember(std::string_view port, std::uint8_t address, std::uint8_t cls,
                         std::uint8_t member, std::uint8_t instance, svc::Value& v) = 0;
  virtual std::uint8_t WaitForDevice(std::string_view port, std::uint8_t first, std::uint8_t last,
                                     std::uint16_t modbusRegister, std::string_view modelNumber,
                                     std::int32_t serialNumber, std::uint8_t home) = 0;
  virtual int CommitSettings(std::string_view port, std::uint8_t address) = 0;
  virtual void Print(std::string_view text) = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
  // The "Backup" semaphore: the end of a run, once per run.
  virtual void SignalEnd() = 0;
};

// The process-wide run record. The main thread starts a run while the run
// is idle; the worker thread steps it; the reply callback runs on the
// link's thread. `requestPending` hands the record over: the worker leaves
// it alone while a request is out, and the callback clears the flag only
// after its own changes.
struct BackupRun {
  std::atomic<std::int32_t> step{0};
  std::string portName;
  std::atomic<std::uint8_t> address{0};
  std::atomic<bool> searchNeeded{false};
  std::atomic<bool> requestPending{false};
  int retryCount = 0;
  std::atomic<int> status{kRunComplete};

  std::string modelNumber;
  std::int32_t serialNumber = 0;
  std::int32_t hardwareId = 0;
  std::string prefix;
  // Search range and Modbus register of the controller's type.
  std::uint8_t relocFirst = 16;
  std::uint8_t relocLast = 31;
  std::uint16_t modbusRegister = 2492;

  int setCount = 0;
  int setIndex = 0;
  std::vector<std::uint8_t> classes;
  std::size_t classIndex = 0;
  std::vector<std::uint8_t> instances;
  std::size_t instanceIndex = 0;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> lastBackupPair;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> lastRestorePair;

  BackupWriter writer;
  BackupReader reader;
  std::uint32_t readOffset = 0;
  std::uint16_t recordLength = 0;
  std::array<std::uint8_t, 512> request{};
  std::size_t requestLength = 0;
  // The request out now, as it was sent: its reply must repeat it.
  std::array<std::uint8_t, 512> asked{};
  std::size_t askedLength = 0;
  // Records of the file being restored that were not written back.
  int recordsNotWritten = 0;
  std::atomic<std::uint32_t> generation{0};

  // For the technician, once the run has ended: why it failed, and the
  // backup file kept because its restore was not complete.
  std::string note;
  std::string keptFile;
  // The backup file a backup run left whole for the restore: the one it
  // wrote, or the one it found and used. Empty when it left none.
  std::string savedFile;
  // A backup that could not read every item keeps what it saved under the
  // temporary name (never taken for a backup): named here until the
  // technician decides whether the controller is programmed all the same
  // (UsePartialBackup / DiscardPartialBackup).
  std::string partialFile;
  // Records appended to the backup, and written back by the restore.
  int recordsSaved = 0;
  int recordsRestored = 0;
};

// The values of the controller's type the run needs (from the catalogue).
struct RunTypeValues {
  std::uint8_t relocFirst = 16;
  std::uint8_t relocLast = 31;
  std::uint16_t modbusRegister = 2492;
};

// Starts a backup of the controller at `address`: reads its model number,
// serial number and hardware id. False (no run) when the port does not open
// or a read fails.
bool StartBackup(BackupRun& run, BackupIo& io, const svc::DeviceRecord& device,
                 std::uint8_t address, const RunTypeValues& values);
// Starts the restore of the active set from its backup file. False when the
// port does not open or the identity cannot be read.
//
// `savedFile` is the file this process saved the controller's settings in
// (BackupRun::savedFile after its backup), if it did: the restore then
// writes back from exactly that file. The identity is read to check it: a
// reading that names another file is made again, and when every reading
// does, the run ends failed at once with the file kept (it is not written to
// a controller that is not the one saved). Without it, the file is the one
// the identity read now names (a file an earlier run left).
bool StartRestore(BackupRun& run, BackupIo& io, const svc::DeviceRecord& device,
                  std::uint8_t address, const RunTypeValues& values,
                  std::string_view savedFile = {});

// After a backup that failed: the technician chose to program the controller
// all the same, so what the backup saved (partialFile) is given the backup's
// name, for the restore to write back as much as there is. False when there
// is nothing saved or it cannot be named so (something is at the name).
bool UsePartialBackup(BackupRun& run);
// The technician chose not to program it: the controller keeps its settings,
// and what the failed backup saved of them is removed.
void DiscardPartialBackup(BackupRun& run);

// One step of the run (the worker calls it every 10 ms).
void StepRun(BackupRun& run, BackupIo& io, const RunTiming& timing);

// The outcome of a request: `reply` empty when status is not 0.
void OnRunReply(BackupRun& run, BackupIo& io, std::uint32_t generation,
                std::span<const std::uint8_t> reply, std::uint8_t status);

// Removes member `member` and its value from a write-instance request
// (01 0A class instance count members...) of `length` octets. Returns the
// new length; the request is left as it is when the member is not there or
// the list cannot be walked.
std::size_t RemoveMember(std::span<std::uint8_t> request, std::size_t length, std::uint8_t member);

}  // namespace bk
