// The Intel HEX reader of ktimagegen, on its own so that it can be tested
// and fuzzed without files: it reads from any stream and reports its one
// problem to any stream.
//
// This is build-time host code: the standard library's streams and nothing
// else.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace imagegen {

inline constexpr std::size_t kBlockSize = 128;
inline constexpr std::size_t kMaxBlocks = 65535;  // blockCount is 16-bit

// The data of an image, without gap, from its first address.
struct HexImage {
  std::uint32_t firstAddress = 0;
  std::vector<std::uint8_t> data;
};

// Reads an Intel HEX file. Every record is checked (characters, length,
// checksum, record type), the data must run without gap or overlap within
// the 32-bit address space and fill a whole number of 128-octet blocks, at
// most kMaxBlocks. The first fault is written to `problems` as
// "name:line: problem" (or "name: problem") with a line end, and the result
// is empty.
std::optional<HexImage> ReadIntelHex(std::istream& in, const std::string& name,
                                     std::ostream& problems);

// The value of a hex digit, or -1.
int HexDigit(char c);
// "0x" and `digits` upper-case hex digits (more when the value needs them).
std::string Hex(std::uint64_t v, int digits);
// A character as a message shows it: 'c', "a blank" or its hex code.
std::string DescribeChar(char c);

}  // namespace imagegen
