// The console screens of the operator dialogue: one handler per Screen
// state, each printing, reading the keyboard, and returning the next state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/dialogue.h"
#include "services/discovery.h"

namespace app {

// The decimal number typed by the operator, minus 1 (menus are numbered from
// 1). A line that holds no number, or the end of input, gives kNoChoice,
// which matches no menu line.
inline constexpr std::int32_t kNoChoice = INT32_MIN;
std::int32_t ReadChoice();

// Fills `list` with the serial ports that can be opened now and returns how
// many. A port whose path does not fit a slot is left out with a message.
std::uint8_t ListPorts(std::span<std::array<char, kPortNameSize>> list);

// The name shown for a port: the part after its last '/'.
std::string_view PortDisplayName(std::string_view port);

// Menu lines.
std::string MenuLine(std::int32_t number, std::string_view text);

// What the port menu's choice `c` (0-based) decides, with `portCount` ports.
struct PortChoice {
  ScreenState next;
  bool setCurrentPort;      // currentPort = c
  bool scanOne;             // portsToScan = 1
  bool scanAll;             // portsToScan = portCount
};
PortChoice DecidePortChoice(std::int32_t portCount, std::int32_t c);

// What the device table's choice `c` (0-based, compared as unsigned) decides
// with `offered` controllers in the table.
enum class TableChoice : std::uint8_t { One, All, UpgradeOnly, Rescan, NextPort, Invalid };
TableChoice DecideTableChoice(std::int32_t offered, std::int32_t c);

// The mark shown after the version of a controller whose firmware is older
// than its image: an upward arrow where the console can show one.
std::string_view UpgradeMark();

// One row of the device table for offered controller `index` (0-based).
std::string DeviceRow(std::size_t index, const svc::DeviceRecord& d);
// The header and the rule above the rows.
std::string DeviceTableHeader();

// The lines that end one port's scan when it saw more than controllers:
// answers that came back damaged (the line may be noisy), controllers that
// answered but could not be read. Empty when there was nothing of the kind.
std::string ScanSummary(std::string_view portName, const svc::ScanStats& stats);

// A controller stuck in its flash loader says only its hardware id and a
// model text. The device records fill in who it is (name, model and serial
// number) from what was stored for its port and address, but only when the
// stored controller is of the same type: another type's identity is never
// lent to it. Its version stays unknown (0): a loader runs no firmware, and
// an old version would hide it from "Upgrade Only".
void CompleteLoaderRecord(svc::DeviceRecord& d);

// Whether a typed answer to a yes/no question is yes: "y" or "yes" in any
// case, blanks around it allowed. Anything else, an empty line too, is no.
bool IsYes(std::string_view answer);

// A controller whose settings are not saved (its backup could not be made or
// failed) is programmed only on the technician's word, since programming
// resets its settings: one question on a terminal, no being the answer on an
// empty line, on anything but yes and when input has ended. Without a
// terminal on standard input (a script, a direct selection run unattended)
// nobody can give the word: no. Prints the question or why it is not asked.
bool ProgramWithoutSavedSettings();

// The handlers.
ScreenState ShowUpgrades();
ScreenState SelectPort();
ScreenState ScanPorts();
ScreenState NextDevice();
ScreenState BackupSettings();
ScreenState StartProgramming();
ScreenState ShowProgress();
ScreenState Reconnect();
ScreenState RestoreSettings();
ScreenState RestartDevice();

// Where the controller answers for the restore: searched for until found;
// when it is not, the technician is asked to set it to the native bus and
// its address on its front panel, and it is searched for again. 255 when
// no key can be read (input has ended).
std::uint8_t FindForRestore(svc::DeviceRecord& device);

// "13.00.170": a controller's version as the table shows it.
std::string VersionText(const svc::DeviceRecord& d);

// The report of the controllers worked on: a table for the screen (and the
// report file), empty when none was worked on.
std::string Report(const Dialogue& d);
// Whether a controller ended as asked: programmed and, unless the backup or
// the reconnection was switched off, backed up (or its existing backup used)
// and found again with its settings written back.
bool EndedAsAsked(const DeviceResult& r, bool backup, bool reconnect);

// The progress line when standard output is not a terminal: a line at each
// change of ten per cent, so that a log stays readable. Returns the line to
// print (empty when the tens did not change) and updates `shown`.
std::string ProgressLogLine(int percent, int& shown);

// The direct selection of -c and -a: scans the port and returns NextDevice
// with the controller at `address` as the only offered one, or Quit.
ScreenState DirectSelection(std::string_view portName, std::uint8_t address);

// Runs the handler of the current state until the machine ends: state 11
// ends it with 1, state 12 with 0. One pass every 10 ms.
int RunScreenMachine();

}  // namespace app
