#include "services/tagged_value.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/console.h"

namespace svc {
namespace {

std::atomic<ValueMessageSink> g_messageSink{nullptr};

// The controller sent something this program does not fully understand; say
// so without a line end, as part of whatever the console shows next.
void ValueMessage(std::string_view text) {
  if (const ValueMessageSink sink = g_messageSink.load(std::memory_order_acquire)) {
    sink(text);
    return;
  }
  plat::con_write(std::string(text));
}

void SetTop8(Value& v, std::uint8_t b) {
  SetSlot(v, (Slot(v) & 0x00FFFFFFu) | (std::uint32_t{b} << 24));
}

void SetTop16(Value& v, std::uint8_t hi, std::uint8_t lo) {
  SetSlot(v, (Slot(v) & 0x0000FFFFu) | (std::uint32_t{hi} << 24) | (std::uint32_t{lo} << 16));
}

void SetLow16(Value& v, std::uint8_t hi, std::uint8_t lo) {
  SetSlot(v, (Slot(v) & 0xFFFF0000u) | (std::uint32_t{hi} << 8) | lo);
}

std::uint8_t Octet(std::uint32_t x, int shift) {
  return static_cast<std::uint8_t>((x >> shift) & 0xFFu);
}

// Copies a type 9 text (the L octets after the length) into the value's text
// buffer: up to the first zero or the L octets, whichever ends first, cut to
// the buffer and always zero-terminated.
void CopyText(std::span<const std::uint8_t> octets, Value& v) {
  if (v.textBuffer.empty()) {
    v.text = {};
    return;
  }
  const auto zero = std::find(octets.begin(), octets.end(), std::uint8_t{0});
  const auto length = static_cast<std::size_t>(zero - octets.begin());
  const std::size_t kept = std::min(length, v.textBuffer.size() - 1);
  std::memcpy(v.textBuffer.data(), octets.data(), kept);
  v.textBuffer[kept] = '\0';
  v.text = std::string_view(v.textBuffer.data(), kept);
}

}  // namespace

std::uint32_t Slot(const Value& v) {
  std::uint32_t slot = 0;
  std::memcpy(&slot, v.payload.data(), sizeof slot);
  return slot;
}

void SetSlot(Value& v, std::uint32_t slot) {
  std::memcpy(v.payload.data(), &slot, sizeof slot);
}

void SetNoValue(Value& v) {
  v.payload.fill(0);
  v.type = kTypeNone;
  v.text = {};
  v.array = {};
  if (!v.textBuffer.empty()) v.textBuffer[0] = '\0';
}

bool HasValue(const Value& v) { return v.type != kTypeNone && v.type != kTypeEmpty; }

void SetValueMessageSink(ValueMessageSink sink) {
  g_messageSink.store(sink, std::memory_order_release);
}

namespace {

// Octets the value at the start of `m` takes, type octet included (1 for the
// codes with no decoding, whose size nothing says); 0 when `m` is too short
// to hold its count.
std::size_t extent(std::span<const std::uint8_t> m) {
  switch (m[0]) {
    case kTypeU8:
    case kTypeS8:
      return 2;
    case kTypeU16:
    case kTypeS16:
    case kTypeWord16:
      return 3;
    case kTypeInt32:
    case kTypeInt32Alt:
    case kTypeFloat:
    case kTypeWord32:
      return 5;
    case kTypeTriple:
    case kTypeU16U8:
      return 4;
    case kTypeEnum:
    case kTypeText:
    case kTypeBytes:
      return m.size() < 2 ? 0 : std::size_t{m[1]} + 2;
    case kTypeWordList:
      // Counted as one count octet plus c + 1 element octets: the true size
      // for the single-element lists the controllers send.
      return m.size() < 2 ? 0 : std::size_t{m[1]} + 3;
    case kTypeQuadArray:
      return m.size() < 2 ? 0 : 4 * std::size_t{m[1]} + 2;
    default:  // 11, 16, 255 and the codes with no decoding
      return 1;
  }
}

}  // namespace

std::uint16_t TaggedValueSize(std::span<const std::uint8_t> m) {
  if (m.empty()) return 0;
  const std::uint8_t type = m[0];
  if (type == 0 || (type > kTypeWord16 && type != kTypeEmpty)) return 0;
  const std::size_t used = extent(m);
  return used == 0 || used > m.size() ? 0 : static_cast<std::uint16_t>(used);
}

std::uint16_t DecodeValue(std::span<const std::uint8_t> m, Value& v) {
  if (m.empty()) {
    return 0;
  }
  const std::uint8_t type = m[0];
  // Octets the value takes, type octet included; nothing is changed unless
  // the message holds all of them.
  const std::size_t used = extent(m);
  if (used == 0 || m.size() < used) {
    return 0;
  }

  switch (type) {
    case kTypeU8:
    case kTypeS8:
      SetTop8(v, m[1]);
      break;
    case kTypeU16:
    case kTypeS16:
      SetTop16(v, m[1], m[2]);
      break;
    case kTypeWord16:
      SetLow16(v, m[1], m[2]);
      break;
    case kTypeInt32:
    case kTypeInt32Alt:
    case kTypeFloat:
    case kTypeWord32:
      SetSlot(v, (std::uint32_t{m[1]} << 24) | (std::uint32_t{m[2]} << 16) |
                     (std::uint32_t{m[3]} << 8) | m[4]);
      break;
    case kTypeEnum:
      if (m[1] > 1) ValueMessage("EV.");
      if (m[1] >= 1) SetTop8(v, m[2]);  // an empty list has no value to take
      break;
    case kTypeWordList:
      if (m[1] > 1) ValueMessage("WEV");
      if (m[1] >= 1) SetTop16(v, m[2], m[3]);
      break;
    case kTypeText:
      CopyText(m.subspan(2, m[1]), v);
      break;
    case kTypeBytes:
    case kTypeQuadArray:
      v.array = m.subspan(1, used - 1);
      break;
    case kTypeNone:
    case kTypeEmpty:
      break;
    case kTypeTriple:
      SetSlot(v, m[1]);
      v.payload[4] = m[2];
      v.payload[5] = m[3];
      break;
    case kTypeU16U8:
      SetSlot(v, (Slot(v) & 0xFF000000u) | (std::uint32_t{m[3]} << 16) |
                     (std::uint32_t{m[1]} << 8) | m[2]);
      break;
    default:
      ValueMessage("BadRep");
      break;
  }
  v.type = type;
  return static_cast<std::uint16_t>(used);
}

std::size_t EncodeValue(const Value& v, std::span<std::uint8_t> out) {
  if (v.type < 0 || v.type > 255) {
    return 0;
  }
  std::array<std::uint8_t, kTaggedValueMax> buf{};
  std::size_t n = 0;
  const auto put = [&](std::uint8_t b) { buf[n++] = b; };
  const std::uint32_t s = Slot(v);

  put(static_cast<std::uint8_t>(v.type));
  switch (v.type) {
    case kTypeU8:
    case kTypeS8:
      put(Octet(s, 24));
      break;
    case kTypeU16:
    case kTypeS16:
      put(Octet(s, 24));
      put(Octet(s, 16));
      break;
    case kTypeInt32:
    case kTypeInt32Alt:
    case kTypeFloat:
    case kTypeWord32:
      put(Octet(s, 24));
      put(Octet(s, 16));
      put(Octet(s, 8));
      put(Octet(s, 0));
      break;
    case kTypeEnum:
      put(1);
      put(Octet(s, 24));
      break;
    case kTypeText: {
      const std::string_view text = v.text.substr(0, v.text.find('\0'));
      if (text.size() > 254) {
        return 0;  // its length octet could not say how long it is
      }
      put(static_cast<std::uint8_t>(text.size() + 1));
      for (const char c : text) put(static_cast<std::uint8_t>(c));
      put(0);
      break;
    }
    case kTypeBytes:
    case kTypeQuadArray: {
      if (v.array.empty()) {
        return 0;  // no count octet to send
      }
      const unsigned count = v.array[0];
      const auto octets = static_cast<std::uint8_t>(
          v.type == kTypeBytes ? count + 1 : 4 * count + 1);
      if (v.array.size() < octets) {
        return 0;
      }
      for (std::size_t i = 0; i < octets; ++i) put(v.array[i]);
      break;
    }
    case kTypeTriple:
      put(Octet(s, 0));
      put(v.payload[4]);
      put(v.payload[5]);
      break;
    case kTypeU16U8:
      put(Octet(s, 8));
      put(Octet(s, 0));
      put(Octet(s, 16));
      break;
    case kTypeWordList:
      put(1);
      put(Octet(s, 24));
      put(Octet(s, 16));
      break;
    case kTypeWord16:
      put(Octet(s, 8));
      put(Octet(s, 0));
      break;
    default:  // 0, 11, 16 and the codes above 18: the type octet alone
      break;
  }
  if (n > out.size()) {
    return 0;
  }
  std::copy_n(buf.begin(), n, out.begin());
  return n;
}

}  // namespace svc
