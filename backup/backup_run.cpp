#include "backup/backup_run.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "backup/backup_check.h"
#include "backup/interrupt_cleanup.h"
#include "platform/files.h"
#include "services/adu.h"
#include "services/params.h"
#include "services/reply_match.h"

namespace bk {

namespace {

constexpr std::uint8_t kNotFound = 255;
constexpr int kResendPauses = 50;  // one second of 20 ms pauses
// The settle indicator (class 16 member 9) and how long it may keep moving.
constexpr std::uint8_t kSettleClass = 16;
constexpr std::uint8_t kSettleMember = 9;
constexpr std::uint32_t kSettleLimitMs = 60000;
// The class whose restore leaves out member 7 (the unit's own calibration).
constexpr std::uint8_t kCalibratedClass = 3;
constexpr std::uint8_t kCalibrationMember = 7;
constexpr std::uint8_t kIdentityClass = 1;
// Readings of the identity that may disagree with the file the backup made
// before the restore gives up on the controller.
constexpr int kIdentityReadings = 3;

RunStep step_of(const BackupRun& run) { return static_cast<RunStep>(run.step.load()); }
void set_step(BackupRun& run, RunStep s) { run.step.store(static_cast<std::int32_t>(s)); }

// A request: kept for its reply to be checked against, marked pending
// before it is queued (its reply may come at once), unmarked when the queue
// refuses it (the step is made again).
void post(BackupRun& run, BackupIo& io, std::span<const std::uint8_t> request) {
  run.askedLength = std::min(request.size(), run.asked.size());
  std::copy_n(request.begin(), run.askedLength, run.asked.begin());
  run.requestPending.store(true);
  if (io.PostRequest(run.portName, run.address.load(), request, run.generation.load()) != 0) {
    run.requestPending.store(false);
  }
}

// An identical resend waits a second first: the controller may still be
// busy with the last one.
void pause_before_resend(std::optional<std::pair<std::uint8_t, std::uint8_t>>& last,
                         std::pair<std::uint8_t, std::uint8_t> pair, BackupIo& io,
                         const RunTiming& timing) {
  if (last && *last == pair) {
    for (int i = 0; i < kResendPauses; ++i) io.SleepMs(timing.resendPauseMs);
  }
  last = pair;
}

// True when the reply answers the request the step made (it repeats the
// service, and the class and instance asked; a refusal is no answer here),
// with as many octets as it says it holds.
bool answers(const BackupRun& run, RunStep s, std::span<const std::uint8_t> r) {
  const std::span<const std::uint8_t> asked(run.asked.data(), run.askedLength);
  if (svc::MatchReply(asked, r) != svc::ReplyMatch::Answer) return false;
  switch (s) {
    case RunStep::ListClasses:
      return r.size() >= 4 && r.size() >= 4u + r[3];
    case RunStep::NextClass:
      return r.size() >= 5 && r.size() >= 5u + r[4];
    case RunStep::NextInstance:
      return r.size() >= 5;  // class, instance, member count
    case RunStep::NextRecord:
      return true;
    case RunStep::Idle:
    case RunStep::NextBackupFile:
    case RunStep::NextRestoreFile:
    case RunStep::AfterBackupFile:
    case RunStep::AfterRestoreFile:
    case RunStep::End:
      break;
  }
  return false;
}

// One identity member. A read lost or damaged on a noisy line is asked
// again, as the run's own requests are: a run that does not start leaves the
// controller without a backup.
int read_identity_member(BackupRun& run, BackupIo& io, std::uint8_t member, svc::Value& v) {
  int r = 0;
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    r = io.ReadMember(run.portName, run.address.load(), kIdentityClass, member, 1, v);
    if (r == 0) break;
  }
  return r;
}

// The identity numbers come as 32-bit integers; a value of another type is
// no identity number, whatever its slot holds.
bool is_identity_number(const svc::Value& v) {
  return v.type == svc::kTypeInt32 || v.type == svc::kTypeInt32Alt || v.type == svc::kTypeWord32;
}

// The identity members the runs name the file by. Nothing is taken from a
// read that did not succeed: the run's fields change only when every member
// came, of its type.
bool read_identity(BackupRun& run, BackupIo& io, bool withHardwareId) {
  std::array<char, 256> text{};
  svc::Value model;
  model.textBuffer = text;
  if (read_identity_member(run, io, 9, model) != 0 || model.type != svc::kTypeText) return false;
  const std::string modelNumber(model.text);
  svc::Value serial;
  if (read_identity_member(run, io, 7, serial) != 0 || !is_identity_number(serial)) return false;
  std::int32_t hardwareId = run.hardwareId;
  if (withHardwareId) {
    svc::Value id;
    if (read_identity_member(run, io, 1, id) != 0 || !is_identity_number(id)) return false;
    hardwareId = static_cast<std::int32_t>(svc::Slot(id));
  }
  run.modelNumber = modelNumber;
  run.serialNumber = static_cast<std::int32_t>(svc::Slot(serial));
  run.hardwareId = hardwareId;
  run.prefix = FilePrefix(run.modelNumber, run.serialNumber);
  return true;
}

bool start(BackupRun& run, BackupIo& io, const svc::DeviceRecord& device, std::uint8_t address,
           const RunTypeValues& values) {
  run.portName = std::string(svc::text_of(device.portName));
  run.address.store(address);
  run.searchNeeded.store(false);
  run.relocFirst = values.relocFirst;
  run.relocLast = values.relocLast;
  run.modbusRegister = values.modbusRegister;
  if (io.OpenPort(run.portName) != 0) return false;
  run.status.store(kRunComplete);
  run.note.clear();
  run.keptFile.clear();
  run.retryCount = 0;
  return true;
}

// Waits for the controller to settle from the reading `before` (none when
// it did not come): two readings of its settle indicator a second apart that
// agree. Only readings that came are compared: a reading that failed is no
// value, and the next one starts the comparison again. False when it is
// lost.
bool settle(BackupRun& run, BackupIo& io, std::optional<std::uint32_t> first,
            const RunTiming& timing) {
  // The last reading that came, while the one after it has come too.
  bool have = first.has_value();
  std::uint32_t before = first.value_or(0);
  for (std::uint32_t waited = 0; waited < kSettleLimitMs; waited += timing.settlePollMs) {
    io.SleepMs(timing.settlePollMs);
    svc::Value v;
    if (io.ReadMember(run.portName, run.address.load(), kSettleClass, kSettleMember, 1, v) != 0) {
      have = false;
      const std::uint8_t a =
          io.WaitForDevice(run.portName, run.relocFirst, run.relocLast, run.modbusRegister,
                           run.modelNumber, run.serialNumber, run.address.load());
      if (a == kNotFound) {
        io.Print("ERROR: Lost Communication with the device\r\n");
        return false;
      }
      run.address.store(a);
      continue;
    }
    const std::uint32_t now = svc::Slot(v);
    if (have && before == now) return true;
    have = true;
    before = now;
  }
  io.Print("The controller did not settle after its settings were written back.\r\n");
  return true;
}

void end_restore_file(BackupRun& run) {
  if (run.recordsNotWritten == 0 && run.recordsRestored > 0) {
    run.reader.Delete();  // everything written back: the backup has served
  } else if (run.recordsRestored == 0) {
    // Nothing went back: the controller has none of its settings, whatever
    // the file holds, and the file stays as it is.
    run.reader.Close();
    run.keptFile = run.reader.name();
    run.status.store(kRunFailed);
    run.note = "no setting was written back from " + run.reader.name();
  } else {
    run.reader.Close();
    run.keptFile = run.reader.name();
    run.status.store(kRunFailed);
  }
}

// A file already under the backup's name: used only when it is a whole
// backup of this very controller. Anything else is left exactly as it is
// (not read through a link, not overwritten, not deleted), and the backup
// has failed: the controller's settings are not saved.
void use_existing_file(BackupRun& run) {
  const std::string& name = run.writer.finalName();
  const BackupCheck check = CheckBackupFile(name, run.modelNumber, run.serialNumber);
  if (check.whole()) {
    run.status.store(kRunUsingExisting);
    return;
  }
  run.status.store(kRunFailed);
  run.note = name + " is already in this directory, but it is not a whole backup of this "
             "controller: " + DescribeFault(check) + ". It is left as it is.";
}

// The end of the backup file: given the backup's name only when it is a
// whole backup of the controller. One that lacks an item it could not read
// keeps what it saved aside (UsePartialBackup).
void end_backup_file(BackupRun& run) {
  const BackupCheck check = run.writer.Check(run.modelNumber, run.serialNumber);
  if (run.status.load() == kRunFailed) {
    if (check.whole() && run.writer.KeepPartial()) {
      run.partialFile = run.writer.tempName();
    } else {
      run.writer.Abandon();
    }
    if (run.note.empty()) {
      run.note = "Not every parameter list of the controller could be read: the backup is not "
                 "whole.";
    }
    return;
  }
  if (!check.whole()) {
    run.writer.Abandon();
    run.status.store(kRunFailed);
    run.note = "The backup just read is not a whole backup of this controller: " +
               DescribeFault(check) + ".";
    return;
  }
  if (!run.writer.Finish()) {
    run.status.store(kRunFailed);
    run.note = run.writer.reason();
  }
}

// Opens the file to restore from, only when it is a whole backup of this
// controller (read without following a link; nothing of it is written back
// otherwise). False, with the reason noted, when it is not.
bool open_restore_file(BackupRun& run, BackupIo& io, const std::string& name) {
  plat::File file;
  const BackupCheck check = CheckBackupFile(name, run.modelNumber, run.serialNumber, &file);
  if (check.whole()) {
    run.reader.Adopt(name, std::move(file));
    return true;
  }
  // Nothing was restored: that is no success.
  run.status.store(kRunFailed);
  if (check.fault == BackupFault::Missing) {
    io.Print("Failed to Open Restore File " + name + "\r\n");
    run.note = "no backup file " + name + " to restore from";
  } else {
    run.note = "The backup file " + name + " is not written back: " + DescribeFault(check) +
               ". It is left as it is.";
  }
  return false;
}

}  // namespace

