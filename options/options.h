// Command-line options: six one-word short options that preselect a port and
// a controller and switch steps of the upgrade on or off, plus the program's
// own long options (--help, --version, --capture=FILE, --trace,
// --rs485[=BEFORE,AFTER]).
//
// A short option is one word: a two-character prefix with its value glued to
// it ("-cttyUSB0", "-a17", "-bnO"). Each prefix is looked up on its own, in
// the order -c -a -p -f -b -v, over all words, the program's path included;
// the first word with the prefix decides, and a word that is only the prefix
// counts as "not given" (later words with that prefix are not looked at).
// Unknown words are ignored without a message, as are yes/no values that are
// neither yes nor no.
//
// Words beginning with "--" are long options; no short prefix ever matches
// them. An unknown long option is a command-line error (exit status 2).
//
// The settings are process-wide: the entry point parses the command line
// once at start-up and installs the result; everything else asks the queries
// below and never looks at the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace opt {

// A yes/no switch that may also be left out.
enum class Switch : std::uint8_t { NotGiven = 0, Yes = 1, No = 2 };

// The longest port name the program can work with, everywhere: the port
// table of the bus services holds 20 characters. A longer -c value is
// refused (exit status 2) and a longer port is not listed in the menu, with
// the reason, rather than failing in the middle of a scan.
inline constexpr std::size_t kPortNameMax = 20;

// -a value that turns the direct selection off.
inline constexpr std::uint8_t kNoAddress = 255;

// Exit status for a command-line error (unknown long option and the like).
inline constexpr int kUsageExitStatus = 2;

inline constexpr std::string_view kProgramName = "ktflash";

// --rs485: the kernel's RS-485 mode on every port opened, RTS switching the
// transmitter, with the RTS delays before and after a frame in milliseconds.
struct Rs485Option {
  bool on = false;
  std::uint32_t beforeMs = 0;
  std::uint32_t afterMs = 0;
};
// The longest RTS delay taken (the kernel's own limit).
inline constexpr std::uint32_t kRs485DelayMaxMs = 100;

struct Settings {
  std::string portName;        // -c; empty: not given (at most kPortNameMax)
  std::uint8_t address = 0;    // -a; 0 when not given, 255: no address
  Switch reconnect = Switch::NotGiven;   // -p
  Switch finalWrite = Switch::NotGiven;  // -f
  Switch backup = Switch::NotGiven;      // -b
  Switch banner = Switch::NotGiven;      // -v
  std::string capturePath;     // --capture=FILE; empty: no capture
  bool trace = false;          // --trace
  Rs485Option rs485;           // --rs485[=BEFORE,AFTER]
};

// What parsing the command line decided. When exitNow is set the entry point
// prints `out` to standard output and `err` to standard error and ends with
// exitStatus; otherwise it prints `err` (warnings, possibly empty), installs
// `settings` and goes on.
struct ParseResult {
  Settings settings;
  bool exitNow = false;
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// Reads the command line (argc and argv as the process got them, argv[0]
// being the program's path). Never fails and never exits: a bad word turns
// into exitNow with status 2 and a one-line message.
ParseResult Parse(int argc, const char* const* argv);
ParseResult Parse(std::span<const char* const> words);

// Parse, then install the settings unless the result says to exit now.
ParseResult ParseOptions(int argc, const char* const* argv);

// Makes `settings` the process-wide settings. Meant to be called once at
// start-up; the queries may run on any thread.
void Install(const Settings& settings);

// The -a conversion: leading blanks skipped, an optional sign, decimal digits
// up to the first non-digit (none gives 0), kept in 8 bits: "300" -> 44,
// "-1" -> 255, "256" -> 0. Arbitrarily long digit strings are reduced as
// they are read, so nothing overflows.
std::uint8_t ConvertAddress(std::string_view value);

// "YES" / "NO" in any mix of cases; anything else (Y, N, 1, TRUE, "",
// a long word) is NotGiven.
Switch ReadYesNo(std::string_view value);

// The --help text and the --version line.
std::string UsageText();
std::string VersionText();

// How the users read a switch: -p, -f and -b are on unless no; -v is on only
// when yes.
constexpr bool OnUnlessNo(Switch s) { return s != Switch::No; }
constexpr bool OnlyWhenYes(Switch s) { return s == Switch::Yes; }

// Queries over a given set of settings.
bool PortAndAddressGiven(const Settings& s);
std::optional<std::string> PortName(const Settings& s);

// Queries over the process-wide settings (initial values until Install).
bool PortAndAddressGiven();
// The port name when port and address are given, otherwise none.
std::optional<std::string> PortName();
std::uint8_t Address();
Switch ReconnectSwitch();
Switch FinalWriteSwitch();
Switch BackupSwitch();
Switch BannerSwitch();
// --capture=FILE; empty when not asked for.
std::string CapturePath();
bool TraceEnabled();
Rs485Option Rs485();

}  // namespace opt
