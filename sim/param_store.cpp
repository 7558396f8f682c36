#include "sim/param_store.h"

#include <bit>
#include <cstring>

namespace sim {

std::optional<std::size_t> tagged_size(std::span<const std::uint8_t> o) {
  if (o.empty()) return std::nullopt;
  std::size_t n = 0;
  switch (o[0]) {
    case 1:
    case 2:
      n = 2;
      break;
    case 3:
    case 4:
    case 18:
      n = 3;
      break;
    case 5:
    case 6:
    case 8:
    case 17:
      n = 5;
      break;
    case 7:  // count c, then c one-octet elements
      if (o.size() < 2) return std::nullopt;
      n = 2 + static_cast<std::size_t>(o[1]);
      break;
    case 9:   // length L (terminating zero included), then L octets
    case 10:  // count L, then L octets
      if (o.size() < 2) return std::nullopt;
      n = 2 + static_cast<std::size_t>(o[1]);
      break;
    case 11:
    case 16:
    case 255:
      n = 1;
      break;
    case 12:
    case 13:
      n = 4;
      break;
    case 14:  // count n, then n four-octet items
      if (o.size() < 2) return std::nullopt;
      n = 2 + 4 * static_cast<std::size_t>(o[1]);
      break;
    case 15:  // count c, then c two-octet numbers
      if (o.size() < 2) return std::nullopt;
      n = 2 + 2 * static_cast<std::size_t>(o[1]);
      break;
    default:
      return std::nullopt;
  }
  if (n > o.size()) return std::nullopt;
  return n;
}

bool tagged_valid(std::span<const std::uint8_t> tagged) {
  const auto n = tagged_size(tagged);
  if (!n || *n != tagged.size()) return false;
  // A text must end with its terminating zero and hold no other zero.
  if (tagged[0] == 9) {
    if (tagged[1] == 0 || tagged.back() != 0) return false;
    for (std::size_t i = 2; i + 1 < tagged.size(); ++i)
      if (tagged[i] == 0) return false;
  }
  return true;
}

Octets tagged_zero_like(std::span<const std::uint8_t> tagged) {
  if (tagged.empty()) return {};
  Octets z(tagged.begin(), tagged.end());
  switch (z[0]) {
    case 7:
    case 10:
    case 14:
    case 15:
      std::fill(z.begin() + 2, z.end(), 0);  // keep the count
      break;
    case 9:
      z = {9, 1, 0};
      break;
    default:
      std::fill(z.begin() + 1, z.end(), 0);
      break;
  }
  return z;
}

std::size_t integer_width(std::uint8_t type) {
  switch (type) {
    case 1:
    case 2:
      return 1;
    case 3:
    case 4:
    case 18:
      return 2;
    case 5:
    case 6:
    case 17:
      return 4;
    default:
      return 0;
  }
}

bool tagged_is_integer(std::span<const std::uint8_t> t) {
  if (!tagged_valid(t)) return false;
  if (integer_width(t[0]) != 0) return true;
  return (t[0] == 7 || t[0] == 15) && t[1] == 1;
}

std::optional<std::uint32_t> tagged_unsigned(std::span<const std::uint8_t> t) {
  if (!tagged_is_integer(t)) return std::nullopt;
  std::size_t first = 1;
  std::size_t width = integer_width(t[0]);
  if (t[0] == 7) {
    first = 2;
    width = 1;
  } else if (t[0] == 15) {
    first = 2;
    width = 2;
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | t[first + i];
  return v;
}

std::optional<Octets> tagged_integer(std::uint8_t type, std::uint32_t value) {
  Octets out{type};
  std::size_t width = integer_width(type);
  if (type == 7) {
    out.push_back(1);
    width = 1;
  } else if (type == 15) {
    out.push_back(1);
    width = 2;
  } else if (width == 0) {
    return std::nullopt;
  }
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

Octets tagged_text(std::string_view text) {
  Octets out;
  out.reserve(text.size() + 3);
  out.push_back(9);
  out.push_back(static_cast<std::uint8_t>(text.size() + 1));
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  return out;
}

std::string hex(std::span<const std::uint8_t> octets) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(octets.size() * 2);
  for (std::uint8_t b : octets) {
    s += kHex[b >> 4];
    s += kHex[b & 0x0F];
  }
  return s;
}

std::optional<Octets> parse_hex(std::string_view text) {
  Octets out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      if ((c == ' ' || c == ':') && high < 0) continue;
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

nlohmann::json tagged_to_json(std::span<const std::uint8_t> t) {
  if (!tagged_valid(t)) return hex(t);
  const std::uint8_t type = t[0];
  auto be = [&](std::size_t first, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | t[first + i];
    return v;
  };
  switch (type) {
    case 1:
    case 3:
    case 5:
    case 17:
    case 18:
      return be(1, integer_width(type));
    case 2:
      return static_cast<std::int8_t>(t[1]);
    case 4:
      return static_cast<std::int16_t>(be(1, 2));
    case 6:
      return static_cast<std::int32_t>(be(1, 4));
    case 7:
      if (t[1] == 1) return t[2];
      return hex(t.subspan(2));
    case 15:
      if (t[1] == 1) return be(2, 2);
      return hex(t.subspan(2));
    case 8: {
      const std::uint32_t bits = be(1, 4);
      const float f = std::bit_cast<float>(bits);
      if (f != f) return "nan";
      return f;
    }
    case 9:
      return std::string(reinterpret_cast<const char*>(t.data() + 2), t.size() - 3);
    case 12:
      return nlohmann::json::array({t[1], t[2], t[3]});
    case 13:
      return nlohmann::json::array({be(1, 2), t[3]});
    case 10:
    case 14:
      return hex(t.subspan(2));
    default:
      return nullptr;  // 11, 16, 255: no value
  }
}

std::size_t read_all_octets(const Instance& instance) {
  std::size_t n = 5;
  for (const auto& [number, m] : instance) {
    if (!m.tagged.empty() && m.tagged[0] == 16) continue;  // write-only
    n += 1 + m.tagged.size();
  }
  return n;
}

}  // namespace sim
