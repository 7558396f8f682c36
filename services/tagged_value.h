// Tagged values: the wire form of one controller parameter (a type octet,
// then the value's octets, most significant first) and its decoded form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace svc {

// Type codes of the tagged value form.
inline constexpr std::int32_t kTypeU8 = 1;
inline constexpr std::int32_t kTypeS8 = 2;
inline constexpr std::int32_t kTypeU16 = 3;
inline constexpr std::int32_t kTypeS16 = 4;
inline constexpr std::int32_t kTypeInt32 = 5;
inline constexpr std::int32_t kTypeInt32Alt = 6;    // identity numbers come as 5 or 6
inline constexpr std::int32_t kTypeEnum = 7;        // count c, then c octets
inline constexpr std::int32_t kTypeFloat = 8;       // IEEE 754 single
inline constexpr std::int32_t kTypeText = 9;        // length L (zero included), L octets
inline constexpr std::int32_t kTypeBytes = 10;      // count L, then L octets
inline constexpr std::int32_t kTypeNone = 11;
inline constexpr std::int32_t kTypeTriple = 12;     // three 8-bit parts
inline constexpr std::int32_t kTypeU16U8 = 13;      // 16-bit, then 8-bit
inline constexpr std::int32_t kTypeQuadArray = 14;  // count n, then 4*n octets
inline constexpr std::int32_t kTypeWordList = 15;   // count c, then one 16-bit number
inline constexpr std::int32_t kTypeWriteOnly = 16;  // type octet alone; not readable
inline constexpr std::int32_t kTypeWord32 = 17;
inline constexpr std::int32_t kTypeWord16 = 18;
inline constexpr std::int32_t kTypeEmpty = 255;

// Largest encoded value: type 9 with a 254-character text (L = 255).
inline constexpr std::size_t kTaggedValueMax = 257;

// One decoded value.
//
// The first four payload octets, read as one 32-bit number in host order,
// are the value's slot (Slot / SetSlot). Types 1, 2, 7 use the slot's most
// significant octet; 3, 4, 15 its most significant 16 bits; 5, 6, 8, 17 all
// 32 bits (8 as the float's bit pattern); 13 and 18 its low 16 bits, 13 with
// its 8-bit number in the octet above them; 12 puts its first part in the
// whole slot and the other two in payload[4] and payload[5].
struct Value {
  std::array<std::uint8_t, 6> payload{};
  std::int32_t type = 0;

  // Type 9. Decoding copies the text into textBuffer (cut to fit, always
  // zero-terminated; nothing is copied when it is empty) and points `text` at
  // the copy. Encoding sends `text` up to its first zero.
  std::span<char> textBuffer{};
  std::string_view text{};

  // Types 10 and 14: the count octet and the items after it. Decoding points
  // it into the message, so it is valid only as long as the message is.
  std::span<const std::uint8_t> array{};
};

std::uint32_t Slot(const Value& v);
void SetSlot(Value& v, std::uint32_t slot);

// What a read that did not succeed leaves: type 11 (no value), an empty
// slot and payload, no text and no array. The text buffer stays the
// caller's.
void SetNoValue(Value& v);
// True unless the value is "no value" (type 11 or 255).
bool HasValue(const Value& v);

// Decodes the tagged value at the start of `message`, which runs to the end
// of the received message. Returns the octets used, the type octet included.
//
// Returns 0 and leaves `v` untouched when the message is empty or ends
// before the value does. An unknown type code (0, 16, 19..254) prints
// "BadRep", sets v.type and uses 1 octet, so a walk over a member list goes
// on one octet later; types 7 and 15 with more than one element print "EV."
// or "WEV" and keep the first element.
std::uint16_t DecodeValue(std::span<const std::uint8_t> message, Value& v);

// The octets the tagged value at the start of `message` takes, type octet
// included, read as DecodeValue reads it but without decoding or printing
// anything. 0 when the message ends before the value does, or when its type
// code is none of the form's (0, 19..254): then nothing says how long the
// value is.
std::uint16_t TaggedValueSize(std::span<const std::uint8_t> message);

// Encodes `v` at the start of `out`. Returns the octets written, the type
// octet included; 0, with nothing written, when the value does not fit in
// `out`, when its type is not an octet, when a type 9 text is longer than 254
// characters, or when a type 10 / 14 array holds fewer octets than its count
// says. Types 10 and 14 compute their octet count in 8 bits as the
// controllers expect (count 255 / 64 wrap): keep counts below those limits.
// Types 17 and 18 are written most significant octet first, as they are
// read.
std::size_t EncodeValue(const Value& v, std::span<std::uint8_t> out);

// Where "EV.", "WEV" and "BadRep" go: standard output unless a sink is set
// (null puts standard output back). Process-wide; safe to call from any
// thread.
using ValueMessageSink = void (*)(std::string_view text);
void SetValueMessageSink(ValueMessageSink sink);

}  // namespace svc
