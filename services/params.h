// The operations with which the program talks to one controller at one bus
// address: ping it, read or write one parameter (class, member, instance),
// read its identity (or its flash loader's), commit its settings and wait
// until it has settled, and push data through its transfer channel.
//
// Each builds one request message, sends it with the blocking SendRequest
// on the calling thread and reads the reply fields it relies on, never past
// the end of the reply. Two threads may use them on the same port; their
// requests then complete in queue order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "services/device_record.h"
#include "services/tagged_value.h"

namespace svc {

// PingDevice results.
inline constexpr int kPingNoAnswer = 0;
inline constexpr int kPingController = 1;
inline constexpr int kPingLoader = 2;

// ReadMember: 0 read, 1..4 the link status of a failed exchange (4 also
// when the request could not be made), and:
inline constexpr int kReadNoValue = 5;  // refused, or the reply holds no whole value
// The reply answers another request (a late answer to an earlier one). The
// exchange sets such a reply aside and waits on, so a caller sees this only
// from the parser itself.
inline constexpr int kReadNotTheAnswer = 6;

// WriteMember results besides 0 and SendRequest's -1, -2, -3.
inline constexpr int kWriteFailedExchange = -7;  // no reply, a damaged or short one
inline constexpr int kWriteRefused = -8;

// TransferRequest: the channel could not be reset or gave no result.
inline constexpr int kTransferFailed = -2;

// Longest data one TransferRequest carries: the 8 octets in front of it
// and the data fill one frame.
inline constexpr std::size_t kTransferDataMax = 493;

// Reply buffers of the operations.
inline constexpr std::size_t kWriteReplyMax = 64;
inline constexpr std::size_t kResetReplyMax = 32;
// The write request is built in 64 octets: 5 of header, 59 for the value.
inline constexpr std::size_t kWriteRequestMax = 64;

// A link status that no exchange ends with: the request was never made (no
// such port, a full queue). The other values are the link's (UpcallStatus):
// 0 a reply came, 1 no reply, 2 a damaged reply, 3 postponed, 4 unexpected.
inline constexpr std::uint8_t kNotExchanged = 255;

// True when the exchange saw a reply that did not arrive whole (a bad check,
// a frame cut short): a controller is there, asking again may get through.
constexpr bool ReplyDamaged(std::uint8_t linkStatus) { return linkStatus == 2; }

// 0 no answer, 1 a controller answered, 2 its flash loader answered (a
// reply too short to hold octet 3, or one whose octet 3 is 0xCC).
// *outLinkStatus (when given) tells how the exchange ended, so that a scan
// can tell a silent address from a damaged answer.
int PingDevice(std::string_view portName, std::uint8_t address,
               std::uint8_t* outLinkStatus = nullptr);

// Reads one member into v. A type 9 text goes to v.textBuffer (give it
// one); the octets of types 10 and 14 are not kept (v.array is left empty),
// as the reply they point into ends with the call. Whenever the result is
// not 0, v holds no value (NoValue: type 11, slot 0, no text): nothing of
// a failed exchange is ever taken for the member's value.
int ReadMember(std::string_view portName, std::uint8_t address, std::uint8_t cls,
               std::uint8_t member, std::uint8_t instance, Value& v);

// 0 accepted; -1 (also: the value does not fit the 59 octets of the
// request, or cannot be encoded), -2, -3 as SendRequest; -7 the exchange
// failed; -8 the controller refused.
int WriteMember(std::string_view portName, std::uint8_t address, std::uint8_t cls,
                std::uint8_t member, std::uint8_t instance, Value v);

// Reads the identity members of class 1 into d: 1 read, 0 failed (d is
// then unchanged: a refusal or a reply to another request fills nothing). Members the reply does not list keep their old values;
// texts keep at most 31 characters.
// *outLinkStatus as for PingDevice.
int ReadIdentity(std::string_view portName, std::uint8_t address, std::uint8_t instance,
                 DeviceRecord& d, std::uint8_t* outLinkStatus = nullptr);

// The flash loader's identity: its hardware id and model text. 1 read,
// 0 failed (d unchanged).
int ReadLoaderIdentity(std::string_view portName, std::uint8_t address, DeviceRecord& d,
                       std::uint8_t* outLinkStatus = nullptr);

// How long CommitSettings waits between readings of the settle indicator,
// and at most in all.
struct CommitTiming {
  std::uint32_t pollMs = 5000;
  std::uint32_t limitMs = 60000;
};

// Writes the commit command (class 17 member 51 := enumeration 106), then
// reads class 16 member 9 every 5 s until two readings in a row agree (the
// first is compared with the command value): 1 settled, 0 a reading failed
// or 60 s passed. Only readings that came are compared.
int CommitSettings(std::string_view portName, std::uint8_t address);
int CommitSettings(std::string_view portName, std::uint8_t address, const CommitTiming& timing);

// Sends data through the transfer channel and, when wait is not 0, polls
// for its result (5 polls, 50 ms apart). Out pointers may be null; they are
// set to 0 first. 0 done (with wait: *outResult is the channel's result code
// and the result data, cut to replyBuffer, is in replyBuffer with
// *outLength octets); a negative SendRequest code (-1 also for data longer
// than kTransferDataMax); -2 the channel reset failed, kept asking for a
// reset, or gave no result.
int TransferRequest(std::string_view portName, std::uint8_t address,
                    std::span<const std::uint8_t> data, std::uint8_t wait,
                    std::uint8_t* outSource, std::span<std::uint8_t> replyBuffer,
                    std::uint16_t* outLength, std::uint8_t* outResult);

// Resets the transfer channel (sub-codes 1, then 2 a second later).
// 1 reset, 0 failed.
int ResetTransfer(std::string_view portName, std::uint8_t address);

// --- Reading the replies. ---
//
// What the operations above make of a reply that came (link status 0):
// `request` is the request as it was sent, `reply` holds exactly the octets
// that arrived. Each first checks that the reply answers the request
// (reply_match.h) and reads nothing of a reply that does not. Nothing here
// waits or touches the bus, and nothing reads past the end of either.

// PingDevice: kPingNoAnswer for a reply to another request; else
// kPingLoader for a reply too short to hold octet 3 or with 0xCC there, and
// kPingController for the others.
int ParsePingReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

// ReadMember: 0 with the value in v (types 10 and 14 point into `reply`),
// kReadNoValue for a refusal or a reply without a whole value,
// kReadNotTheAnswer for a reply to another request. v holds no value
// (NoValue) unless the result is 0.
int ParseReadMemberReply(std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> reply, Value& v);

// WriteMember: 0 accepted, kWriteRefused, or kWriteFailedExchange for a reply
// that does not answer the write.
int ParseWriteMemberReply(std::span<const std::uint8_t> request,
                          std::span<const std::uint8_t> reply);

// ReadIdentity: 1 with the members listed stored in d, 0 (d unchanged) when
// the reply does not answer the request, is a refusal, or its member list is
// missing or ends too soon.
int ParseIdentityReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
                       DeviceRecord& d);

// ReadLoaderIdentity: 1 with the hardware id and the model text stored in d,
// 0 (d unchanged) for a reply that does not answer the request, a refusal,
// or one without the hardware id octet.
int ParseLoaderIdentityReply(std::span<const std::uint8_t> request,
                             std::span<const std::uint8_t> reply, DeviceRecord& d);

// A transfer channel reply: its state octet, when the reply answers the
// request and has one.
bool ParseTransferState(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
                        std::uint8_t& state);

// A transfer result poll's reply: true when it answers the poll, the channel
// has finished and gives its result code; `data` is then the result data the
// reply holds (no more than it declares, possibly none), pointing into
// `reply`.
bool ParseTransferResult(std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> reply, std::uint8_t& code,
                         std::span<const std::uint8_t>& data);

}  // namespace svc
