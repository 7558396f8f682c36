// Feeds arbitrary octets to the tagged value decoder: it must never read
// past the message, never claim more octets than it was given, and every
// value it decodes in its plain wire form must encode back to the same
// octets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "services/tagged_value.h"

namespace {

void Quiet(std::string_view) {}

// True when the octets are the one wire form the encoder produces for them.
bool IsPlainForm(std::span<const std::uint8_t> wire) {
  switch (wire[0]) {
    case 7:
    case 15:
      return wire[1] == 1;
    case 9: {
      const std::size_t length = wire[1];
      const auto* zero = static_cast<const std::uint8_t*>(std::memchr(wire.data() + 2, 0, length));
      return length >= 1 && zero == wire.data() + 2 + length - 1;
    }
    case 10:
      return wire[1] != 255;
    case 14:
      return wire[1] < 64;
    default:  // fixed sizes, and the type octet alone for the rest
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  svc::SetValueMessageSink(&Quiet);
  const std::span<const std::uint8_t> message(data, size);
  std::array<char, 256> text{};
  svc::Value v;
  v.textBuffer = text;
  const std::uint16_t used = svc::DecodeValue(message, v);
  if (used > size) __builtin_trap();
  if (used == 0) return 0;

  const auto wire = message.first(used);
  if (!IsPlainForm(wire)) return 0;
  std::array<std::uint8_t, svc::kTaggedValueMax> out{};
  const std::size_t written = svc::EncodeValue(v, out);
  if (written != used || std::memcmp(out.data(), wire.data(), used) != 0) __builtin_trap();
  return 0;
}
