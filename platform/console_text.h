// Console text rules that are the same on every system: the columns a
// code point takes, UTF-8 decoding, making outside texts printable and
// reading a number from a typed line. Shared by the console backends; not
// part of the console interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat::detail {

// Columns a code point takes: 2 for the wide East Asian blocks, 0 for
// combining marks, 1 otherwise.
std::size_t code_point_columns(std::uint32_t cp);

// Length of the well-formed UTF-8 sequence at the start of `s` (not empty)
// and its code point, or 0 when it is malformed.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp);

}  // namespace plat::detail