bool UsePartialBackup(BackupRun& run) {
  if (run.partialFile.empty()) return false;
  const std::string from = std::exchange(run.partialFile, std::string());
  return plat::rename_no_replace(from, run.writer.finalName());
}

void DiscardPartialBackup(BackupRun& run) {
  if (run.partialFile.empty()) return;
  const std::string name = std::exchange(run.partialFile, std::string());
  if (plat::entry_kind(name) == plat::EntryKind::Regular) plat::delete_file(name);
}

std::size_t RemoveMember(std::span<std::uint8_t> request, std::size_t length, std::uint8_t member) {
  if (length < 5 || length > request.size()) return length;
  const std::uint8_t count = request[4];
  std::size_t pos = 5;
  for (unsigned k = 0; k < count; ++k) {
    if (pos >= length) return length;
    const std::size_t start = pos;
    const std::uint8_t number = request[pos++];
    svc::Value v;
    std::array<char, 256> text{};
    v.textBuffer = text;
    const std::uint16_t used =
        svc::DecodeValue(std::span<const std::uint8_t>(request.data() + pos, length - pos), v);
    if (used == 0) return length;
    pos += used;
    if (number == member) {
      std::copy(request.begin() + static_cast<std::ptrdiff_t>(pos),
                request.begin() + static_cast<std::ptrdiff_t>(length),
                request.begin() + static_cast<std::ptrdiff_t>(start));
      request[4] = static_cast<std::uint8_t>(count - 1);
      return length - (pos - start);
    }
  }
  return length;
}

