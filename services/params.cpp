#include "services/params.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/include/corbuslink.h"
#include "platform/sync.h"
#include "services/adu.h"
#include "services/pauses.h"
#include "services/ports.h"
#include "services/reply_match.h"

namespace svc {
namespace {

// Every operation here expects a reply.
constexpr std::uint8_t kExpectReply = 1;
// A status the link never delivers: what a failed SendRequest leaves.
constexpr std::uint8_t kNoStatus = 255;

// Ping: a reply too short to reach octet 3 counts as holding this there.
constexpr std::uint8_t kPingFill = 0xCC;
constexpr std::size_t kPingLoaderOctet = 3;

// Read member: the tagged value starts at octet 6 of the reply.
constexpr std::size_t kReadValueOffset = 6;
// Read instance: octet 4 holds the number of members, the list starts at 5.
constexpr std::size_t kInstanceCountOffset = 4;
constexpr std::size_t kInstanceListOffset = 5;
// Loader identity: octet 2 the hardware id, the model text from octet 3.
constexpr std::size_t kLoaderIdOffset = 2;
constexpr std::size_t kLoaderTextOffset = 3;

// Identity (class 1) members.
constexpr std::uint8_t kIdentityClass = 1;
constexpr std::uint8_t kMemberHardwareId = 1;
constexpr std::uint8_t kMemberSoftwareId = 2;
constexpr std::uint8_t kMemberRelease = 3;
constexpr std::uint8_t kMemberPrototype = 4;
constexpr std::uint8_t kMemberBuild = 5;
constexpr std::uint8_t kMemberSerialNumber = 7;
constexpr std::uint8_t kMemberModelNumber = 9;
constexpr std::uint8_t kMemberDeviceName = 11;
// A text member is decoded into this many octets: 31 characters and a zero.
constexpr std::size_t kIdentityTextBuffer = 32;

// Commit: the command and the settle indicator.
constexpr std::uint8_t kCommitClass = 17;
constexpr std::uint8_t kCommitMember = 51;
constexpr std::uint8_t kCommitValue = 106;
constexpr std::uint8_t kSettleClass = 16;
constexpr std::uint8_t kSettleMember = 9;
constexpr std::uint8_t kSettingsInstance = 1;

// Transfer channel.
constexpr std::uint8_t kTransferReset1 = 1;
constexpr std::uint8_t kTransferReset2 = 2;
constexpr std::uint8_t kTransferSend = 3;
constexpr std::uint8_t kTransferResult = 4;
constexpr std::uint8_t kTransferChannel = 0x02;
constexpr std::uint8_t kTransferTarget = 0x0C;
constexpr std::uint8_t kTransferDataTag = 0x01;
constexpr std::size_t kTransferStateOffset = 5;
constexpr std::size_t kTransferResultOffset = 6;
constexpr std::size_t kTransferLengthOffset = 7;
constexpr std::size_t kTransferDataOffset = 9;
constexpr std::uint8_t kChannelFinished = 0;
constexpr std::uint8_t kChannelNeedsReset = 3;
constexpr std::uint32_t kTransferPollMs = 50;
constexpr int kTransferPolls = 5;
constexpr std::uint32_t kTransferResetPauseMs = 1000;
// A channel that keeps asking for a reset after this many resets will not
// take the data: give up rather than hold the caller for ever.
constexpr int kTransferResetsMax = 3;

// One exchange: the request, where the reply went and how it ended.
struct Exchange {
  int rc = kRequestOk;
  std::uint8_t source = 0;
  std::uint16_t length = 0;
  std::uint8_t status = kNoStatus;

  bool Ok() const { return rc == kRequestOk && status == UpcallFrame; }
};

Exchange Ask(std::string_view port, std::uint8_t address, std::span<const std::uint8_t> request,
             std::span<std::uint8_t> reply) {
  Exchange x;
  x.rc = SendRequest(port, address, request, kExpectReply, &x.source, reply, &x.length,
                     &x.status);
  return x;
}

// Hands the exchange's link status to a caller that asked for it.
void Tell(const Exchange& x, std::uint8_t* outLinkStatus) {
  if (outLinkStatus != nullptr) *outLinkStatus = (x.rc == kRequestOk) ? x.status : kNotExchanged;
}

// The octets of a reply buffer that the exchange filled.
std::span<const std::uint8_t> Received(std::span<const std::uint8_t> buffer, std::uint16_t length) {
  return buffer.first(std::min<std::size_t>(length, buffer.size()));
}

// The octet at `offset` of a reply, if the reply has it.
bool OctetAt(std::span<const std::uint8_t> reply, std::size_t offset, std::uint8_t& out) {
  if (offset >= reply.size()) return false;
  out = reply[offset];
  return true;
}

}  // namespace

// The ping request: always the same two octets.
constexpr std::array<std::uint8_t, 2> kPingRequest{kAduHeader, kServicePing};

int ParsePingReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  if (!Answers(MatchReply(request, reply))) return kPingNoAnswer;
  // A loader's ping reply is three octets long; a controller's is longer.
  std::uint8_t octet = kPingFill;
  (void)OctetAt(reply, kPingLoaderOctet, octet);
  return octet == kPingFill ? kPingLoader : kPingController;
}

