// The console's text rules, the same on a Linux terminal and a Windows
// console (platform/console_text.h).
#include "platform/console_text.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "platform/console.h"

namespace plat {
namespace detail {

// Columns a code point takes: 2 for the wide East Asian blocks, 0 for
// combining marks, 1 otherwise. Enough to keep a table straight for the
// texts a controller can hold; not a full Unicode width table.
std::size_t code_point_columns(std::uint32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0xFE00 && cp <= 0xFE0F)) {
    return 0;
  }
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when it is malformed (a stray continuation octet, a sequence
// cut short, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace detail

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

using detail::code_point_columns;
using detail::utf8_sequence;

PrintableText con_printable(std::string_view raw, bool utf8) {
  PrintableText out;
  out.text.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      out.text += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
      ++out.columns;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8 ? utf8_sequence(raw.substr(i), cp) : 0;
    if (n == 0 || (cp >= 0x80 && cp <= 0x9F)) {
      // Malformed, a C1 control, or any high octet on a console that would
      // show it through some other code page.
      out.text += '?';
      ++out.columns;
      i += (n == 0) ? 1 : n;
      continue;
    }
    out.text.append(raw.substr(i, n));
    out.columns += code_point_columns(cp);
    i += n;
  }
  return out;
}

PrintableText con_printable(std::string_view raw) { return con_printable(raw, con_utf8()); }

std::string con_right_aligned(std::string_view raw, std::size_t width) {
  PrintableText p = con_printable(raw);
  if (p.columns >= width) return std::move(p.text);
  return std::string(width - p.columns, ' ') + p.text;
}

std::optional<long> parse_number_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  const std::size_t digits = i;
  long long value = 0;
  bool too_big = false;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (!too_big) {
      value = value * 10 + (line[i] - '0');
      if (value > static_cast<long long>(INT_MAX) + 1) too_big = true;
    }
    ++i;
  }
  if (i == digits || too_big) return std::nullopt;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<long>(value);
}

std::optional<std::string> detail::read_line(std::string& pending, ReadMore read_more) {
  std::string line;
  for (;;) {
    const std::size_t nl = pending.find('\n');
    const std::size_t take = nl == std::string::npos ? pending.size() : nl;
    if (line.size() < kMaxLine) line.append(pending, 0, std::min(take, kMaxLine - line.size()));
    pending.erase(0, nl == std::string::npos ? take : nl + 1);
    if (nl != std::string::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // typed on Windows
      return line;
    }
    const long r = read_more(pending);
    if (r <= 0) {
      // Input has ended: a last line without its line end still counts.
      if (r == 0 && !line.empty()) return line;
      return std::nullopt;
    }
  }
}

std::optional<long> detail::read_number_line(std::string& pending, ReadMore read_more) {
  const std::optional<std::string> line = read_line(pending, read_more);
  if (!line) return std::nullopt;
  return parse_number_line(*line);
}

}  // namespace plat
