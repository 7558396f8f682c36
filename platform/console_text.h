// Console text rules that are the same on every system: the columns a
// code point takes, UTF-8 decoding, making outside texts printable and
// reading a number from a typed line. Shared by the console backends; not
// part of the console interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::detail {

// Columns a code point takes: 2 for the wide East Asian blocks, 0 for
// combining marks, 1 otherwise.
std::size_t code_point_columns(std::uint32_t cp);

// Length of the well-formed UTF-8 sequence at the start of `s` (not empty)
// and its code point, or 0 when it is malformed.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp);

// Longer typed lines keep their first part.
inline constexpr std::size_t kMaxLine = 4096;

// A backend's way of reading more input: appends what it read to `pending`
// and gives its count, 0 at the end of input, less than 0 on an error.
using ReadMore = long (*)(std::string& pending);

// Reads one typed line: takes it from `pending`, topped up by `read_more`,
// keeps only its first kMaxLine octets but consumes it all, and returns it
// without its line end (nor a carriage return before that). A last line
// without its line end still counts; nullopt when input ended (or failed)
// before any of the line came.
std::optional<std::string> read_line(std::string& pending, ReadMore read_more);
// A number typed on one line (read_line, then parse_number_line).
std::optional<long> read_number_line(std::string& pending, ReadMore read_more);

}  // namespace plat::detail