bool StartBackup(BackupRun& run, BackupIo& io, const svc::DeviceRecord& device,
                 std::uint8_t address, const RunTypeValues& values) {
  if (!start(run, io, device, address, values) || !read_identity(run, io, true)) return false;
  run.classes.clear();
  run.classIndex = 0;
  run.instances.clear();
  run.instanceIndex = 0;
  run.setIndex = 0;
  run.setCount = 1;  // the active settings; the stored sets are not backed up
  run.lastBackupPair.reset();
  run.recordsSaved = 0;
  run.savedFile.clear();
  run.partialFile.clear();
  run.generation.fetch_add(1);
  set_step(run, RunStep::ListClasses);
  return true;
}

bool StartRestore(BackupRun& run, BackupIo& io, const svc::DeviceRecord& device,
                  std::uint8_t address, const RunTypeValues& values, std::string_view savedFile) {
  if (!start(run, io, device, address, values)) return false;
  run.setCount = 1;
  run.setIndex = run.setCount - 1;
  run.lastRestorePair.reset();
  run.recordsRestored = 0;
  if (savedFile.empty()) {
    // The active set is restored whenever its file is there, whether or not
    // this run made it: a controller found in its loader after an
    // interrupted upgrade gets its settings back from the file the last run
    // left, named by what the controller says it is.
    if (!read_identity(run, io, false)) return false;
    run.generation.fetch_add(1);
    set_step(run, RunStep::NextRestoreFile);
    return true;
  }
  // This process saved the settings: they go back from exactly that file.
  // A reading of the identity that names another file is suspect (a late
  // answer to another question, a noisy line) and is made again; it is
  // never followed to another file.
  int readings = 0;
  bool agrees = false;
  std::string named;
  for (int attempt = 0; attempt < kIdentityReadings && !agrees; ++attempt) {
    if (!read_identity(run, io, false)) continue;
    ++readings;
    named = BackupFileName(run.prefix, kActiveSet);
    agrees = named == savedFile;
  }
  if (readings == 0) return false;  // it did not answer: found and asked again
  run.generation.fetch_add(1);
  if (agrees) {
    set_step(run, RunStep::NextRestoreFile);
    return true;
  }
  // Every reading names another controller than the one whose settings
  // were saved: nothing is written to it, and the file stays.
  run.status.store(kRunFailed);
  run.note = "the controller's identity now names the backup file " + named + ", not " +
             std::string(savedFile) +
             ", in which its settings were saved: it may be another controller, and nothing was "
             "written back";
  run.keptFile = std::string(savedFile);
  set_step(run, RunStep::End);
  return true;
}