int PingDevice(std::string_view portName, std::uint8_t address, std::uint8_t* outLinkStatus) {
  std::array<std::uint8_t, kAduMax> reply{};
  const Exchange x = Ask(portName, address, kPingRequest, reply);
  Tell(x, outLinkStatus);
  if (!x.Ok()) return kPingNoAnswer;
  return ParsePingReply(kPingRequest, Received(reply, x.length));
}

int ReadMember(std::string_view portName, std::uint8_t address, std::uint8_t cls,
               std::uint8_t member, std::uint8_t instance, Value& v) {
  std::array<std::uint8_t, kAduMax> reply{};
  const std::array<std::uint8_t, 6> request{kAduHeader, kServiceReadMember, 0x01,
                                            cls,        member,             instance};
  const Exchange x = Ask(portName, address, request, reply);
  if (x.rc != kRequestOk || x.status != UpcallFrame) {
    SetNoValue(v);
    // 4 when no request was made, as for a link failure.
    return x.rc != kRequestOk ? static_cast<int>(UpcallUnexpectedFrame) : x.status;
  }
  const int r = ParseReadMemberReply(request, Received(reply, x.length), v);
  // The array types point into the reply, which ends here.
  v.array = {};
  return r;
}

int ParseReadMemberReply(std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> reply, Value& v) {
  const ReplyMatch m = MatchReply(request, reply);
  int r = 0;
  if (!Answers(m)) {
    r = kReadNotTheAnswer;
  } else if (m == ReplyMatch::Refusal || reply.size() <= kReadValueOffset) {
    // A refusal carries no value; neither does a reply that ends too soon.
    r = kReadNoValue;
  } else {
    // Decoded into a copy: a value cut short changes nothing of v but its
    // "no value".
    Value got = v;
    if (DecodeValue(reply.subspan(kReadValueOffset), got) == 0) {
      r = kReadNoValue;
    } else {
      v = got;
    }
  }
  if (r != 0) SetNoValue(v);
  return r;
}

int WriteMember(std::string_view portName, std::uint8_t address, std::uint8_t cls,
                std::uint8_t member, std::uint8_t instance, Value v) {
  std::array<std::uint8_t, kWriteRequestMax> request{kAduHeader, kServiceWriteMember, cls, member,
                                                     instance};
  constexpr std::size_t kHeader = 5;
  const std::size_t encoded = EncodeValue(v, std::span<std::uint8_t>(request).subspan(kHeader));
  if (encoded == 0) return kRequestBadArgument;  // does not fit the request, or no such value

  std::array<std::uint8_t, kWriteReplyMax> reply{};
  const Exchange x =
      Ask(portName, address, std::span<const std::uint8_t>(request.data(), kHeader + encoded),
          reply);
  if (x.rc != kRequestOk) return x.rc;
  if (x.status != UpcallFrame) return kWriteFailedExchange;
  return ParseWriteMemberReply(
      std::span<const std::uint8_t>(request.data(), kHeader + encoded), Received(reply, x.length));
}

int ParseWriteMemberReply(std::span<const std::uint8_t> request,
                          std::span<const std::uint8_t> reply) {
  switch (MatchReply(request, reply)) {
    case ReplyMatch::Answer:
      return 0;
    case ReplyMatch::Refusal:
      return kWriteRefused;
    case ReplyMatch::OtherRequest:
    case ReplyMatch::CutShort:
    case ReplyMatch::NotAReply:
      break;
  }
  // A reply that does not answer the write says nothing of it.
  return kWriteFailedExchange;
}

int ReadIdentity(std::string_view portName, std::uint8_t address, std::uint8_t instance,
                 DeviceRecord& d, std::uint8_t* outLinkStatus) {
  std::array<std::uint8_t, kAduMax> reply{};
  const std::array<std::uint8_t, 4> request{kAduHeader, kServiceReadInstance, kIdentityClass,
                                            instance};
  const Exchange x = Ask(portName, address, request, reply);
  Tell(x, outLinkStatus);
  if (!x.Ok()) return 0;
  return ParseIdentityReply(request, Received(reply, x.length), d);
}

