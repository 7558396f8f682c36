#include "backup/backup_worker.h"

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/sync.h"
#include "services/discovery.h"
#include "services/params.h"
#include "services/pauses.h"
#include "services/ports.h"

namespace bk {
namespace {

class LinkIo final : public BackupIo {
 public:
  int OpenPort(std::string_view port) override { return svc::OpenPort(port); }
  int PostRequest(std::string_view port, std::uint8_t address,
                  std::span<const std::uint8_t> request, std::uint32_t generation) override {
    return svc::PostRequest(port, address, request, 1, &Completion,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(generation)));
  }
  int ReadMember(std::string_view port, std::uint8_t address, std::uint8_t cls, std::uint8_t member,
                 std::uint8_t instance, svc::Value& v) override {
    return svc::ReadMember(port, address, cls, member, instance, v);
  }
  std::uint8_t WaitForDevice(std::string_view port, std::uint8_t first, std::uint8_t last,
                             std::uint16_t modbusRegister, std::string_view modelNumber,
                             std::int32_t serialNumber, std::uint8_t home) override {
    return svc::WaitForDevice(port, first, last, modbusRegister, modelNumber, serialNumber, home);
  }
  int CommitSettings(std::string_view port, std::uint8_t address) override {
    return svc::CommitSettings(port, address);
  }
  void Print(std::string_view text) override { plat::con_write(std::string(text)); }
  void SleepMs(std::uint32_t ms) override { plat::sleep_ms(ms); }
  void SignalEnd() override { end_.release(); }
  bool WaitEnd(std::uint32_t ms) { return end_.try_acquire_for(ms); }

 private:
  static void Completion(const char*, std::size_t, const std::uint8_t* data, std::uint8_t,
                         std::uint16_t length, std::uint8_t status, void* context);
  plat::Semaphore end_{0, 1};  // "Backup"
};

struct Worker {
  BackupRun run;
  LinkIo io;
  RunTiming timing;
};

// Never destroyed: the worker and the link's callbacks may run while the
// process ends.
Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

void LinkIo::Completion(const char*, std::size_t, const std::uint8_t* data, std::uint8_t,
                        std::uint16_t length, std::uint8_t status, void* context) {
  const auto generation = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context));
  const std::span<const std::uint8_t> reply =
      (data == nullptr || status != 0) ? std::span<const std::uint8_t>{}
                                       : std::span<const std::uint8_t>(data, length);
  Worker& w = worker();
  OnRunReply(w.run, w.io, generation, reply, status);
}

}  // namespace

BackupRun& backup_run() { return worker().run; }

void BackupInit() {
  Worker& w = worker();
  w.timing.resendPauseMs = svc::PauseMs(w.timing.resendPauseMs);
  w.timing.settlePollMs = svc::PauseMs(w.timing.settlePollMs);
  w.run.step.store(0);
  w.run.status.store(kRunComplete);
  w.run.requestPending.store(false);
}

bool StartBackupWorker() {
  static plat::Thread thread;
  if (thread.joinable()) return true;
  if (!thread.start([] {
        Worker& w = worker();
        for (;;) {
          StepRun(w.run, w.io, w.timing);
          plat::sleep_ms(10);
        }
      })) {
    return false;
  }
  thread.detach();
  return true;
}

bool StartBackup(const svc::DeviceRecord& device, std::uint8_t address,
                 const RunTypeValues& values) {
  Worker& w = worker();
  return bk::StartBackup(w.run, w.io, device, address, values);
}

bool StartRestore(const svc::DeviceRecord& device, std::uint8_t address,
                  const RunTypeValues& values, std::string_view savedFile) {
  Worker& w = worker();
  return bk::StartRestore(w.run, w.io, device, address, values, savedFile);
}

bool UsePartialBackup() { return bk::UsePartialBackup(worker().run); }

void DiscardPartialBackup() { bk::DiscardPartialBackup(worker().run); }

int WaitRun(std::uint32_t ms) {
  Worker& w = worker();
  if (!w.io.WaitEnd(ms)) return kRunGoingOn;
  return w.run.status.load();
}

}  // namespace bk
