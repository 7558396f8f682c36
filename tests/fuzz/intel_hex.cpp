// Reads arbitrary text as an Intel HEX file, as the image generator does.
// An image read must be whole blocks within the 32-bit address space; a
// file refused must be refused with exactly one message line naming the
// file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "firmware/tools/intel_hex.h"

namespace {

[[noreturn]] void Fault() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream problems;
  const auto image = imagegen::ReadIntelHex(in, "fuzz.hex", problems);
  const std::string said = problems.str();
  if (!image) {
    if (said.rfind("fuzz.hex", 0) != 0 || said.find('\n') != said.size() - 1) Fault();
    return 0;
  }
  if (!said.empty()) Fault();
  const std::size_t octets = image->data.size();
  if (octets == 0 || octets % imagegen::kBlockSize != 0 ||
      octets / imagegen::kBlockSize > imagegen::kMaxBlocks) {
    Fault();
  }
  if (std::uint64_t{image->firstAddress} + octets > 0x100000000ull) Fault();
  return 0;
}
