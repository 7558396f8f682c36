#include "services/reply_match.h"

#include <algorithm>

#include "services/adu.h"

namespace svc {

namespace {

// How a reply compares with the octets it should repeat.
enum class Echo : std::uint8_t { Same, Different, Short };

// Compares reply[from .. to) with request[from .. to). A reply that ends
// before `to` is Short, unless what it has already differs.
Echo Repeats(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
             std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (i >= reply.size()) return Echo::Short;
    if (i >= request.size() || reply[i] != request[i]) return Echo::Different;
  }
  return Echo::Same;
}

// A reply that repeats the request's octets 2..`to` (after its own service
// octet): the answer when all are there and equal.
ReplyMatch AnswerRepeating(std::span<const std::uint8_t> request,
                           std::span<const std::uint8_t> reply, std::size_t to) {
  switch (Repeats(request, reply, 2, to)) {
    case Echo::Same:
      return ReplyMatch::Answer;
    case Echo::Different:
      return ReplyMatch::OtherRequest;
    case Echo::Short:
      return ReplyMatch::CutShort;
  }
  return ReplyMatch::OtherRequest;
}

// A refusal of a parameter service (the service octet with its top bit set)
// repeats as much of the request's head as the controller chose to: what it
// repeats must match, and it may stop anywhere.
ReplyMatch RefusalRepeating(std::span<const std::uint8_t> request,
                            std::span<const std::uint8_t> reply, std::size_t to) {
  const std::size_t have = std::min(reply.size(), to);
  return Repeats(request, reply, 2, have) == Echo::Same ? ReplyMatch::Refusal
                                                        : ReplyMatch::OtherRequest;
}

// Where the head a reply repeats ends, by service: a parameter service's
// reply repeats the request up to (not including) this octet.
std::size_t EchoEnd(std::span<const std::uint8_t> request) {
  const std::uint8_t service = request[1];
  switch (service) {
    case kServiceList:
      // 01 02 02: the classes; 01 02 03 class: the instances of a class.
      return (request.size() > 2 && request[2] == kListInstances) ? 4 : 3;
    case kServiceReadMember:
      return 6;  // 01 03 01 class member instance
    case kServiceWriteMember:
      return 5;  // 01 04 class member instance
    case kServiceReadInstance:
    case kServiceWriteInstance:
      return 4;  // 01 05 / 01 0A class instance
    case kServiceTransfer:
      return 5;  // 01 11 sub-code 02 0C
    default:
      return 2;  // the service alone
  }
}

// The replies of the parameter services (service codes below 0x80).
ReplyMatch MatchParameterReply(std::span<const std::uint8_t> request,
                               std::span<const std::uint8_t> reply) {
  const std::uint8_t service = request[1];
  const std::uint8_t got = reply[1];
  const std::size_t end = std::min(EchoEnd(request), request.size());
  if (got == static_cast<std::uint8_t>(service | kRefusedBit)) {
    return RefusalRepeating(request, reply, end);
  }
  if (got != service) return ReplyMatch::OtherRequest;
  switch (service) {
    case kServiceWriteMember:
    case kServiceWriteInstance:
      // A write may be answered with its service alone; a reply that goes on
      // must repeat what was written to.
      if (reply.size() == 2) return ReplyMatch::Answer;
      return AnswerRepeating(request, reply, end);
    default:
      return AnswerRepeating(request, reply, end);
  }
}

// The flash loader's services. Its refusals are 01 80 and the service, and
// a refused block is 01 8A. A prepared flash answers 01 ED, the code of the
// block service: a reply in the form of a block acknowledgement (01 ED and a
// flash address) is never taken for it, since a late block acknowledgement
// taken for a prepare would have blocks written over a flash never erased.
ReplyMatch MatchLoaderReply(std::span<const std::uint8_t> request,
                            std::span<const std::uint8_t> reply) {
  constexpr std::size_t kBlockAckLength = 6;  // 01 ED address(4)
  const std::uint8_t service = request[1];
  const std::uint8_t got = reply[1];
  if (got == kLoaderRefusal) {
    if (reply.size() == 2 || reply[2] == service) return ReplyMatch::Refusal;
    return ReplyMatch::OtherRequest;
  }
  switch (service) {
    case kServiceWriteBlock:
      if (got == kBlockRefusedCode) return ReplyMatch::Refusal;
      if (got != kServiceWriteBlock) return ReplyMatch::OtherRequest;
      // The acknowledgement names the block's flash address.
      return AnswerRepeating(request, reply, kBlockAckLength);
    case kServicePrepareFlash:
      if (got == kServiceWriteBlock) {
        return reply.size() == kBlockAckLength ? ReplyMatch::OtherRequest : ReplyMatch::Answer;
      }
      // Its own code echoed: the loader answered, but did not prepare.
      return got == kServicePrepareFlash ? ReplyMatch::Answer : ReplyMatch::OtherRequest;
    default:
      return got == service ? ReplyMatch::Answer : ReplyMatch::OtherRequest;
  }
}

}  // namespace

ReplyMatch MatchReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  if (reply.empty() || reply[0] != kAduHeader) return ReplyMatch::NotAReply;
  // A request we never could have sent answers nothing.
  if (request.size() < 2) return ReplyMatch::OtherRequest;
  if (reply.size() < 2) return ReplyMatch::CutShort;
  if (IsRefused(request[1])) return MatchLoaderReply(request, reply);
  return MatchParameterReply(request, reply);
}

std::string_view ReplyMatchText(ReplyMatch m) {
  switch (m) {
    case ReplyMatch::Answer:
      return "the answer";
    case ReplyMatch::Refusal:
      return "a refusal";
    case ReplyMatch::OtherRequest:
      return "a reply to another request";
    case ReplyMatch::CutShort:
      return "a reply cut short";
    case ReplyMatch::NotAReply:
      return "not a reply";
  }
  return "?";
}

}  // namespace svc