void StepRun(BackupRun& run, BackupIo& io, const RunTiming& timing) {
  if (run.requestPending.load()) return;
  if (run.searchNeeded.load()) {
    const std::uint8_t a = io.WaitForDevice(run.portName, run.relocFirst, run.relocLast,
                                            run.modbusRegister, run.modelNumber,
                                            run.serialNumber, run.address.load());
    if (a == kNotFound) return;  // looked for again at the next step
    run.address.store(a);
    run.searchNeeded.store(false);
  }

  switch (step_of(run)) {
    case RunStep::Idle:
      break;

    case RunStep::ListClasses: {
      const std::array<std::uint8_t, 3> request{svc::kAduHeader, svc::kServiceList, svc::kListClasses};
      post(run, io, request);
      break;
    }

    case RunStep::NextBackupFile:
      if (run.setIndex >= run.setCount) {
        set_step(run, RunStep::End);
        BackupFileClosed();
        break;
      }
      switch (run.writer.Create(BackupFileName(run.prefix, kActiveSet))) {
        case CreateResult::Created:
          run.classIndex = 0;
          set_step(run, RunStep::NextClass);
          break;
        case CreateResult::Exists:
          // Made by an earlier run whose restore did not complete: kept as
          // it is, and restored from, when it is a whole backup of this
          // controller.
          use_existing_file(run);
          if (run.status.load() == kRunUsingExisting) run.savedFile = run.writer.finalName();
          ++run.setIndex;
          break;
        case CreateResult::Failed:
          run.status.store(kRunFailed);
          run.note = run.writer.reason();
          ++run.setIndex;
          break;
      }
      break;

    case RunStep::NextClass:
      if (run.classIndex >= run.classes.size()) {
        set_step(run, RunStep::AfterBackupFile);
        run.classIndex = 0;
        end_backup_file(run);
        if (run.status.load() != kRunFailed) run.savedFile = run.writer.finalName();
        break;
      }
      {
        const std::array<std::uint8_t, 4> request{svc::kAduHeader, svc::kServiceList,
                                                  svc::kListInstances, run.classes[run.classIndex]};
        post(run, io, request);
      }
      break;

    case RunStep::NextInstance: {
      if (run.instanceIndex >= run.instances.size()) {
        set_step(run, RunStep::NextClass);
        ++run.classIndex;
        break;
      }
      const std::uint8_t c = run.classes[run.classIndex];
      const std::uint8_t i = run.instances[run.instanceIndex];
      pause_before_resend(run.lastBackupPair, {c, i}, io, timing);
      const std::array<std::uint8_t, 4> request{svc::kAduHeader, svc::kServiceReadInstance, c, i};
      post(run, io, request);
      break;
    }

    case RunStep::AfterBackupFile:
      ++run.setIndex;
      set_step(run, RunStep::NextBackupFile);
      break;

    case RunStep::NextRestoreFile: {
      if (run.setIndex < 0) {
        set_step(run, RunStep::End);
        break;
      }
      run.readOffset = 0;
      run.recordsNotWritten = 0;
      const std::string name = BackupFileName(run.prefix, kActiveSet);
      if (open_restore_file(run, io, name)) {
        set_step(run, RunStep::NextRecord);
      } else {
        // There, but not restored from: kept, and named for the technician.
        if (plat::entry_kind(name) == plat::EntryKind::Regular) run.keptFile = name;
        --run.setIndex;
      }
      break;
    }

    case RunStep::NextRecord: {
      const ReadResult r = run.reader.Read(run.readOffset, run.request, run.recordLength);
      char where[96];
      std::snprintf(where, sizeof where, " at offset %u", static_cast<unsigned>(run.readOffset));
      switch (r) {
        case ReadResult::End:
          set_step(run, RunStep::AfterRestoreFile);
          end_restore_file(run);
          return;
        case ReadResult::Failed:
          io.Print("Cannot read " + run.reader.name() + where + ".\r\n");
          ++run.recordsNotWritten;
          set_step(run, RunStep::AfterRestoreFile);
          end_restore_file(run);
          return;
        case ReadResult::CutShort:
          io.Print("The backup file " + run.reader.name() + " ends inside a record" + where +
                   ": the record is not written back.\r\n");
          ++run.recordsNotWritten;
          set_step(run, RunStep::AfterRestoreFile);
          end_restore_file(run);
          return;
        case ReadResult::Unusable:
          io.Print("The backup file " + run.reader.name() + " holds a record of " +
                   std::to_string(run.recordLength) + " octets" + where +
                   ", which no controller sends: it is not written back.\r\n");
          ++run.recordsNotWritten;
          run.readOffset += run.recordLength + 2u;  // given up
          return;
        case ReadResult::Record:
          break;
      }
      run.request[0] = svc::kAduHeader;
      run.request[1] = svc::kServiceWriteInstance;
      run.requestLength = run.recordLength + 2u;
      if (run.request[2] == kCalibratedClass) {
        run.requestLength = RemoveMember(run.request, run.requestLength, kCalibrationMember);
      }
      pause_before_resend(run.lastRestorePair, {run.request[2], run.request[3]}, io, timing);
      post(run, io, std::span<const std::uint8_t>(run.request.data(), run.requestLength));
      break;
    }

    case RunStep::AfterRestoreFile: {
      svc::Value v;
      std::optional<std::uint32_t> first;
      if (io.ReadMember(run.portName, run.address.load(), kSettleClass, kSettleMember, 1, v) == 0) {
        first = svc::Slot(v);
      }
      if (!settle(run, io, first, timing)) {
        run.status.store(kRunFailed);
        set_step(run, RunStep::End);
        break;
      }
      --run.setIndex;
      set_step(run, RunStep::NextRestoreFile);
      break;
    }

    case RunStep::End:
      set_step(run, RunStep::Idle);
      (void)io.CommitSettings(run.portName, run.address.load());
      io.SignalEnd();
      break;
  }
}