int ParseIdentityReply(std::span<const std::uint8_t> request,
                       std::span<const std::uint8_t> message, DeviceRecord& d) {
  if (MatchReply(request, message) != ReplyMatch::Answer) return 0;
  std::uint8_t count = 0;
  if (!OctetAt(message, kInstanceCountOffset, count)) return 0;

  // Filled in a copy: a member list that ends too soon changes nothing.
  DeviceRecord got = d;
  std::size_t pos = kInstanceListOffset;
  for (unsigned i = 0; i < count; ++i) {
    if (pos >= message.size()) return 0;
    const std::uint8_t memberNumber = message[pos++];
    std::array<char, kIdentityTextBuffer> text{};
    Value v;
    v.textBuffer = text;
    const std::uint16_t used = DecodeValue(message.subspan(pos), v);
    if (used == 0) return 0;
    pos += used;

    const auto number = static_cast<std::int32_t>(Slot(v));
    switch (memberNumber) {
      case kMemberHardwareId:
        got.hardwareId = number;
        break;
      case kMemberSoftwareId:
        got.softwareId = number;
        break;
      case kMemberRelease:
        got.release = number;
        break;
      case kMemberPrototype:
        got.prototype = number;
        break;
      case kMemberBuild:
        got.build = number;
        break;
      case kMemberSerialNumber:
        got.serialNumber = number;
        break;
      case kMemberModelNumber:
        if (v.type == kTypeText) set_text(got.modelNumber, v.text, kIdentityTextMax);
        break;
      case kMemberDeviceName:
        if (v.type == kTypeText) set_text(got.deviceName, v.text, kIdentityTextMax);
        break;
      default:
        break;  // members 6, 8, 10 and others are not kept
    }
  }
  d = got;
  return 1;
}

int ReadLoaderIdentity(std::string_view portName, std::uint8_t address, DeviceRecord& d,
                       std::uint8_t* outLinkStatus) {
  std::array<std::uint8_t, kAduMax> reply{};
  const std::array<std::uint8_t, 2> request{kAduHeader, kServiceLoaderIdentity};
  const Exchange x = Ask(portName, address, request, reply);
  Tell(x, outLinkStatus);
  if (!x.Ok()) return 0;
  return ParseLoaderIdentityReply(request, Received(reply, x.length), d);
}

int ParseLoaderIdentityReply(std::span<const std::uint8_t> request,
                             std::span<const std::uint8_t> reply, DeviceRecord& d) {
  if (MatchReply(request, reply) != ReplyMatch::Answer) return 0;
  std::uint8_t hardwareId = 0;
  if (!OctetAt(reply, kLoaderIdOffset, hardwareId)) return 0;
  d.hardwareId = hardwareId;
  // The model text runs to the end of the reply or its first zero. (An
  // empty text still points somewhere: set_text copies from it.)
  std::string_view text = "";
  if (reply.size() > kLoaderTextOffset) {
    text = std::string_view(reinterpret_cast<const char*>(reply.data()) + kLoaderTextOffset,
                            reply.size() - kLoaderTextOffset);
    text = text.substr(0, text.find('\0'));
  }
  set_text(d.modelNumber, text, kIdentityTextMax);
  return 1;
}

int CommitSettings(std::string_view portName, std::uint8_t address) {
  CommitTiming timing;
  timing.pollMs = PauseMs(timing.pollMs);
  return CommitSettings(portName, address, timing);
}

int CommitSettings(std::string_view portName, std::uint8_t address, const CommitTiming& timing) {
  const std::uint32_t start = plat::monotonic_ms();
  Value v;
  v.type = kTypeEnum;
  SetSlot(v, std::uint32_t{kCommitValue} << 24);
  // Whether the controller took the command shows in the readings below.
  (void)WriteMember(portName, address, kCommitClass, kCommitMember, kSettingsInstance, v);

  for (;;) {
    if (plat::monotonic_ms() - start > timing.limitMs) return 0;
    const std::uint32_t previous = Slot(v);
    plat::sleep_ms(timing.pollMs);
    if (ReadMember(portName, address, kSettleClass, kSettleMember, kSettingsInstance, v) != 0) {
      return 0;
    }
    if (Slot(v) == previous) return 1;
  }
}

