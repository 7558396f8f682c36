// Hands arbitrary octets, as the reply a controller sent, to what each
// service makes of its reply: ping, read and write member, identity, loader
// identity, the transfer channel, and the backup run's class list, instance
// list, read-instance and write-instance replies. Nothing may be read past
// the reply, a failed parse must leave its record as it was, what is taken
// from the reply must lie within it, and nothing is taken from a reply that
// does not answer the request asked.
//
// Input: one octet picks the service (its value mod 10) and the class asked
// (its value / 10; the member and the instance are the class ^ 1); the rest
// is the reply.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "backup/backup_run.h"
#include "services/device_record.h"
#include "services/params.h"
#include "services/reply_match.h"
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

bool Answers(Reply request, Reply reply) { return svc::Answers(svc::MatchReply(request, reply)); }

void Ping(Reply reply) {
  const std::array<std::uint8_t, 2> request{0x01, 0x01};
  const int kind = svc::ParsePingReply(request, reply);
  if (kind == svc::kPingNoAnswer) {
    if (Answers(request, reply)) Fault();
    return;
  }
  if (kind != svc::kPingController && kind != svc::kPingLoader) Fault();
  if (!Answers(request, reply)) Fault();
}

void ReadMember(Reply reply, std::uint8_t cls, std::uint8_t other) {
  const std::array<std::uint8_t, 6> request{0x01, 0x03, 0x01, cls, other, other};
  std::array<char, 32> text{};
  svc::Value v;
  v.textBuffer = text;
  const int r = svc::ParseReadMemberReply(request, reply, v);
  if (r == svc::kReadNoValue || r == svc::kReadNotTheAnswer) {
    if (svc::HasValue(v) || svc::Slot(v) != 0) Fault();  // no value from a failed read
    if ((r == svc::kReadNotTheAnswer) == Answers(request, reply)) Fault();
    return;
  }
  if (r != 0) Fault();
  if (svc::MatchReply(request, reply) != svc::ReplyMatch::Answer) Fault();
  if (!Within(v.array, reply)) Fault();
  if (v.type == svc::kTypeText && (v.text.size() >= text.size() || v.text.data() != text.data() ||
                                   text[v.text.size()] != '\0')) {
    Fault();
  }
}

void WriteMember(Reply reply, std::uint8_t cls, std::uint8_t other) {
  const std::array<std::uint8_t, 7> request{0x01, 0x04, cls, other, other, 0x01, 0x02};
  const int r = svc::ParseWriteMemberReply(request, reply);
  if (r != 0 && r != svc::kWriteRefused && r != svc::kWriteFailedExchange) Fault();
  if (r != svc::kWriteFailedExchange && !Answers(request, reply)) Fault();
}

void Identity(Reply reply, std::uint8_t cls, std::uint8_t other) {
  const std::array<std::uint8_t, 4> request{0x01, 0x05, cls, other};
  svc::DeviceRecord d = Marked();
  const svc::DeviceRecord before = d;
  const int r = svc::ParseIdentityReply(request, reply, d);
  if (r == 0 && !SameRecord(d, before)) Fault();
  if (r != 0 && r != 1) Fault();
  if (r == 1 && svc::MatchReply(request, reply) != svc::ReplyMatch::Answer) Fault();
  CheckText(d.modelNumber, svc::kIdentityTextMax);
  CheckText(d.deviceName, svc::kIdentityTextMax);
}

void LoaderIdentity(Reply reply) {
  const std::array<std::uint8_t, 2> request{0x01, 0xEB};
  svc::DeviceRecord d = Marked();
  const svc::DeviceRecord before = d;
  const int r = svc::ParseLoaderIdentityReply(request, reply, d);
  if (r == 1 && !Answers(request, reply)) Fault();
  if (r == 0 && !SameRecord(d, before)) Fault();
  if (r == 1 && (reply.size() < 3 || d.hardwareId != reply[2])) Fault();
  CheckText(d.modelNumber, svc::kIdentityTextMax);
}

void Transfer(Reply reply) {
  const std::array<std::uint8_t, 5> poll{0x01, 0x11, 0x04, 0x02, 0x0C};
  std::uint8_t state = 0;
  const bool answer = svc::MatchReply(poll, reply) == svc::ReplyMatch::Answer;
  if (svc::ParseTransferState(poll, reply, state) != (answer && reply.size() > 5)) Fault();
  std::uint8_t code = 0;
  std::span<const std::uint8_t> data;
  if (!svc::ParseTransferResult(poll, reply, code, data)) return;
  if (!answer) Fault();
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
  // The request the step made, as post() keeps it.
  std::array<std::uint8_t, 4> asked{0x01, 0x02, 0x02, 0};
  std::size_t askedLength = 3;
  if (step == bk::RunStep::NextClass) {
    asked = {0x01, 0x02, 0x03, cls};
    askedLength = 4;
  } else if (step == bk::RunStep::NextInstance) {
    asked = {0x01, 0x05, cls, instance};
    askedLength = 4;
  } else if (step == bk::RunStep::NextRecord) {
    asked = {0x01, 0x0A, cls, instance};
    askedLength = 4;
  }
  std::copy_n(asked.begin(), askedLength, run.asked.begin());
  run.askedLength = askedLength;
  run.requestPending.store(true);
  bk::OnRunReply(run, io, run.generation.load(), reply, 0);
  if (run.requestPending.load()) Fault();  // the worker must be able to go on
  if (run.retryCount != 0) return;  // not taken as the answer
  if (svc::MatchReply(std::span<const std::uint8_t>(asked.data(), askedLength), reply) !=
      svc::ReplyMatch::Answer) {
    Fault();  // taken, though it answers another request
  }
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
      ReadMember(reply, cls, instance);
      break;
    case 2:
      WriteMember(reply, cls, instance);
      break;
    case 3:
      Identity(reply, cls, instance);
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
