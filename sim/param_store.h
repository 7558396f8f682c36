// A simulated controller's parameter store: classes, instances and members,
// each member kept in its wire form (a tagged value: type octet, then the
// value's octets, most significant first), so that what a test reads back is
// exactly what went over the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using Octets = std::vector<std::uint8_t>;

// Size of the tagged value at the start of `octets` (type octet included),
// or nothing when the type is unknown or the octets end before the value.
// Types 7 and 15 carry a count of elements (one octet and two octets each).
std::optional<std::size_t> tagged_size(std::span<const std::uint8_t> octets);

// True for a complete, well-formed tagged value of exactly this length.
bool tagged_valid(std::span<const std::uint8_t> tagged);

// The value with every octet after the type (and counts) cleared: numbers 0,
// texts empty, arrays of the same length with zero items. What a member
// holds after a factory reset when its scenario names no default.
Octets tagged_zero_like(std::span<const std::uint8_t> tagged);

// Readable form of a tagged value for summaries: numbers as numbers, texts
// as strings, everything else as hex.
nlohmann::json tagged_to_json(std::span<const std::uint8_t> tagged);

// Integer types: 1, 2 (8-bit), 3, 4, 18 (16-bit), 5, 6, 17 (32-bit), and
// the one-element enumeration (7) and word list (15).
bool tagged_is_integer(std::span<const std::uint8_t> tagged);
// The unsigned value of an integer tagged value.
std::optional<std::uint32_t> tagged_unsigned(std::span<const std::uint8_t> tagged);
// Builds a tagged value of an integer type (1..6, 17, 18, 7 and 15 with one
// element). Nothing when the type is not one of these.
std::optional<Octets> tagged_integer(std::uint8_t type, std::uint32_t value);
Octets tagged_text(std::string_view text);  // type 9, with its terminating zero

// Value octets width of a fixed-size integer type; 0 otherwise.
std::size_t integer_width(std::uint8_t type);

std::string hex(std::span<const std::uint8_t> octets);
// Parses hex digits (spaces allowed between octets); nothing when malformed.
std::optional<Octets> parse_hex(std::string_view text);

struct Member {
  Octets tagged;             // current value (wire form)
  Octets factory;            // value after a factory reset
  bool read_only = false;    // writes are refused
  std::size_t max_octets = 0;  // largest tagged value accepted by a write
};

using Instance = std::map<std::uint8_t, Member>;        // member number -> member
using ClassTable = std::map<std::uint8_t, Instance>;    // instance number -> instance
using Store = std::map<std::uint8_t, ClassTable>;       // class number -> class

// Octets a read-all reply of this instance takes: 01 05 c i n, then member
// number and value for each readable member.
std::size_t read_all_octets(const Instance& instance);

}  // namespace sim