int ResetTransfer(std::string_view portName, std::uint8_t address) {
  const auto step = [&](std::uint8_t subCode) {
    std::array<std::uint8_t, kResetReplyMax> reply{};
    const std::array<std::uint8_t, 5> request{kAduHeader, kServiceTransfer, subCode,
                                              kTransferChannel, kTransferTarget};
    const Exchange x = Ask(portName, address, request, reply);
    std::uint8_t state = 0;
    return x.Ok() && ParseTransferState(request, Received(reply, x.length), state) &&
           state == kChannelFinished;
  };
  if (!step(kTransferReset1)) return 0;
  plat::sleep_ms(kTransferResetPauseMs);
  return step(kTransferReset2) ? 1 : 0;
}

int TransferRequest(std::string_view portName, std::uint8_t address,
                    std::span<const std::uint8_t> data, std::uint8_t wait,
                    std::uint8_t* outSource, std::span<std::uint8_t> replyBuffer,
                    std::uint16_t* outLength, std::uint8_t* outResult) {
  // The caller's out values are the last exchange's, whatever happens.
  std::uint8_t unusedSource = 0;
  std::uint16_t unusedLength = 0;
  std::uint8_t unusedResult = 0;
  std::uint8_t& source = (outSource != nullptr) ? *outSource : unusedSource;
  std::uint16_t& length = (outLength != nullptr) ? *outLength : unusedLength;
  std::uint8_t& result = (outResult != nullptr) ? *outResult : unusedResult;
  source = 0;
  length = 0;
  result = 0;

  if (data.data() == nullptr || data.size() > kTransferDataMax) return kRequestBadArgument;

  std::array<std::uint8_t, kAduMax> request{kAduHeader,       kServiceTransfer, kTransferSend,
                                            kTransferChannel, kTransferTarget,  kTransferDataTag,
                                            static_cast<std::uint8_t>(data.size() >> 8),
                                            static_cast<std::uint8_t>(data.size() & 0xFF)};
  constexpr std::size_t kHeader = 8;
  std::copy(data.begin(), data.end(), request.begin() + kHeader);
  const auto send = std::span<const std::uint8_t>(request.data(), kHeader + data.size());

  std::array<std::uint8_t, kAduMax> reply{};
  for (int resets = 0;; ++resets) {
    reply.fill(0);
    const int rc = SendRequest(portName, address, send, kExpectReply, &source, reply, &length,
                               &result);
    if (rc != kRequestOk) return rc;
    std::uint8_t state = 0;
    const bool needsReset = result == UpcallFrame &&
                            ParseTransferState(send, Received(reply, length), state) &&
                            state == kChannelNeedsReset;
    if (!needsReset) break;
    if (resets >= kTransferResetsMax) return kTransferFailed;
    if (ResetTransfer(portName, address) == 0) return kTransferFailed;
  }
  if (wait == 0) return 0;

  const std::array<std::uint8_t, 5> poll{kAduHeader, kServiceTransfer, kTransferResult,
                                         kTransferChannel, kTransferTarget};
  for (int polls = 0; polls < kTransferPolls; ++polls) {
    plat::sleep_ms(kTransferPollMs);
    reply.fill(0);
    const int rc =
        SendRequest(portName, address, poll, kExpectReply, &source, reply, &length, &result);
    if (rc != kRequestOk) return rc;
    std::uint8_t code = 0;
    std::span<const std::uint8_t> resultData;
    if (result != UpcallFrame ||
        !ParseTransferResult(poll, Received(reply, length), code, resultData)) {
      continue;  // not finished yet (or no result in the answer): ask again
    }
    const std::size_t kept = std::min(resultData.size(), replyBuffer.size());
    if (kept > 0) std::memcpy(replyBuffer.data(), resultData.data(), kept);
    length = static_cast<std::uint16_t>(kept);
    result = code;
    return 0;
  }
  return kTransferFailed;
}

bool ParseTransferState(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
                        std::uint8_t& state) {
  if (MatchReply(request, reply) != ReplyMatch::Answer) return false;
  return OctetAt(reply, kTransferStateOffset, state);
}

bool ParseTransferResult(std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> reply, std::uint8_t& code,
                         std::span<const std::uint8_t>& data) {
  std::uint8_t state = 0;
  if (!ParseTransferState(request, reply, state) || state != kChannelFinished ||
      !OctetAt(reply, kTransferResultOffset, code)) {
    return false;
  }
  data = {};
  if (reply.size() < kTransferDataOffset) return true;  // finished without result data
  const std::size_t declared =
      (std::size_t{reply[kTransferLengthOffset]} << 8) | reply[kTransferLengthOffset + 1];
  data = reply.subspan(kTransferDataOffset,
                       std::min(declared, reply.size() - kTransferDataOffset));
  return true;
}

}  // namespace svc
