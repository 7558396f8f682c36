// Whether a reply answers a request.
//
// The line gives a reply no number of its own: a controller's late answer to
// one question reaches us while we wait for the answer to the next, and
// nothing but its content tells the two apart. Every reply the controllers
// send repeats the head of the request it answers (the service, and for the
// parameter services the class, member and instance asked), so a reply is
// taken as the answer only when it repeats this request's head. A refusal
// (the service octet with its top bit set) answers only the request whose
// service it names, and only when whatever it repeats of the request
// matches.
//
// Nothing here waits or touches the bus; nothing reads past the end of
// either message.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace svc {

enum class ReplyMatch : std::uint8_t {
  Answer,        // repeats the request: this is its answer (which may hold no value)
  Refusal,       // the controller refused this request
  OtherRequest,  // a well-formed reply, but to some other request
  CutShort,      // ends before the part of the request a reply repeats
  NotAReply,     // not a reply message at all (empty, or octet 0 not 0x01)
};

// True when the reply is this request's outcome, whether taken or refused.
constexpr bool Answers(ReplyMatch m) { return m == ReplyMatch::Answer || m == ReplyMatch::Refusal; }

// Compares a reply with the request it may answer. `request` is the whole
// request message as it was sent.
ReplyMatch MatchReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

// A few words for a trace line: "the answer", "a reply to another request"...
std::string_view ReplyMatchText(ReplyMatch m);

// The loader's code for a refused block (01 8A): the controller must be
// powered off and on before it takes another.
inline constexpr std::uint8_t kBlockRefusedCode = 0x8A;
// The loader's refusal of its other services: 01 80, then the service.
inline constexpr std::uint8_t kLoaderRefusal = 0x80;

}  // namespace svc
