#include "options/options.h"

#include <cstdint>
#include <limits>
#include <mutex>

#ifndef KT_VERSION
#define KT_VERSION "0.0.0"
#endif

namespace opt {
namespace {

// The process-wide settings. Written by Install at start-up, read by the
// queries from any thread (the link threads ask for the trace flag), so the
// reads and the one write go through a lock.
std::mutex g_lock;
Settings g_settings;

constexpr char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsUpperCased(std::string_view value, std::string_view upper) {
  if (value.size() != upper.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (ToUpperAscii(value[i]) != upper[i]) return false;
  }
  return true;
}

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of the first word that carries `letter` as a short option
// ("-<letter>..."), or none when no word does. A word that is only the
// prefix gives an empty value, which the callers treat as not given.
std::optional<std::string_view> FindShortOption(std::span<const char* const> words, char letter) {
  for (const char* word : words) {
    if (word == nullptr) continue;
    const std::string_view w(word);
    if (w.size() >= 2 && w[0] == '-' && w[1] == letter) return w.substr(2);
  }
  return std::nullopt;
}

// A word of the command line as a message quotes it: its control
// characters written as \xHH, so that the message stays one line and puts
// nothing on the terminal but text.
std::string Shown(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      constexpr char kDigits[] = "0123456789ABCDEF";
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string UsageHint() {
  return std::string("try '") + std::string(kProgramName) + " --help'";
}

// One RTS delay of --rs485: 1 to 3 decimal digits, at most kRs485DelayMaxMs.
std::optional<std::uint32_t> ReadDelay(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > kRs485DelayMaxMs) return std::nullopt;
  return v;
}

// "--rs485" or "--rs485=BEFORE,AFTER"; none for anything else.
std::optional<Rs485Option> ReadRs485(std::string_view word) {
  constexpr std::string_view kName = "--rs485";
  if (word == kName) return Rs485Option{true, 0, 0};
  if (word.size() <= kName.size() + 1 || word.substr(0, kName.size() + 1) != "--rs485=") {
    return std::nullopt;
  }
  const std::string_view value = word.substr(kName.size() + 1);
  const auto comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto before = ReadDelay(value.substr(0, comma));
  const auto after = ReadDelay(value.substr(comma + 1));
  if (!before || !after) return std::nullopt;
  return Rs485Option{true, *before, *after};
}

}  // namespace

std::uint8_t ConvertAddress(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  // Read as the C library reads a decimal int: beyond the 32-bit range the
  // value sticks at the nearest limit instead of overflowing.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (magnitude < kLimit) magnitude = magnitude * 10 + (value[i] - '0');
  }
  std::int64_t number = negative ? -magnitude : magnitude;
  if (number > std::numeric_limits<std::int32_t>::max()) number = std::numeric_limits<std::int32_t>::max();
  if (number < std::numeric_limits<std::int32_t>::min()) number = std::numeric_limits<std::int32_t>::min();
  // Kept in 8 bits: 300 -> 44, -1 -> 255.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(number)) & 0xFFu);
}

Switch ReadYesNo(std::string_view value) {
  if (EqualsUpperCased(value, "YES")) return Switch::Yes;
  if (EqualsUpperCased(value, "NO")) return Switch::No;
  return Switch::NotGiven;
}

std::string VersionText() { return std::string(kProgramName) + " " + KT_VERSION + "\n"; }

