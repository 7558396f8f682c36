// The operator dialogue's shared lists, touched by the main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "services/device_record.h"

namespace app {

inline constexpr std::size_t kPortListSize = 32;
inline constexpr std::size_t kPortNameSize = 32;  // with its terminating zero
inline constexpr std::size_t kFoundDevicesSize = 160;
inline constexpr std::size_t kOfferedDevicesSize = 32;

// Exit statuses of the program, kept stable for scripts.
inline constexpr int kExitDone = 0;            // the dialogue ended
inline constexpr int kExitNotWritable = 1;     // the working directory refused a file
inline constexpr int kExitUsage = 2;           // a command-line word was refused
inline constexpr int kExitPortNotOpened = 3;   // the port named with -c did not open
inline constexpr int kExitNotAsDone = 4;       // a chosen controller did not end as asked
inline constexpr int kExitBlockRefused = 5;    // a loader refused a block: power-cycle it

// How one step of a controller's upgrade ended, for the report.
enum class StepEnd : std::uint8_t { NotRun, Done, UsedExisting, Failed, Skipped };

// What became of one controller worked on, for the report at the end.
struct DeviceResult {
  bool worked = false;
  std::string port;
  int zone = 0;
  std::string name;
  std::int32_t serialNumber = 0;
  std::string versionBefore;
  std::string versionAfter;  // empty: not read
  StepEnd backup = StepEnd::NotRun;
  std::int32_t programming = -1;  // the job's outcome; -1 not run
  bool foundAgain = false;
  StepEnd restore = StepEnd::NotRun;
  std::string keptFile;  // a backup file left for the next run
  // The backup file this process saved the controller's settings in (or
  // found and used): the restore writes back from exactly this one.
  std::string savedFile;
  std::string backupNote;  // why the backup failed, when it says
  // Not programmed: its settings were not saved, and the technician did not
  // say to program it all the same (or there was no terminal to ask).
  bool notProgrammed = false;
};

// The report file appended to in the working directory after each run.
inline constexpr const char* kReportFileName = "ktflash-report.txt";

// The states of the Screen machine.
enum class ScreenState : std::int32_t {
  ShowUpgrades = 1,
  SelectPort = 2,
  ScanPorts = 3,
  NextDevice = 4,
  BackupSettings = 5,
  StartProgramming = 6,
  ShowProgress = 7,
  Reconnect = 8,
  RestoreSettings = 9,
  RestartDevice = 10,
  AllDone = 11,
  Quit = 12,
};

struct Dialogue {
  std::int32_t screen = static_cast<std::int32_t>(ScreenState::ShowUpgrades);

  // Ports found on this computer (full device paths).
  std::array<std::array<char, kPortNameSize>, kPortListSize> PortList{};
  std::int32_t portCount = 0;
  std::uint8_t currentPort = 0;  // where the next scan starts
  std::uint8_t portsToScan = 0;  // how many ports one scan visits

  // Controllers found by one scan, and those offered to the operator.
  std::array<svc::DeviceRecord, kFoundDevicesSize> FoundDevices{};
  std::int32_t foundCount = 0;
  std::array<svc::DeviceRecord, kOfferedDevicesSize> OfferedDevices{};
  std::int32_t offeredCount = 0;
  std::uint8_t currentDevice = 0;  // the device being upgraded

  // The progress line: where its three digits are (on a terminal), and the
  // last ten per cent written (when the output is not a terminal).
  plat::ConsolePos progressPos{};
  int progressShown = 0;

  // One entry per offered controller worked on (same index).
  std::array<DeviceResult, kOfferedDevicesSize> results{};

  // What the program ends with once the dialogue is over.
  int exitStatus = kExitDone;
};

// The process-wide dialogue.
Dialogue& dialogue();

}  // namespace app
