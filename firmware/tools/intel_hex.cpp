/*
 * Parses Intel HEX text one line at a time, checking each record's characters, length and checksum
 * before acting on its type. Address records set a base, and data records are appended only when
 * they continue exactly where the image so far ends. After the end-of-file record only blank lines
 * may follow. The whole image must then be a whole number of 128-octet blocks, at most kMaxBlocks.
 * The first fault is reported once and ends the read with an empty result.
 */
#include "firmware/tools/intel_hex.h"

#include <cstdio>

namespace imagegen {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Hex(std::uint64_t v, int digits) {
  char buf[32];
  // The * width pads to at least `digits`, so Hex(5, 2) gives "0x05" and Hex(0x1234, 2) gives
  // "0x1234".
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string DescribeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable characters other than the blank are quoted. The blank is named, and control
  // characters, 0x7F and octets from 0x80 up show as hex codes.
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  if (u == ' ') return "a blank";
  return Hex(u, 2);
}

std::optional<HexImage> ReadIntelHex(std::istream& in, const std::string& name,
                                     std::ostream& problems) {
  // The one problem, where it is: "name:line" or just "name".
  const auto Fail = [&](const std::string& file, std::size_t line, const std::string& problem) {
    problems << (line == 0 ? file : file + ":" + std::to_string(line)) << ": " << problem << "\n";
  };
  HexImage image;
  bool haveData = false;
  bool seenEnd = false;
  std::uint64_t base = 0;  // from the last 02 or 04 record
  std::uint64_t next = 0;  // where the next data octet must go
  std::size_t lineNo = 0;
  std::size_t endLine = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lineNo;
    // Dropping a trailing CR lets CRLF files read like LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (seenEnd) {
      Fail(name, lineNo, "record after the end-of-file record (line " + std::to_string(endLine) + ")");
      return std::nullopt;
    }
    if (line[0] != ':') {
      Fail(name, lineNo, "bad character " + DescribeChar(line[0]) + " at column 1: a record starts with ':'");
      return std::nullopt;
    }
    // Every character is checked before decoding, so the pair decoding below never meets a -1.
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (HexDigit(line[i]) < 0) {
        Fail(name, lineNo, "bad character " + DescribeChar(line[i]) + " at column " + std::to_string(i + 1) +
                               ": a record holds only hex digits after ':'");
        return std::nullopt;
      }
    }
    const std::size_t digits = line.size() - 1;
    // Ten digits are the five fixed octets: count, two address octets, type and checksum. An odd
    // count cannot form octets.
    if (digits % 2 != 0 || digits < 10) {
      Fail(name, lineNo, "record is cut short or malformed (" + std::to_string(digits) +
                             " hex digits; a record has an even number, at least 10)");
      return std::nullopt;
    }
    std::vector<std::uint8_t> rec(digits / 2);
    for (std::size_t i = 0; i < rec.size(); ++i) {
      rec[i] = static_cast<std::uint8_t>(HexDigit(line[1 + 2 * i]) * 16 + HexDigit(line[2 + 2 * i]));
    }
    const std::size_t count = rec[0];
    // For example, a count of 3 needs 8 octets, that is 16 hex digits.
    if (rec.size() != count + 5) {
      Fail(name, lineNo, "record length field says " + std::to_string(count) + " data octets but the record holds " +
                             std::to_string(rec.size() - 5));
      return std::nullopt;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < rec.size(); ++i) sum += rec[i];
    // This is the two's complement of the low byte of the sum. For example, a sum of 0x1F3 has low
    // byte 0xF3 and expects 0x0D, and a low byte of 0 expects 0.
    const auto expected = static_cast<std::uint8_t>((0x100u - (sum & 0xFFu)) & 0xFFu);
    if (rec.back() != expected) {
      Fail(name, lineNo, "record checksum is " + Hex(rec.back(), 2) + ", expected " + Hex(expected, 2));
      return std::nullopt;
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(rec[1] << 8 | rec[2]);
    const std::uint8_t type = rec[3];
    const std::uint8_t* payload = rec.data() + 4;
    auto needCount = [&](std::size_t n, const char* what) {
      if (count == n) return true;
      Fail(name, lineNo, std::string(what) + " record must hold " + std::to_string(n) + " data octets, not " +
                             std::to_string(count));
      return false;
    };
    switch (type) {
      case 0x00: {  // data
        // An empty data record adds nothing and does not fix firstAddress.
        if (count == 0) break;
        // For example, offset 0xFFF0 with 0x20 octets ends at 0x10010 and is refused instead of
        // wrapping.
        if (offset + count > 0x10000u) {
          Fail(name, lineNo, "data record runs past the end of its 64 KiB address window");
          return std::nullopt;
        }
        const std::uint64_t address = base + offset;
        // The first data fixes firstAddress. Later data must start exactly at `next`, so records
        // must come in ascending, touching order.
        if (!haveData) {
          image.firstAddress = static_cast<std::uint32_t>(address);
          next = address;
          haveData = true;
        } else if (address < next) {
          Fail(name, lineNo, "data at " + Hex(address, 8) + " overlaps data already given (the image so far ends at " +
                                 Hex(next, 8) + ")");
          return std::nullopt;
        } else if (address > next) {
          Fail(name, lineNo, "gap of " + std::to_string(address - next) + " octets in the image between " +
                                 Hex(next, 8) + " and " + Hex(address, 8));
          return std::nullopt;
        }
        // The start address is at most 0xFFFFFFFF (base 0xFFFF0000 plus offset 0xFFFF), but its
        // end can pass 2^32.
        if (address + count > 0x100000000ull) {
          Fail(name, lineNo, "data runs past the 32-bit address space");
          return std::nullopt;
        }
        image.data.insert(image.data.end(), payload, payload + count);
        next = address + count;
        break;
      }
      case 0x01:  // end of file
        if (!needCount(0, "end-of-file")) return std::nullopt;
        seenEnd = true;
        endLine = lineNo;
        break;
      case 0x02:  // extended segment address: base = segment * 16
        if (!needCount(2, "extended segment address")) return std::nullopt;
        // For example, segment 0x1234 gives base 0x12340. Each address record replaces the base
        // and does not add to it.
        base = static_cast<std::uint64_t>(payload[0] << 8 | payload[1]) << 4;
        break;
      case 0x04:  // extended linear address: upper 16 bits
        if (!needCount(2, "extended linear address")) return std::nullopt;
        // For example, 0x0800 gives base 0x08000000.
        base = static_cast<std::uint64_t>(payload[0] << 8 | payload[1]) << 16;
        break;
      // Start records are checked only for their length; their address is not kept.
      case 0x03:  // start segment address: where a CPU would start; not needed to load
        if (!needCount(4, "start segment address")) return std::nullopt;
        break;
      case 0x05:  // start linear address: likewise
        if (!needCount(4, "start linear address")) return std::nullopt;
        break;
      default:
        Fail(name, lineNo, "unsupported record type " + Hex(type, 2) +
                               " (supported: 00 data, 01 end of file, 02 and 04 address, 03 and 05 start)");
        return std::nullopt;
    }
  }
  // bad() separates a failed read from an ordinary end of input.
  if (in.bad()) {
    Fail(name, lineNo, "read error");
    return std::nullopt;
  }
  if (!seenEnd) {
    Fail(name, lineNo, "no end-of-file record (:00000001FF): the file may be cut short");
    return std::nullopt;
  }
  if (image.data.empty()) {
    Fail(name, 0, "the file holds no data");
    return std::nullopt;
  }
  // For example, 300 octets leave 44 over a whole block, or 84 missing.
  const std::size_t rest = image.data.size() % kBlockSize;
  if (rest != 0) {
    Fail(name, 0, "the image is " + std::to_string(image.data.size()) + " octets (" + Hex(image.firstAddress, 8) +
                      " to " + Hex(image.firstAddress + image.data.size() - 1, 8) +
                      "), not a whole number of 128-octet blocks: " + std::to_string(rest) + " octets too many or " +
                      std::to_string(kBlockSize - rest) + " missing");
    return std::nullopt;
  }
  // The limit comes from blockCount being 16 bits in the catalogue's records.
  if (image.data.size() / kBlockSize > kMaxBlocks) {
    Fail(name, 0, "the image has " + std::to_string(image.data.size() / kBlockSize) +
                      " blocks; an image holds at most " + std::to_string(kMaxBlocks));
    return std::nullopt;
  }
  return image;
}

}  // namespace imagegen