std::string UsageText() {
  return
      "Usage: ktflash [-cPORT] [-aADDRESS] [-pyes|no] [-fyes|no] [-byes|no] [-vyes|no]\n"
      "               [--trace] [--capture=FILE] [--rs485[=BEFORE,AFTER]]\n"
      "       ktflash --help | --version\n"
      "\n"
      "Upgrades the firmware of KT-LINE controllers on an RS-485 bus. Without options\n"
      "it lists the firmware images it carries and the serial ports, scans a port for\n"
      "controllers and lets you choose which to upgrade. Each controller's settings are\n"
      "saved to a backup file in the current directory before programming and written\n"
      "back afterwards. After an interruption, run ktflash again in the same directory:\n"
      "a kept backup file is used. Each run adds a report to ktflash-report.txt.\n"
      "\n"
      "Options are single words with the value glued on: -cttyUSB0, not -c ttyUSB0.\n"
      "  -cPORT     serial port to use, e.g. -cttyUSB0 or -c/dev/ttyUSB0 (at most 20\n"
      "             characters). With it, ktflash scans that port (bus addresses 4 to\n"
      "             64), upgrades only the controller at the -a address and ends.\n"
      "  -aADDRESS  bus address of that controller, in decimal (default 0; the value is\n"
      "             kept in 8 bits, so 300 means 44). 255 means no preselection.\n"
      "  -pno       after programming, do not wait for the controller to come back and\n"
      "             do not restore its settings.\n"
      "  -fno       skip the final parameter write after programming, and the check for\n"
      "             another controller at zone 1 (bus address 16) that comes with it.\n"
      "  -bno       make no settings backup before programming (none is restored).\n"
      "  -vyes      print the version banner at start.\n"
      "  yes and no may be written in any case (-bNO, -bno); any other value counts as\n"
      "  not given: -p, -f and -b then stay on and -v stays off. When an option appears\n"
      "  more than once, the first word decides; a word that is only the prefix (-b)\n"
      "  counts as not given. Unknown short words are ignored.\n"
      "\n"
      "Long options:\n"
      "  --help          print this text and exit\n"
      "  --version       print the program's version and exit\n"
      "  --capture=FILE  record every frame on the line to FILE (pcap, for Wireshark)\n"
      "  --trace         print each request message sent to a controller in hex, and\n"
      "                  the mode of each port opened\n"
      "  --rs485[=BEFORE,AFTER]\n"
      "                  for a serial port of the computer itself wired to an RS-485\n"
      "                  transceiver (not a USB adapter): turn on the kernel's RS-485\n"
      "                  mode, in which RTS switches the transmitter on for each frame;\n"
      "                  BEFORE and AFTER are the RTS delays in ms (0 to 100, default\n"
      "                  0,0). Linux only\n"
      "\n"
      "Environment:\n"
      "  KTFLASH_PORTS      more serial device paths for the port menu, separated by\n"
      "                     ':' (';' on Windows), for example pseudo-terminals of a\n"
      "                     bus simulator\n"
      "  KTFLASH_STATE_DIR  directory where ktflash keeps the identities of the\n"
      "                     controllers it has found, so that a controller left in its\n"
      "                     flash loader by an interrupted run is recognised (default:\n"
      "                     the user's state directory, $XDG_STATE_HOME or\n"
      "                     ~/.local/state). On Windows they are kept in the registry\n"
      "                     and this is not used.\n"
      "\n"
      "  KTFLASH_SIM_TIMING=fast  shortens the fixed pauses of an upgrade, for runs\n"
      "                     against the simulator only\n"
      "\n"
      "Exit status: 0 when the dialogue ends, 1 when the current directory is not\n"
      "writable, 2 for a command-line error, 3 when the port of -c cannot be opened,\n"
      "4 when a chosen controller did not end as asked, 5 when a controller refused a\n"
      "firmware block (power it off and on, then run again).\n";
}

