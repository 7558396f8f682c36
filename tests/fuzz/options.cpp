// Splits arbitrary octets into command-line words (at each zero octet) and
// parses them as ktflash's command line. Whatever the words, the result
// must say what to do: a port name the program can hold, an exit with
// status 0 and something to print, or status 2 with a one-line message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options/options.h"

namespace {

[[noreturn]] void Fault() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The words, each with its zero: the program's path first, as argv has it.
  std::vector<std::string> words{"ktflash"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);  // argv[argc], as the process gets it

  const opt::ParseResult r = opt::Parse(static_cast<int>(words.size()), argv.data());
  if (r.exitNow) {
    if (r.exitStatus == 0) {
      if (r.out.empty() || !r.err.empty()) Fault();
    } else if (r.exitStatus == opt::kUsageExitStatus) {
      if (r.err.empty() || r.err.find('\n') != r.err.size() - 1 || !r.out.empty()) Fault();
    } else {
      Fault();
    }
    return 0;
  }
  if (!r.out.empty() || !r.err.empty()) Fault();
  if (r.settings.portName.size() > opt::kPortNameMax) Fault();
  if (r.settings.portName.find('\0') != std::string::npos) Fault();
  // The same words as a span give the same settings.
  const opt::ParseResult again =
      opt::Parse(std::span<const char* const>(argv.data(), words.size()));
  if (again.settings.portName != r.settings.portName ||
      again.settings.address != r.settings.address ||
      again.settings.capturePath != r.settings.capturePath) {
    Fault();
  }
  return 0;
}