void OnRunReply(BackupRun& run, BackupIo& io, std::uint32_t generation,
                std::span<const std::uint8_t> reply, std::uint8_t status) {
  if (generation != run.generation.load()) return;
  const RunStep s = step_of(run);
  // A refusal, or an answer to some other question, is as good as none.
  const bool ok = status == 0 && answers(run, s, reply);
  if (ok) {
    run.retryCount = 0;
  } else {
    ++run.retryCount;
    run.searchNeeded.store(true);
  }
  const bool givenUp = !ok && run.retryCount >= kRequestAttempts;

  switch (s) {
    case RunStep::ListClasses:
      if (ok) {
        run.classes.clear();
        for (std::size_t k = 0; k < reply[3]; ++k) {
          if (reply[4 + k] != kNeverBackedUp) run.classes.push_back(reply[4 + k]);
        }
        run.classIndex = 0;
        set_step(run, RunStep::NextBackupFile);
      } else if (givenUp) {
        run.status.store(kRunFailed);
        run.note = "the controller did not list its parameter classes";
        set_step(run, RunStep::End);
        run.retryCount = 0;
      }
      break;

    case RunStep::NextClass:
      if (ok) {
        run.instances.assign(reply.begin() + 5, reply.begin() + 5 + reply[4]);
        run.instanceIndex = 0;
        set_step(run, RunStep::NextInstance);
      } else if (givenUp) {
        run.status.store(kRunFailed);
        ++run.classIndex;  // the class has no records
        run.retryCount = 0;
      }
      break;

    case RunStep::NextInstance:
      if (ok) {
        if (run.writer.Append(reply)) {
          ++run.recordsSaved;
        } else {
          run.status.store(kRunFailed);
          run.note = run.writer.reason();
        }
        ++run.instanceIndex;
      } else if (givenUp) {
        run.status.store(kRunFailed);
        ++run.instanceIndex;  // the instance has no record
        run.retryCount = 0;
      }
      break;

    case RunStep::NextRecord:
      if (ok) {
        run.readOffset += run.recordLength + 2u;
        ++run.recordsRestored;
      } else if (givenUp) {
        const std::uint8_t c = run.request[2];
        const std::uint8_t i = run.request[3];
        // The identity's other instances may not take a write: given up
        // without a word, as ever.
        if (c != kIdentityClass || i == 1) {
          char line[80];
          std::snprintf(line, sizeof line, "Restoring Class %d Instance %d %s\r\n", c, i,
                        status == 0 ? "Refused" : "Timed Out");
          io.Print(line);
          run.status.store(kRunFailed);
          ++run.recordsNotWritten;
        }
        run.readOffset += run.recordLength + 2u;  // given up
        run.retryCount = 0;
      }
      break;

    case RunStep::Idle:
    case RunStep::NextBackupFile:
    case RunStep::NextRestoreFile:
    case RunStep::AfterBackupFile:
    case RunStep::AfterRestoreFile:
    case RunStep::End:
      break;
  }
  run.requestPending.store(false);  // last: the worker may go on now
}

}  // namespace bk