ParseResult Parse(std::span<const char* const> words) {
  ParseResult r;
  Settings& s = r.settings;

  // Short options, each prefix looked up on its own in this order.
  if (auto v = FindShortOption(words, 'c'); v && !v->empty()) {
    if (v->size() <= kPortNameMax) {
      s.portName = std::string(*v);
    } else {
      r.exitNow = true;
      r.exitStatus = kUsageExitStatus;
      r.err = std::string(kProgramName) + ": the port name in '-c" + Shown(*v) +
              "' is longer than " + std::to_string(kPortNameMax) +
              " characters, the most this program can use; name the device itself, such as "
              "-cttyUSB0 (ls -l /dev/serial/by-id/ shows which one a long name stands for)\n";
      return r;
    }
  }
  if (auto v = FindShortOption(words, 'a'); v && !v->empty()) s.address = ConvertAddress(*v);
  if (auto v = FindShortOption(words, 'p'); v && !v->empty()) s.reconnect = ReadYesNo(*v);
  if (auto v = FindShortOption(words, 'f'); v && !v->empty()) s.finalWrite = ReadYesNo(*v);
  if (auto v = FindShortOption(words, 'b'); v && !v->empty()) s.backup = ReadYesNo(*v);
  if (auto v = FindShortOption(words, 'v'); v && !v->empty()) s.banner = ReadYesNo(*v);

  // Long options, from the first word after the program's path. The first
  // of --help, --version or a bad word decides; --capture, --rs485 and
  // --trace given more than once: the first --capture and the first --rs485
  // decide, like the short options.
  constexpr std::string_view kCapture = "--capture";
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == nullptr) continue;
    const std::string_view w(words[i]);
    if (w.size() < 2 || w[0] != '-' || w[1] != '-') continue;
    if (w == "--help") {
      r.exitNow = true;
      r.exitStatus = 0;
      r.out = UsageText();
      break;
    }
    if (w == "--version") {
      r.exitNow = true;
      r.exitStatus = 0;
      r.out = VersionText();
      break;
    }
    if (w == "--trace") {
      s.trace = true;
      continue;
    }
    if (w.substr(0, 7) == "--rs485" && (w.size() == 7 || w[7] == '=')) {
      const std::optional<Rs485Option> rs485 = ReadRs485(w);
      if (!rs485) {
        r.exitNow = true;
        r.exitStatus = kUsageExitStatus;
        r.err = std::string(kProgramName) + ": '" + Shown(w) +
                "' wants the RTS delays before and after sending, in ms from 0 to " +
                std::to_string(kRs485DelayMaxMs) + ", as in --rs485=0,0 (or --rs485 alone); " +
                UsageHint() + "\n";
        break;
      }
      if (!s.rs485.on) s.rs485 = *rs485;  // the first decides, as for --capture
      continue;
    }
    if (w.substr(0, kCapture.size()) == kCapture &&
        (w.size() == kCapture.size() || w[kCapture.size()] == '=')) {
      const std::string_view file = w.size() > kCapture.size() ? w.substr(kCapture.size() + 1) : "";
      if (file.empty()) {
        r.exitNow = true;
        r.exitStatus = kUsageExitStatus;
        r.err = std::string(kProgramName) + ": '" + Shown(w) +
                "' needs a file name, as in --capture=line.pcap; " + UsageHint() + "\n";
        break;
      }
      if (s.capturePath.empty()) s.capturePath = std::string(file);
      continue;
    }
    r.exitNow = true;
    r.exitStatus = kUsageExitStatus;
    r.err = std::string(kProgramName) + ": unknown option '" + Shown(w) + "'; " + UsageHint() + "\n";
    break;
  }
  return r;
}

ParseResult Parse(int argc, const char* const* argv) {
  if (argc <= 0 || argv == nullptr) return Parse(std::span<const char* const>{});
  return Parse(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}

ParseResult ParseOptions(int argc, const char* const* argv) {
  ParseResult r = Parse(argc, argv);
  if (!r.exitNow) Install(r.settings);
  return r;
}

void Install(const Settings& settings) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_settings = settings;
}

bool PortAndAddressGiven(const Settings& s) { return !s.portName.empty() && s.address != kNoAddress; }

std::optional<std::string> PortName(const Settings& s) {
  if (!PortAndAddressGiven(s)) return std::nullopt;
  return s.portName;
}

bool PortAndAddressGiven() {
  std::lock_guard<std::mutex> guard(g_lock);
  return PortAndAddressGiven(g_settings);
}

std::optional<std::string> PortName() {
  std::lock_guard<std::mutex> guard(g_lock);
  return PortName(g_settings);
}

std::uint8_t Address() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.address;
}

Switch ReconnectSwitch() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.reconnect;
}

Switch FinalWriteSwitch() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.finalWrite;
}

Switch BackupSwitch() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.backup;
}

Switch BannerSwitch() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.banner;
}

std::string CapturePath() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.capturePath;
}

bool TraceEnabled() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.trace;
}

Rs485Option Rs485() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_settings.rs485;
}

}  // namespace opt
