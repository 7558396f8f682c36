#include "upgrade/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "services/adu.h"
#include "services/params.h"
#include "services/reply_match.h"

namespace upg {

namespace {

using svc::kBlockRefusedCode;
constexpr std::uint8_t kPingLoaderFill = 0xCC;  // octet 3 of a loader's ping reply
// The step requests.
constexpr std::array<std::uint8_t, 2> kHandshake{svc::kAduHeader, svc::kServiceLoaderHandshake};
constexpr std::array<std::uint8_t, 2> kPrepare{svc::kAduHeader, svc::kServicePrepareFlash};
constexpr std::array<std::uint8_t, 2> kLeave{svc::kAduHeader, svc::kServiceLeaveLoader};
constexpr std::array<std::uint8_t, 2> kPing{svc::kAduHeader, svc::kServicePing};
// The final write: class 1, member 13, instance 1 := enumeration 31.
constexpr std::array<std::uint8_t, 8> kFinalWrite{0x01, 0x04, 0x01, 0x0D, 0x01, 0x07, 0x01, 0x1F};
// Types whose loader does not answer at bus address 16: the check before the
// final write leaves them alone.
constexpr std::int32_t kOwnLoadingTypes[] = {17, 31, 25};
constexpr std::uint8_t kZoneOneAddress = 16;
constexpr int kPromptRows = 7;

EngineStep step_of(const LoaderJob& job) { return static_cast<EngineStep>(job.step.load()); }
void set_step(LoaderJob& job, EngineStep s) { job.step.store(static_cast<std::int32_t>(s)); }

std::string_view port_of(const LoaderJob& job) { return svc::text_of(job.portName); }

// The request a step sends; empty for the steps that send none.
std::span<const std::uint8_t> step_request(EngineStep s) {
  switch (s) {
    case EngineStep::Handshake:
      return kHandshake;
    case EngineStep::Prepare:
      return kPrepare;
    case EngineStep::LeaveLoader:
      return kLeave;
    case EngineStep::ConfirmApplication:
      return kPing;
    case EngineStep::FinalWrite:
      return kFinalWrite;
    case EngineStep::Idle:
    case EngineStep::Scan:
    case EngineStep::Open:
    case EngineStep::EnterLoader:
    case EngineStep::LocateLoader:
    case EngineStep::WriteBlocks:
    case EngineStep::Settle:
    case EngineStep::Failed:
    case EngineStep::ScanParked:
    case EngineStep::Done:
      break;
  }
  return {};
}

// The octet at `i` of a reply, or none when the reply is shorter.
bool octet(std::span<const std::uint8_t> reply, std::size_t i, std::uint8_t value) {
  return i < reply.size() && reply[i] == value;
}

// A step request: marked outstanding before it is queued, so that a reply
// that completes it at once (even inside PostRequest) finds the mark, and
// unmarked again when the queue refuses it.
void post_step(LoaderJob& job, EngineIo& io, std::span<const std::uint8_t> request) {
  io.ClearStepReplies();
  job.waitingForReply.store(1);
  if (io.PostRequest(port_of(job), job.address.load(), request, ReplyTo::Step,
                     job.generation.load()) != 0) {
    job.waitingForReply.store(0);  // made again at the next pass
  }
}

bool loads_at_own_address(std::int32_t hardwareId) {
  return std::find(std::begin(kOwnLoadingTypes), std::end(kOwnLoadingTypes), hardwareId) !=
         std::end(kOwnLoadingTypes);
}

// Where the controller's loader will answer: its own address for the types
// that load there, the type's loading address for the others.
std::uint8_t expected_loader_address(const LoaderJob& job) {
  return loads_at_own_address(job.hardwareId) ? job.device->address
                                              : ValuesFor(job.hardwareId).loadingAddress;
}

// The loader of the job's controller: at the address the engine talks to,
// then in the search range, then at the type's loading address when the
// range does not cover it.
std::uint8_t find_loader(LoaderJob& job, EngineIo& io, const TypeValues& tv) {
  const std::string_view port = port_of(job);
  const std::uint8_t here = job.address.load();
  std::uint8_t a = io.FindLoader(port, here, here, job.hardwareId);
  if (a == svc::kNotFound) a = io.FindLoader(port, tv.relocFirst, tv.relocLast, job.hardwareId);
  if (a == svc::kNotFound &&
      (tv.loadingAddress < tv.relocFirst || tv.loadingAddress > tv.relocLast)) {
    a = io.FindLoader(port, tv.loadingAddress, tv.loadingAddress, job.hardwareId);
  }
  return a;
}

// The controller's application after programming: at its own address or
// where the engine last talked to it, a controller of its type is the one
// just programmed, whatever its identity says (a flash may leave it blank,
// and no other controller can share its address); elsewhere in the search
// range it is known by its model and serial number.
std::uint8_t find_application(LoaderJob& job, EngineIo& io, const TypeValues& tv,
                              std::uint32_t restartMs) {
  const std::string_view port = port_of(job);
  svc::DeviceRecord& d = *job.device;
  // A controller just out of its loader takes a moment to start: it is
  // looked for where it should be for that long before the wider search
  // (which would also send Modbus frames at it).
  const std::uint32_t start = io.NowMs();
  do {
    for (const std::uint8_t a : {d.address, job.address.load()}) {
      std::array<svc::DeviceRecord, 1> one{};
      if (io.ScanDevices(port, a, a, one, nullptr) == 1 && one[0].inLoader != 1 &&
          one[0].hardwareId == job.hardwareId) {
        return a;
      }
    }
  } while (io.NowMs() - start < restartMs);
  return io.WaitForDevice(port, tv.relocFirst, tv.relocLast, tv.modbusRegister,
                          svc::text_of(d.modelNumber), d.serialNumber, d.address);
}

void fail(LoaderJob& job, std::int32_t outcome);

// A step's request got no answer: find the controller before asking again.
// In the loader's steps the loader is looked for first, by its hardware id:
// it cannot be found by the application's model and serial number.
void relocate(LoaderJob& job, EngineIo& io, const EngineTiming& timing) {
  const TypeValues tv = ValuesFor(job.hardwareId);
  const EngineStep s = step_of(job);
  if (s == EngineStep::Prepare || s == EngineStep::LeaveLoader) {
    const std::uint8_t a = find_loader(job, io, tv);
    if (a != svc::kNotFound) {
      job.address.store(a);
      job.relocate.store(0);
      job.lostSearches = 0;
      return;
    }
  }
  const std::uint8_t a = find_application(job, io, tv, timing.restartWaitMs);
  if (a == svc::kNotFound) {
    if (++job.lostSearches < kLostSearches) return;  // searched again at the next pass
    job.relocate.store(0);
    fail(job, kOutcomeLost);
    return;
  }
  job.lostSearches = 0;
  job.device->address = a;
  job.address.store(a);
  job.relocate.store(0);
  // Out of its loader before the flash was prepared: nothing is written
  // yet, so it is taken into its loader again.
  if (s == EngineStep::Prepare) set_step(job, EngineStep::EnterLoader);
}

void end_job(LoaderJob& job, EngineIo& io) {
  // Idle first: the main thread may start the next job as soon as it sees
  // the end, and that job's step must not be overwritten.
  set_step(job, EngineStep::Idle);
  io.SignalJobEnd();
}

void fail(LoaderJob& job, std::int32_t outcome) {
  job.outcome.store(outcome);
  set_step(job, EngineStep::Failed);
}

// One block request per call while the window has room.
EngineStep send_block(LoaderJob& job, EngineIo& io, const fw::ImageCatalogue& catalogue,
                      const EngineTiming& timing) {
  const std::int32_t total = job.blocksTotal.load();
  if (job.blocksAcked.load() >= total) return EngineStep::Settle;
  if (job.blocksSent.load() >= total) {
    // Everything went out. With nothing in flight and blocks still not
    // acknowledged (their acknowledgements named other blocks), no reply
    // will come to move the window: go back to the oldest unacknowledged.
    if (job.inFlight.load() == 0) {
      job.blocksSent.store(job.blocksAcked.load());
      job.goBacks.fetch_add(1);
    }
    return EngineStep::WriteBlocks;
  }
  if (!io.TakeCredit(timing.creditWaitMs)) return EngineStep::WriteBlocks;
  if (job.blockRefused.load()) {
    io.GiveCredit();
    return EngineStep::WriteBlocks;
  }
  std::int32_t sent = job.blocksSent.load();
  const std::int32_t acked = job.blocksAcked.load();
  if (static_cast<std::uint32_t>(sent - acked) > kWindow) {
    // More than a window's worth without an acknowledgement: from the
    // oldest unacknowledged block again.
    job.blocksSent.store(acked);
    job.goBacks.fetch_add(1);
    sent = acked;
  }
  const fw::ImageBlock* block =
      fw::ImageBlockAt(catalogue, job.hardwareId, static_cast<std::uint16_t>(sent));
  if (block == nullptr) {
    io.GiveCredit();
    return EngineStep::Settle;
  }
  std::array<std::uint8_t, 8 + 255> request{svc::kAduHeader,
                                            svc::kServiceWriteBlock,
                                            static_cast<std::uint8_t>(block->flashAddress >> 24),
                                            static_cast<std::uint8_t>(block->flashAddress >> 16),
                                            static_cast<std::uint8_t>(block->flashAddress >> 8),
                                            static_cast<std::uint8_t>(block->flashAddress),
                                            0x00,
                                            block->length};
  std::copy_n(block->data, block->length, request.begin() + 8);
  job.inFlight.fetch_add(1);
  if (io.PostRequest(port_of(job), job.address.load(),
                     std::span<const std::uint8_t>(request.data(), 8u + block->length),
                     ReplyTo::Block, job.generation.load()) == 0) {
    job.blockRequests.fetch_add(1);
    // Unless a reply sent the window back meanwhile.
    job.blocksSent.compare_exchange_strong(sent, sent + 1);
  } else {
    job.inFlight.fetch_sub(1);
    io.GiveCredit();  // not in flight: its credit is free again
  }
  return EngineStep::WriteBlocks;
}

void print_refusal(EngineIo& io) {
  char line[48];
  std::snprintf(line, sizeof line, "PROGRAMMING ERROR (0x%02X)\r\n", kBlockRefusedCode);
  io.LockConsole();
  io.Print("\r\n");
  io.Print(line);
  io.Print("Please Power Cycle The Unit and Restart This Application.\r\n");
  io.UnlockConsole();
}

}  // namespace

const char* StepName(EngineStep s) {
  switch (s) {
    case EngineStep::Idle: return "Idle";
    case EngineStep::Scan: return "Scan";
    case EngineStep::Open: return "Open";
    case EngineStep::EnterLoader: return "EnterLoader";
    case EngineStep::LocateLoader: return "LocateLoader";
    case EngineStep::Handshake: return "Handshake";
    case EngineStep::Prepare: return "Prepare";
    case EngineStep::WriteBlocks: return "WriteBlocks";
    case EngineStep::Settle: return "Settle";
    case EngineStep::LeaveLoader: return "LeaveLoader";
    case EngineStep::ConfirmApplication: return "ConfirmApplication";
    case EngineStep::FinalWrite: return "FinalWrite";
    case EngineStep::Failed: return "Failed";
    case EngineStep::ScanParked: return "ScanParked";
    case EngineStep::Done: return "Done";
  }
  return "?";
}

const char* OutcomeText(std::int32_t outcome) {
  switch (outcome) {
    case kOutcomeOk: return "programmed";
    case kOutcomePortNotOpened: return "the port could not be opened";
    case kOutcomeNoLoader: return "the controller did not start its flash loader";
    case kOutcomeLost:
      return "the controller stopped answering: it was found neither in its flash loader nor in its "
             "application";
    case kOutcomeBlockRefused: return "the flash loader refused a block";
    case kOutcomeNotConfirmed: return "the controller did not answer after programming";
    case kOutcomeFinalWriteFailed: return "the final parameter write failed";
    case kOutcomeNoImage: return "there is no image for this controller";
    case kOutcomeLoadingAddressHeld:
      return "another controller answers at the address its flash loader would take, so it was "
             "not sent into its loader (it is unchanged)";
    default: return "failed";
  }
}

TypeValues ValuesFor(std::int32_t hardwareId) {
  TypeValues tv;
  tv.relocFirst = fw::RelocFirst(hardwareId);
  tv.relocLast = fw::RelocLast(hardwareId);
  tv.loadingAddress = fw::LoadingAddress(hardwareId);
  tv.finalWrite = fw::FinalWriteEnabled(hardwareId);
  tv.modbusRegister = fw::ModbusSwitchRegister(hardwareId);
  return tv;
}

void ResetJob(LoaderJob& job) {
  job.step.store(0);
  job.outcome.store(0);
  job.waitingForReply.store(0);
  job.relocate.store(0);
  job.blockRefused.store(false);
  job.firstAddress = 0;
  job.lastAddress = 0;
  job.inFlight.store(0);
}

int StartScan(LoaderJob& job, std::string_view portName, std::uint8_t first, std::uint8_t last) {
  job.scanCount = 0;
  job.scanStats = svc::ScanStats{};
  svc::set_text(job.portName, portName, svc::kRecordPortNameMax);
  job.firstAddress = first;
  job.lastAddress = last;
  set_step(job, EngineStep::Scan);
  return 1;
}

int StartFlash(LoaderJob& job, svc::DeviceRecord& device) {
  job.device = &device;
  job.portName = device.portName;
  job.address.store(device.address);
  job.hardwareId = device.hardwareId;
  job.outcome.store(kOutcomeOk);
  job.generation.fetch_add(1);
  set_step(job, EngineStep::Open);
  return 1;
}

void EnginePass(LoaderJob& job, EngineIo& io, const fw::ImageCatalogue& catalogue,
                const EngineTiming& timing) {
  // A step request is out: its reply (or failure) decides what comes next.
  while (job.waitingForReply.load() != 0) io.WaitStepReply();
  // Idle, the job record belongs to the main thread, which may be filling
  // in the next job: nothing of it but the step is read until the step says
  // the job is handed over.
  const EngineStep handed = step_of(job);
  if (handed == EngineStep::Idle || handed == EngineStep::ScanParked) return;

  if (job.blockRefused.load() && step_of(job) == EngineStep::WriteBlocks) {
    // The loader refused a block: nothing more goes to this controller.
    // Closing the port completes the blocks still queued.
    print_refusal(io);
    io.ClosePort(port_of(job));
    fail(job, kOutcomeBlockRefused);
  }
  if (job.relocate.load() != 0) relocate(job, io, timing);

  const std::string_view port = port_of(job);
  switch (step_of(job)) {
    case EngineStep::Scan:
      if (io.OpenPort(port) != 0) {
        job.outcome.store(kOutcomePortNotOpened);
        job.step.store(static_cast<std::int32_t>(EngineStep::ScanParked));
      } else {
        job.scanCount = io.ScanDevices(port, job.firstAddress, job.lastAddress, job.scanResults,
                                       &job.scanStats);
        io.ClosePort(port);
        job.outcome.store(kOutcomeOk);
        set_step(job, EngineStep::Idle);
      }
      io.SignalJobEnd();
      break;

    case EngineStep::Open:
      // Every job starts afresh: a full window, nothing counted.
      job.blocksAcked.store(0);
      job.blocksSent.store(0);
      job.inFlight.store(0);
      job.blockRefused.store(false);
      job.relocate.store(0);
      job.confirmRetries.store(0);
      job.finalWriteFailures.store(0);
      job.entries = 0;
      job.lostSearches = 0;
      io.ResetCredits(kWindow);
      io.ClearStepReplies();
      if (fw::ImageBlockCount(catalogue, job.hardwareId) == 0) {
        fail(job, kOutcomeNoImage);  // nothing to write: the controller is not touched
      } else if (io.OpenPort(port) != 0) {
        fail(job, kOutcomePortNotOpened);
      } else {
        set_step(job, EngineStep::EnterLoader);
      }
      break;

    case EngineStep::EnterLoader: {
      if (job.entries == 0 && !LoadingAddressFree(job, io)) {
        fail(job, kOutcomeLoadingAddressHeld);  // nothing was sent to it
        break;
      }
      // Remembered before the request goes out: an interruption from here
      // on can leave the controller in its loader at that address.
      const std::uint8_t loading = expected_loader_address(job);
      if (job.entries == 0 && loading != job.device->address && job.device->inLoader != 1) {
        io.RememberLoaderAt(*job.device, loading);
      }
      std::array<std::uint8_t, 6> request{svc::kAduHeader, svc::kServiceEnterLoader};
      std::copy(svc::kLoaderEntryCode.begin(), svc::kLoaderEntryCode.end(), request.begin() + 2);
      if (io.PostRequest(port, job.address.load(), request, ReplyTo::None,
                         job.generation.load()) == 0) {
        ++job.entries;
        job.lastEntryMs = io.NowMs();
        io.SleepMs(timing.entryPauseMs);
        set_step(job, EngineStep::LocateLoader);
      } else {
        fail(job, kOutcomeNoLoader);
      }
      break;
    }

    case EngineStep::LocateLoader: {
      const std::uint8_t a = find_loader(job, io, ValuesFor(job.hardwareId));
      if (a != svc::kNotFound) {
        job.address.store(a);  // the record's own address stays
        const svc::DeviceRecord& d = *job.device;
        if (a != d.address && a != expected_loader_address(job) && d.inLoader != 1) {
          io.RememberLoaderAt(d, a);
        }
        set_step(job, EngineStep::Handshake);
      } else if (io.NowMs() - job.lastEntryMs >= timing.entryRetryMs) {
        // The entry request expects no reply, so a lost one shows only as
        // a loader that never comes: send it again, a few times. The
        // controller is still in its application, so giving up loses nothing.
        if (job.entries >= timing.maxEntries) {
          fail(job, kOutcomeNoLoader);
        } else {
          set_step(job, EngineStep::EnterLoader);
        }
      }
      break;
    }

    case EngineStep::Handshake: {
      post_step(job, io, kHandshake);
      break;
    }

    case EngineStep::Prepare: {
      io.SleepMs(timing.preparePauseMs);
      job.blocksTotal.store(fw::ImageBlockCount(catalogue, job.hardwareId));
      job.blocksSent.store(0);
      job.blocksAcked.store(0);
      post_step(job, io, kPrepare);
      break;
    }

    case EngineStep::WriteBlocks:
      set_step(job, send_block(job, io, catalogue, timing));
      break;

    case EngineStep::Settle:
      io.SleepMs(timing.settlePauseMs);
      set_step(job, EngineStep::LeaveLoader);
      break;

    case EngineStep::LeaveLoader: {
      post_step(job, io, kLeave);
      break;
    }

    case EngineStep::ConfirmApplication: {
      post_step(job, io, kPing);
      break;
    }

    case EngineStep::FinalWrite:
      if (ValuesFor(job.hardwareId).finalWrite) {
        LoadingAddressCheck(job, io);
        post_step(job, io, kFinalWrite);
      } else {
        set_step(job, EngineStep::Done);
      }
      break;

    case EngineStep::Failed:
    case EngineStep::Done:
      end_job(job, io);
      break;

    case EngineStep::Idle:
    case EngineStep::ScanParked:
      break;
  }
}

void OnStepReply(LoaderJob& job, EngineIo& io, std::uint32_t generation,
                 std::span<const std::uint8_t> reply, std::uint8_t status) {
  if (generation != job.generation.load()) return;  // an earlier job's request
  const EngineStep s = step_of(job);
  // Only a reply that repeats the step's request is its answer; anything
  // else is as good as none (the exchange sets such replies aside, so this
  // is the last guard).
  const svc::ReplyMatch match =
      status == 0 ? svc::MatchReply(step_request(s), reply) : svc::ReplyMatch::NotAReply;
  if (!svc::Answers(match)) {
    // No reply, or a damaged one.
    if (s == EngineStep::FinalWrite) {
      const auto failed = static_cast<std::uint32_t>(job.finalWriteFailures.fetch_add(1));
      if (failed + 1 >= kFinalWriteAttempts) {
        fail(job, kOutcomeFinalWriteFailed);
      } else {
        job.relocate.store(1);  // found again, then written again
      }
    } else if (s == EngineStep::ConfirmApplication) {
      const auto taken = static_cast<std::uint32_t>(job.confirmRetries.fetch_add(1));
      if (taken + 1 >= kConfirmFailures) {
        fail(job, kOutcomeNotConfirmed);  // never reported as programmed
      } else {
        job.relocate.store(1);
      }
    } else if (s == EngineStep::Handshake) {
      set_step(job, EngineStep::Prepare);  // the handshake is not repeated
    } else {
      job.relocate.store(1);  // the step is asked again after the search
    }
  } else if (s == EngineStep::Handshake) {
    if (match == svc::ReplyMatch::Answer) set_step(job, EngineStep::Prepare);
  } else if (s == EngineStep::Prepare) {
    // The loader says "prepared" with the block service's code; its own code
    // echoed, or a refusal, sends it back to the handshake.
    set_step(job, match == svc::ReplyMatch::Answer && octet(reply, 1, svc::kServiceWriteBlock)
                      ? EngineStep::WriteBlocks
                      : EngineStep::Handshake);
  } else if (s == EngineStep::LeaveLoader) {
    job.confirmRetries.store(0);
    set_step(job, EngineStep::ConfirmApplication);
  } else if (s == EngineStep::ConfirmApplication) {
    // A loader's ping reply is too short for octet 3, or has 0xCC there.
    set_step(job, reply.size() >= 4 && reply[3] != kPingLoaderFill ? EngineStep::FinalWrite
                                                                   : EngineStep::LeaveLoader);
  } else if (s == EngineStep::FinalWrite) {
    if (match == svc::ReplyMatch::Answer) {
      set_step(job, EngineStep::Done);
    } else {
      fail(job, kOutcomeFinalWriteFailed);  // refused: asking again would be refused for ever
    }
  }
  // Last: the engine goes on only once the step is settled.
  job.waitingForReply.store(0);
  io.SignalStepReply();
}

void OnBlockReply(LoaderJob& job, EngineIo& io, const fw::ImageCatalogue& catalogue,
                  std::uint32_t generation, std::span<const std::uint8_t> reply,
                  std::uint8_t status) {
  if (generation != job.generation.load()) return;
  job.inFlight.fetch_sub(1);
  io.GiveCredit();
  if (status == 0 && octet(reply, 1, kBlockRefusedCode)) {
    job.blockRefused.store(true);
    return;
  }
  if (status != 0 || reply.size() < 6 || !octet(reply, 1, svc::kServiceWriteBlock)) {
    // Lost, damaged or not an acknowledgement: from the oldest
    // unacknowledged block again.
    job.blocksSent.store(job.blocksAcked.load());
    job.goBacks.fetch_add(1);
    return;
  }
  const std::uint32_t address = (std::uint32_t{reply[2]} << 24) | (std::uint32_t{reply[3]} << 16) |
                                (std::uint32_t{reply[4]} << 8) | reply[5];
  const std::int32_t acked = job.blocksAcked.load();
  if (acked >= job.blocksTotal.load()) return;
  const fw::ImageBlock* expected =
      fw::ImageBlockAt(catalogue, job.hardwareId, static_cast<std::uint16_t>(acked));
  // Acknowledgements count only in block order.
  if (expected != nullptr && expected->flashAddress == address) job.blocksAcked.store(acked + 1);
}

int ProgressPercent(const LoaderJob& job) {
  const std::int32_t total = job.blocksTotal.load();
  if (total == 0) return 0;
  const auto share = static_cast<float>(job.blocksAcked.load() * 100.0 / total);
  return static_cast<int>(std::trunc(share));
}

namespace {

// A prompt two rows below the cursor that waits for a key, then is cleared
// and the cursor put back, all under the console lock (the progress line is
// not written into it). The key, or -1 when input has ended.
int prompt_for_key(EngineIo& io, std::initializer_list<std::string_view> lines) {
  io.LockConsole();
  const plat::ConsolePos p = io.GetCursor();
  const plat::ConsolePos prompt{0, static_cast<std::int16_t>(p.row + 2)};
  io.SetCursor(prompt);
  for (const std::string_view line : lines) io.Print(line);
  const int key = io.GetKey();
  io.SetCursor(prompt);
  for (int row = 0; row < kPromptRows; ++row) {
    io.ClearRow(static_cast<std::int16_t>(prompt.row + row));
  }
  io.SetCursor(p);
  io.UnlockConsole();
  return key;
}

}  // namespace

bool LoadingAddressCheck(LoaderJob& job, EngineIo& io) {
  if (loads_at_own_address(job.hardwareId)) return true;
  for (;;) {
    svc::Value v;
    const int r = io.ReadMember(port_of(job), kZoneOneAddress, 1, 1, 1, v);
    // A refusal is an answer too: somebody holds the address.
    const bool occupied = r == 0 || r == svc::kReadNoValue;
    if (!occupied || job.address.load() <= kZoneOneAddress) return true;

    const int key = prompt_for_key(
        io, {"\n Please move the device at address 1 to an unused address. \n",
             " If there are no empty slots 1-16, please remove the device at address 1.\n"
             " Press any key to continue.\n"});
    if (key < 0) return false;  // nobody can press it: asking again would never end
  }
}

bool LoadingAddressFree(LoaderJob& job, EngineIo& io) {
  const svc::DeviceRecord& d = *job.device;
  const std::uint8_t loading = expected_loader_address(job);
  const std::string_view port = port_of(job);
  for (;;) {
    std::array<svc::DeviceRecord, 1> one{};
    svc::ScanStats stats;
    const bool listed = io.ScanDevices(port, loading, loading, one, &stats) == 1;
    // An answer that never came through whole is somebody there all the same.
    if (!listed && stats.lost == 0 && stats.damaged == 0) return true;
    if (listed && one[0].address == d.address && one[0].inLoader == d.inLoader) {
      // The controller itself: at its own address, which is the loading
      // address, as the application it was listed as, or as its loader.
      const svc::DeviceRecord& there = one[0];
      const bool same = d.inLoader == 1 ? there.hardwareId == d.hardwareId
                                        : there.serialNumber == d.serialNumber &&
                                              svc::text_of(there.modelNumber) ==
                                                  svc::text_of(d.modelNumber);
      if (same) return true;
    }
    const std::string what =
        !listed            ? "something that cannot be read"
        : one[0].inLoader ? "a controller in its flash loader"
                          : "another controller (" +
                                std::string(plat::con_printable(svc::text_of(one[0].deviceName)).text) +
                                ", serial number " + std::to_string(one[0].serialNumber) + ")";
    char where[96];
    std::snprintf(where, sizeof where, "\n The loading address (zone %u) on ",
                  static_cast<unsigned>(svc::BusAddressToZone(loading)));
    const std::string first = std::string(where) +
                              std::string(plat::con_printable(port).text) + " is not free: " +
                              what + " answers there.\n";
    const int key = prompt_for_key(
        io, {first,
             " It may be a controller whose upgrade did not end. Another controller sent into its\n"
             " loader now would meet it there. Power that controller off and on, or finish its\n"
             " upgrade first, then press any key to check again.\n"});
    if (key < 0) {
      io.Print("\nNo key can be read (input has ended): this controller is not sent into its "
               "flash loader.\r\n");
      return false;
    }
  }
}

}  // namespace upg
