// Hands arbitrary octets, as the reply a controller sent, to what each
// service makes of its reply: ping, read and write member, identity, loader
// identity, the transfer channel, and the backup run's class list, instance
// list, read-instance and write-instance replies. Nothing may be read past
// the reply, a failed parse must leave its record as it was, and what is
// taken from the reply must lie within it.
//
// Input: one octet picks the service (its value mod 10) and, for the backup
// run, the class asked (its value / 10; the instance is the class ^ 1); the
// rest is the reply.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "backup/backup_run.h"
#include "services/device_record.h"
#include "services/params.h"
#include "services/tagged_value.h"

namespace {

[[noreturn]] void Fault() { __builtin_trap(); }

void Quiet(std::string_view) {}

using Reply = std::span<const std::uint8_t>;

bool Within(Reply inner, Reply outer) {
  return inner.empty() ||
         (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

// A text field holds at most `max` characters and its zero.
template <std::size_t N>
void CheckText(const std::array<char, N>& field, std::size_t max) {
  if (svc::text_of(field).size() > max) Fault();
}

bool SameRecord(const svc::DeviceRecord& a, const svc::DeviceRecord& b) {
  return a.portName == b.portName && a.address == b.address && a.inLoader == b.inLoader &&
         a.modelMatched == b.modelMatched && a.hardwareId == b.hardwareId &&
         a.softwareId == b.softwareId && a.release == b.release && a.prototype == b.prototype &&
         a.build == b.build && a.serialNumber == b.serialNumber &&
         a.modelNumber == b.modelNumber && a.deviceName == b.deviceName;
}

svc::DeviceRecord Marked() {
  svc::DeviceRecord d;
  d.hardwareId = 0x11;
  d.softwareId = 0x22;
  d.serialNumber = 0x33;
  svc::set_text(d.modelNumber, "model");
  svc::set_text(d.deviceName, "name");
  return d;
}

void Ping(Reply reply) {
  const int kind = svc::ParsePingReply(reply);
  if (kind != svc::kPingController && kind != svc::kPingLoader) Fault();
}

void ReadMember(Reply reply) {
  std::array<char, 32> text{};
  svc::Value v;
  v.textBuffer = text;
  const int r = svc::ParseReadMemberReply(reply, v);
  if (r == svc::kReadNoValue) return;
  if (r != 0) Fault();
  if (!Within(v.array, reply)) Fault();
  if (v.type == svc::kTypeText && (v.text.size() >= text.size() || v.text.data() != text.data() ||
                                   text[v.text.size()] != '\0')) {
    Fault();
  }
}

void WriteMember(Reply reply) {
  const int r = svc::ParseWriteMemberReply(reply);
  if (r != 0 && r != svc::kWriteRefused && r != svc::kWriteFailedExchange) Fault();
}

void Identity(Reply reply) {
  svc::DeviceRecord d = Marked();
  const svc::DeviceRecord before = d;
  const int r = svc::ParseIdentityReply(reply, d);
  if (r == 0 && !SameRecord(d, before)) Fault();
  if (r != 0 && r != 1) Fault();
  CheckText(d.modelNumber, svc::kIdentityTextMax);
  CheckText(d.deviceName, svc::kIdentityTextMax);
}

void LoaderIdentity(Reply reply) {
  svc::DeviceRecord d = Marked();
  const svc::DeviceRecord before = d;
  const int r = svc::ParseLoaderIdentityReply(reply, d);
  if (r == 0 && !SameRecord(d, before)) Fault();
  if (r == 1 && (reply.size() < 3 || d.hardwareId != reply[2])) Fault();
  CheckText(d.modelNumber, svc::kIdentityTextMax);
}

void Transfer(Reply reply) {
  std::uint8_t state = 0;
  if (svc::ParseTransferState(reply, state) != (reply.size() > 5)) Fault();
  std::uint8_t code = 0;
  std::span<const std::uint8_t> data;
  if (!svc::ParseTransferResult(reply, code, data)) return;
  if (!Within(data, reply)) Fault();
  if (!data.empty()) {
    const std::size_t declared = (std::size_t{reply[7]} << 8) | reply[8];
    if (data.size() > declared) Fault();
  }
}

// The backup run's view of the world: nothing but the reply matters here.
class NoIo : public bk::BackupIo {
 public:
  int OpenPort(std::string_view) override { return 0; }
  int PostRequest(std::string_view, std::uint8_t, std::span<const std::uint8_t>,
                  std::uint32_t) override {
    return 0;
  }
  int ReadMember(std::string_view, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                 svc::Value&) override {
    return 1;
  }
  std::uint8_t WaitForDevice(std::string_view, std::uint8_t, std::uint8_t, std::uint16_t,
                             std::string_view, std::int32_t, std::uint8_t) override {
    return 255;
  }
  int CommitSettings(std::string_view, std::uint8_t) override { return 0; }
  void Print(std::string_view) override {}
  void SleepMs(std::uint32_t) override {}
  void SignalEnd() override {}
};

// The reply to the backup run's request of `step`, for class `cls` and
// instance `instance`.
void BackupReply(Reply reply, bk::RunStep step, std::uint8_t cls, std::uint8_t instance) {
  bk::BackupRun run;
  NoIo io;
  run.step.store(static_cast<std::int32_t>(step));
  run.classes = {cls};
  run.instances = {instance};
  run.request[0] = 0x01;
  run.request[1] = 0x0A;
  run.request[2] = cls;
  run.request[3] = instance;
  run.recordLength = 10;
  run.requestPending.store(true);
  bk::OnRunReply(run, io, run.generation.load(), reply, 0);
  if (run.requestPending.load()) Fault();  // the worker must be able to go on
  if (run.retryCount != 0) return;  // not taken as the answer
  if (step == bk::RunStep::ListClasses) {
    if (reply.size() < 4 || run.classes.size() > reply[3]) Fault();
    for (const std::uint8_t c : run.classes) {
      if (c == bk::kNeverBackedUp) Fault();
    }
  } else if (step == bk::RunStep::NextClass) {
    if (reply.size() < 5 || run.instances.size() != reply[4]) Fault();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  svc::SetValueMessageSink(&Quiet);
  const std::uint8_t pick = data[0];
  const Reply reply(data + 1, size - 1);
  // The class and instance the backup run asked, from the picking octet.
  const auto cls = static_cast<std::uint8_t>(pick / 10);
  const auto instance = static_cast<std::uint8_t>(cls ^ 1);
  switch (pick % 10) {
    case 0:
      Ping(reply);
      break;
    case 1:
      ReadMember(reply);
      break;
    case 2:
      WriteMember(reply);
      break;
    case 3:
      Identity(reply);
      break;
    case 4:
      LoaderIdentity(reply);
      break;
    case 5:
      Transfer(reply);
      break;
    case 6:
      BackupReply(reply, bk::RunStep::ListClasses, cls, instance);
      break;
    case 7:
      BackupReply(reply, bk::RunStep::NextClass, cls, instance);
      break;
    case 8:
      BackupReply(reply, bk::RunStep::NextInstance, cls, instance);
      break;
    default:
      BackupReply(reply, bk::RunStep::NextRecord, cls, instance);
      break;
  }
  return 0;
}
