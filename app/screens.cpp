#include "app/screens.h"

#include <cstdio>
#include <ctime>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "backup/backup_file.h"
#include "backup/backup_worker.h"
#include "backup/interrupt_cleanup.h"
#include "backup/records_store.h"
#include "firmware/catalogue.h"
#include "options/options.h"
#include "prepare/loading_address.h"
#include "services/adu.h"
#include "services/discovery.h"
#include "services/params.h"
#include "upgrade/loader_engine.h"
#include "upgrade/repair.h"
#include "services/ports.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace app {

Dialogue& dialogue() {
  static Dialogue d;
  return d;
}

namespace {
// Set when a choice was asked for after the input had ended: nobody is
// there to answer, so the dialogue ends instead of taking the missing answer
// for a choice (in the port menu it would mean "Scan All").
bool g_input_ended = false;
}  // namespace

std::int32_t ReadChoice() {
  const auto n = plat::con_read_number();
  if (!n && plat::con_input_ended()) g_input_ended = true;
  // A number too large for the menus still must not wrap onto a menu line.
  if (!n || *n > INT32_MAX || *n <= INT32_MIN + 1L) return kNoChoice;
  return static_cast<std::int32_t>(*n - 1);
}

std::string_view PortDisplayName(std::string_view port) { return plat::serial_port_short_name(port); }

std::string MenuLine(std::int32_t number, std::string_view text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%2d] ", number);
  return std::string(buf).append(text).append("\r\n");
}

std::uint8_t ListPorts(std::span<std::array<char, kPortNameSize>> list) {
  std::size_t n = 0;
  std::vector<std::string> refused;
  std::vector<std::string> busy;
  const auto ports = plat::list_serial_ports(&refused, &busy);
  // A port that cannot be used now is not in the menu; say why, or the
  // technician is left looking for it.
  for (const auto& path : refused) {
    plat::con_print("%s\r\n", plat::serial_error_text(plat::SerialError::PermissionDenied, path).c_str());
  }
  for (const auto& path : busy) {
    const std::string name(PortDisplayName(path));
    plat::con_print("%s is in use by another program.\r\n", plat::con_printable(name).text.c_str());
  }
  for (const auto& path : ports) {
    if (path.size() > svc::kPortNameMax) {
      plat::con_print("Port %s is not listed: port names of more than %zu characters cannot be "
                      "used; name it by a shorter path (such as /dev/ttyUSB0).\r\n",
                      plat::con_printable(path).text.c_str(), svc::kPortNameMax);
      continue;
    }
    if (n == list.size()) {
      plat::con_print("Only the first %zu ports are listed.\r\n", list.size());
      break;
    }
    svc::set_text(list[n], path);
    ++n;
  }
  return static_cast<std::uint8_t>(n);
}

PortChoice DecidePortChoice(std::int32_t portCount, std::int32_t c) {
  if (c >= 0 && c < portCount) return {ScreenState::ScanPorts, true, true, false};
  if (c == portCount) return {ScreenState::SelectPort, false, false, false};  // Rescan
  // "Scan All", a number outside the menu, or no number: scan every port.
  return {ScreenState::ScanPorts, false, false, true};
}

ScreenState ShowUpgrades() {
  plat::con_print("%s\r\n", fw::ImageDescription(0));
  return ScreenState::SelectPort;
}

ScreenState SelectPort() {
  Dialogue& d = dialogue();
  d.portCount = ListPorts(d.PortList);
  plat::con_write("Available Ports: \r\n");
  for (std::int32_t i = 0; i < d.portCount; ++i) {
    plat::con_write(MenuLine(i + 1, PortDisplayName(svc::text_of(d.PortList[static_cast<std::size_t>(i)]))));
  }
  plat::con_write(MenuLine(d.portCount + 1, "Rescan"));
  plat::con_write(MenuLine(d.portCount + 2, "Scan All"));

  if (d.portCount > 0) {
    plat::con_write("Select a port: ");
    const std::int32_t c = ReadChoice();
    const PortChoice pc = DecidePortChoice(d.portCount, c);
    if (pc.setCurrentPort) d.currentPort = static_cast<std::uint8_t>(c);
    if (pc.scanOne) d.portsToScan = 1;
    if (pc.scanAll) d.portsToScan = static_cast<std::uint8_t>(d.portCount);
    return pc.next;
  }
  plat::con_write("Ports not available!\r\n");
  plat::con_write("[ 1] Rescan\r\n");
  plat::con_write("[ 2] Quit\r\n");
  return ReadChoice() == 0 ? ScreenState::SelectPort : ScreenState::Quit;
}

TableChoice DecideTableChoice(std::int32_t offered, std::int32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  const auto n = static_cast<std::uint32_t>(offered);
  if (u < n) return TableChoice::One;
  if (u == n) return TableChoice::All;
  if (u == n + 1) return TableChoice::UpgradeOnly;
  if (u == n + 2) return TableChoice::Rescan;
  if (u == n + 3) return TableChoice::NextPort;
  return TableChoice::Invalid;
}

std::string_view UpgradeMark() { return plat::con_utf8() ? "\xE2\x86\x91" : "^"; }

std::string DeviceTableHeader() {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%4s %s  %16s  %16s  %10s  %9s %s\r\n", "", "ZONE", "Name",
                "Model Number", "SN", "Version", "Port");
  return std::string(buf) +
         "     --------------------------------------------------------------------\r\n";
}

std::string DeviceRow(std::size_t index, const svc::DeviceRecord& d) {
  char buf[256];
  std::string row;
  std::snprintf(buf, sizeof buf, "[%2d]   %2d  ", static_cast<int>(index + 1),
                static_cast<int>(svc::BusAddressToZone(d.address)));
  row += buf;
  // The texts are the controller's own: shown without their control
  // characters, and aligned by the columns they take.
  row += plat::con_right_aligned(svc::text_of(d.deviceName), 16) + "  ";
  row += plat::con_right_aligned(svc::text_of(d.modelNumber), 16) + "  ";
  std::snprintf(buf, sizeof buf, "%10d  ", d.serialNumber);
  row += buf;
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", d.release, d.prototype, d.build);
  row += buf;
  if (fw::ImageIsNewer(d)) {
    row.append(UpgradeMark()).append(" ");
  } else {
    row += "  ";
  }
  row.append(PortDisplayName(svc::text_of(d.portName))).append("\r\n");
  return row;
}

std::string ScanSummary(std::string_view portName, const svc::ScanStats& stats) {
  std::string out;
  char buf[256];
  const std::string port(portName);
  if (stats.lost > 0) {
    std::snprintf(buf, sizeof buf,
                  "%u controller%s on %s answered but could not be read, and %s not listed.\r\n",
                  stats.lost, stats.lost == 1 ? "" : "s", port.c_str(),
                  stats.lost == 1 ? "is" : "are");
    out += buf;
  }
  if (stats.damaged > 0) {
    std::snprintf(buf, sizeof buf,
                  "%u answer%s on %s came back damaged: the line may be noisy (check its wiring, "
                  "termination and shielding).\r\n",
                  stats.damaged, stats.damaged == 1 ? "" : "s", port.c_str());
    out += buf;
  }
  return out;
}

void CompleteLoaderRecord(svc::DeviceRecord& d) {
  if (d.inLoader != 1) return;
  svc::DeviceRecord stored = d;
  if (!bk::RecallRecord(stored) || stored.hardwareId != d.hardwareId) return;
  d.modelNumber = stored.modelNumber;
  d.deviceName = stored.deviceName;
  d.serialNumber = stored.serialNumber;
  d.softwareId = stored.softwareId;
}

namespace {

// Adds what one scan job found to FoundDevices, as far as the list holds.
void collect_scan_results(Dialogue& d) {
  std::array<svc::DeviceRecord, upg::kScanResultsSize> results{};
  const std::size_t got = upg::TakeScanResults(results);
  for (std::size_t i = 0; i < got; ++i) CompleteLoaderRecord(results[i]);
  const std::size_t room = kFoundDevicesSize - static_cast<std::size_t>(d.foundCount);
  const std::size_t kept = std::min(got, room);
  std::copy_n(results.begin(), kept, d.FoundDevices.begin() + d.foundCount);
  d.foundCount += static_cast<std::int32_t>(kept);
  if (kept < got) {
    plat::con_print("The device list is full (%zu controllers): %zu more found on this port are "
                    "not listed.\r\n",
                    kFoundDevicesSize, got - kept);
  }
}

void advance_port(Dialogue& d) {
  d.currentPort = static_cast<std::uint8_t>(d.currentPort + 1);
  if (d.currentPort >= d.portCount) d.currentPort = 0;
}

// Prints "(^) Upgrade." right-aligned in 74 columns.
void print_upgrade_legend() {
  const std::string legend = std::string("(").append(UpgradeMark()).append(") Upgrade.");
  const std::size_t width = legend.size() - UpgradeMark().size() + 1;  // columns on screen
  plat::con_write(std::string(width < 74 ? 74 - width : 0, ' ') + legend + "\r\n");
}

}  // namespace

ScreenState ScanPorts() {
  Dialogue& d = dialogue();
  if (d.portCount <= 0) return ScreenState::SelectPort;
  d.foundCount = 0;
  std::int32_t visited = 0;
  for (;;) {
    d.currentPort = static_cast<std::uint8_t>(d.currentPort % d.portCount);
    const std::string_view port = svc::text_of(d.PortList[d.currentPort]);
    upg::StartScan(port, 4, 64);
    plat::con_print("Discovering Devices @ %.*s ..", static_cast<int>(port.size()), port.data());
    while (upg::WaitJob(250) == upg::kJobRunning) plat::con_write(".");
    plat::con_write("\r\n");
    plat::con_write(ScanSummary(port, upg::TakeScanStats()));
    collect_scan_results(d);
    ++visited;
    if (visited >= d.portsToScan) break;
    d.currentPort = static_cast<std::uint8_t>(d.currentPort + 1);
  }

  bk::StoreRecords(std::span(d.FoundDevices.data(), static_cast<std::size_t>(d.foundCount)));
  std::size_t notOffered = 0;
  d.offeredCount = static_cast<std::int32_t>(
      fw::FilterSupported(std::span(d.FoundDevices.data(), static_cast<std::size_t>(d.foundCount)),
                          d.OfferedDevices, &notOffered));

  plat::con_write("\r\n");
  plat::con_write(DeviceTableHeader());
  for (std::int32_t i = 0; i < d.offeredCount; ++i) {
    plat::con_write(DeviceRow(static_cast<std::size_t>(i), d.OfferedDevices[static_cast<std::size_t>(i)]));
  }
  if (notOffered > 0) {
    plat::con_print("%zu more supported controllers are not listed: the table holds %zu.\r\n",
                    notOffered, kOfferedDevicesSize);
  }

  if (d.offeredCount > 0) {
    plat::con_write(MenuLine(d.offeredCount + 1, "All"));
    plat::con_write(MenuLine(d.offeredCount + 2, "Upgrade Only"));
    plat::con_write(MenuLine(d.offeredCount + 3, "Rescan"));
    plat::con_write(MenuLine(d.offeredCount + 4, "Scan Next Port"));
    print_upgrade_legend();
    plat::con_write("Select: ");
    const std::int32_t c = ReadChoice();
    switch (DecideTableChoice(d.offeredCount, c)) {
      case TableChoice::One:
        d.currentDevice = static_cast<std::uint8_t>(c);
        if (c != 0) {
          d.OfferedDevices[0] = d.OfferedDevices[static_cast<std::size_t>(c)];
          d.currentDevice = 0;
        }
        d.offeredCount = 1;
        return ScreenState::NextDevice;
      case TableChoice::All:
        return ScreenState::NextDevice;
      case TableChoice::UpgradeOnly: {
        std::array<svc::DeviceRecord, kOfferedDevicesSize> temp{};
        const std::size_t n = fw::FilterUpgradable(
            std::span(d.OfferedDevices.data(), static_cast<std::size_t>(d.offeredCount)), temp);
        std::copy_n(temp.begin(), n, d.OfferedDevices.begin());
        d.offeredCount = static_cast<std::int32_t>(n);
        return ScreenState::NextDevice;
      }
      case TableChoice::Rescan:
        return ScreenState::ScanPorts;
      case TableChoice::NextPort:
        advance_port(d);
        return ScreenState::ScanPorts;
      case TableChoice::Invalid:
        break;
    }
    plat::con_write("Invalid Choice\r\n");
    return ScreenState::Quit;
  }

  plat::con_write("No Devices Found!\r\n");
  plat::con_write("[ 1] Rescan\r\n");
  plat::con_write("[ 2] Next Port\r\n");
  plat::con_write("[ 3] Quit\r\n");
  plat::con_write("Select an option: ");
  const std::int32_t c = ReadChoice();
  if (c == 0) return ScreenState::ScanPorts;
  if (c == 1) {
    advance_port(d);
    return ScreenState::ScanPorts;
  }
  return ScreenState::Quit;
}

ScreenState DirectSelection(std::string_view portName, std::uint8_t address) {
  Dialogue& d = dialogue();
  d.currentPort = 0;
  d.currentDevice = 0;
  d.portCount = 1;
  if (svc::OpenPort(portName) != 0) {  // stays open for the upgrade
    // OpenPort has said why; "not found" would blame the controller.
    plat::con_print("The port %s could not be opened: nothing was scanned.\r\n",
                    plat::con_printable(portName).text.c_str());
    d.exitStatus = kExitPortNotOpened;
    return ScreenState::Quit;
  }
  svc::ScanStats stats;
  d.foundCount = svc::ScanDevices(portName, 4, 64,
                                  std::span(d.FoundDevices.data(), upg::kScanResultsSize), &stats);
  plat::con_write(ScanSummary(portName, stats));
  for (std::int32_t i = 0; i < d.foundCount; ++i) {
    CompleteLoaderRecord(d.FoundDevices[static_cast<std::size_t>(i)]);
  }
  // Remembered as after a scan from the menu, so that a controller this run
  // leaves in its loader can be recognised by the next.
  bk::StoreRecords(std::span(d.FoundDevices.data(), static_cast<std::size_t>(d.foundCount)));
  d.offeredCount = static_cast<std::int32_t>(fw::FilterSupported(
      std::span(d.FoundDevices.data(), static_cast<std::size_t>(d.foundCount)), d.OfferedDevices));
  for (std::int32_t i = 0; i < d.offeredCount; ++i) {
    if (d.OfferedDevices[static_cast<std::size_t>(i)].address == address) {
      d.OfferedDevices[0] = d.OfferedDevices[static_cast<std::size_t>(i)];
      d.offeredCount = 1;
      return ScreenState::NextDevice;
    }
  }
  // Ending without a word would look like success to the technician.
  plat::con_print("No supported controller answers at bus address %u on %.*s.\r\n",
                  static_cast<unsigned>(address), static_cast<int>(portName.size()),
                  portName.data());
  return ScreenState::Quit;
}

// --- The upgrade of one controller: states 4 to 10. ---

namespace {

svc::DeviceRecord& current_device(Dialogue& d) { return d.OfferedDevices[d.currentDevice]; }
DeviceResult& current_result(Dialogue& d) { return d.results[d.currentDevice]; }

// A restore that cannot start is asked for again this many times.
constexpr int kRestoreStarts = 5;

bk::RunTypeValues run_values(const svc::DeviceRecord& device) {
  const upg::TypeValues tv = upg::ValuesFor(device.hardwareId);
  return bk::RunTypeValues{tv.relocFirst, tv.relocLast, tv.modbusRegister};
}

// Where the settings of a restore that did not complete are kept.
void say_kept(const std::string& file) {
  if (file.empty()) return;
  plat::con_write("The backup file " + plat::con_printable(file).text +
                  " is kept in this directory: run ktflash here again to write the settings "
                  "back from it.\r\n");
}

// Waits for the backup run, a dot a second, then its end word; a reason or
// a kept file on lines of their own.
int wait_for_run() {
  int status = bk::kRunGoingOn;
  while ((status = bk::WaitRun(1000)) == bk::kRunGoingOn) plat::con_write(".");
  switch (status) {
    case bk::kRunComplete:
      plat::con_write("Complete\r\n");
      break;
    case bk::kRunUsingExisting:
      plat::con_write("Using Existing Backup File\r\n");
      break;
    default:
      plat::con_write("Failed\r\n");
      break;
  }
  const bk::BackupRun& run = bk::backup_run();
  if (!run.note.empty()) plat::con_write(plat::con_printable(run.note).text + "\r\n");
  say_kept(run.keptFile);
  return status;
}

// The name a controller's backup file has (for the report, when a restore
// could not even start).
std::string kept_backup_name(const svc::DeviceRecord& device) {
  const std::string name =
      bk::BackupFileName(bk::FilePrefix(svc::text_of(device.modelNumber), device.serialNumber),
                         bk::kActiveSet);
  return plat::entry_kind(name) == plat::EntryKind::Regular ? name : std::string();
}

// The backup file a restore that did not complete leaves for the next run:
// the one this process saved the settings in, while it is there; else the
// one the controller's identity names.
std::string kept_file_for(const DeviceResult& r, const svc::DeviceRecord& device) {
  if (!r.savedFile.empty() && plat::entry_kind(r.savedFile) == plat::EntryKind::Regular) {
    return r.savedFile;
  }
  return kept_backup_name(device);
}

std::string port_of(const svc::DeviceRecord& device) {
  return std::string(svc::text_of(device.portName));
}

// A key for a prompt that asks for one; false when input has ended, so that
// nobody is asked for ever.
bool wait_for_key() {
  const int key = plat::con_get_key();
  plat::con_write("\r\n");
  return key >= 0;
}

}  // namespace

std::string VersionText(const svc::DeviceRecord& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", d.release, d.prototype, d.build);
  return buf;
}

bool EndedAsAsked(const DeviceResult& r, bool backup, bool reconnect) {
  if (r.programming != 0) return false;
  // Programmed after a failed backup, on the technician's word: its
  // settings were not all saved, whatever came back of them.
  if (backup && r.backup == StepEnd::Failed) return false;
  if (!reconnect) return true;
  if (!r.foundAgain) return false;
  return !backup || r.restore == StepEnd::Done;
}

namespace {

const char* StepWord(StepEnd e) {
  switch (e) {
    case StepEnd::NotRun: return "-";
    case StepEnd::Done: return "complete";
    case StepEnd::UsedExisting: return "old file";
    case StepEnd::Failed: return "FAILED";
    case StepEnd::Skipped: return "skipped";
  }
  return "?";
}

}  // namespace

std::string Report(const Dialogue& d) {
  std::string out;
  char line[256];
  for (std::size_t i = 0; i < d.results.size(); ++i) {
    const DeviceResult& r = d.results[i];
    if (!r.worked) continue;
    if (out.empty()) {
      std::snprintf(line, sizeof line, "%4s  %-16s  %10s  %-9s  %-9s  %-8s  %-11s  %-8s  %s\r\n",
                    "ZONE", "Name", "SN", "Before", "After", "Backup", "Programming", "Restore",
                    "Port");
      out += line;
    }
    const char* programming = r.notProgrammed     ? "skipped"
                              : r.programming < 0  ? "-"
                              : r.programming == 0 ? "programmed"
                                                   : "FAILED";
    const std::string after = r.versionAfter.empty() ? "-" : r.versionAfter;
    std::snprintf(line, sizeof line, "%4d  %s  %10d  %-9s  %-9s  %-8s  %-11s  %-8s  %s\r\n", r.zone,
                  (plat::con_printable(r.name).text + std::string(16, ' ')).substr(0, 16).c_str(),
                  r.serialNumber, r.versionBefore.c_str(), after.c_str(), StepWord(r.backup),
                  programming, StepWord(r.restore), plat::con_printable(r.port).text.c_str());
    out += line;
    if (!r.backupNote.empty()) {
      out += "      backup: " + plat::con_printable(r.backupNote).text + "\r\n";
    }
    if (r.notProgrammed) {
      out += "      not programmed: its settings are not saved\r\n";
    }
    if (!r.keptFile.empty()) {
      out += "      backup file kept: " + plat::con_printable(r.keptFile).text + "\r\n";
    }
  }
  return out;
}

std::string ProgressLogLine(int percent, int& shown) {
  if (percent / 10 <= shown / 10) return {};
  shown = percent;
  char line[32];
  std::snprintf(line, sizeof line, "Programming: %3d%%\r\n", percent);
  return line;
}

ScreenState NextDevice() {
  Dialogue& d = dialogue();
  if (d.currentDevice >= d.offeredCount) return ScreenState::AllDone;
  const svc::DeviceRecord& device = current_device(d);
  DeviceResult& r = current_result(d);
  r = DeviceResult{};
  r.worked = true;
  r.port = std::string(PortDisplayName(svc::text_of(device.portName)));
  r.zone = svc::BusAddressToZone(device.address);
  r.name = std::string(svc::text_of(device.deviceName));
  r.serialNumber = device.serialNumber;
  r.versionBefore = VersionText(device);
  plat::con_print("\r\nZONE: %d\r\n", svc::BusAddressToZone(device.address));
  plat::con_write("------------\r\n");
  return ScreenState::BackupSettings;
}

bool IsYes(std::string_view answer) {
  while (!answer.empty() && (answer.front() == ' ' || answer.front() == '\t')) answer.remove_prefix(1);
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t')) answer.remove_suffix(1);
  std::string word(answer);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

bool ProgramWithoutSavedSettings() {
  if (!plat::con_stdin_is_terminal()) {
    plat::con_write("The settings of this controller are not saved, and there is no terminal to "
                    "ask whether to program it anyway: it is not programmed (-bno programs "
                    "without a backup).\r\n");
    return false;
  }
  plat::con_write("The settings of this controller are not saved. Program it anyway? Its settings "
                  "will be lost. [y/N]: ");
  const std::optional<std::string> answer = plat::con_read_line();
  if (!answer) {
    plat::con_write("\r\n");
    return false;
  }
  return IsYes(*answer);
}

namespace {

// A controller whose settings could not be saved, after the question: true
// to program it. What a failed backup did save is written back after
// programming; a controller not programmed keeps its settings, and the
// dialogue goes on with the next one.
bool settle_unsaved(DeviceResult& result, std::string why) {
  result.backupNote = std::move(why);
  if (ProgramWithoutSavedSettings()) {
    if (bk::UsePartialBackup()) {
      // Saved by this process: the restore takes exactly this file.
      result.savedFile = bk::backup_run().writer.finalName();
      plat::con_write("The settings that could be read are written back after programming.\r\n");
    }
    return true;
  }
  bk::DiscardPartialBackup();
  plat::con_write("The controller is not programmed: it keeps its settings.\r\n");
  result.notProgrammed = true;
  return false;
}

// Leaves the controller as it is and goes on with the next one.
ScreenState skip_device(Dialogue& d) {
  svc::ClosePort(port_of(current_device(d)));
  d.currentDevice = static_cast<std::uint8_t>(d.currentDevice + 1);
  return ScreenState::NextDevice;
}

}  // namespace

ScreenState BackupSettings() {
  Dialogue& d = dialogue();
  svc::DeviceRecord& device = current_device(d);
  DeviceResult& result = current_result(d);
  // A controller in its loader has no settings to read.
  if (device.inLoader == 1 || !fw::BackupEnabled(device.hardwareId)) {
    result.backup = StepEnd::Skipped;
    return ScreenState::StartProgramming;
  }
  if (!bk::StartBackup(device, device.address, run_values(device))) {
    plat::con_write("Can't create backup for device settings.\r\n");
    bk::BackupFileClosed();
    result.backup = StepEnd::Failed;
    return settle_unsaved(result, "it could not start: the port did not open or the "
                                  "controller's identity could not be read")
               ? ScreenState::StartProgramming
               : skip_device(d);
  }
  plat::con_write("Backing up Device Settings...");
  const int status = wait_for_run();
  result.backup = status == bk::kRunComplete      ? StepEnd::Done
                  : status == bk::kRunUsingExisting ? StepEnd::UsedExisting
                                                    : StepEnd::Failed;
  if (result.backup != StepEnd::Failed) result.savedFile = bk::backup_run().savedFile;
  if (result.backup == StepEnd::Failed && !settle_unsaved(result, bk::backup_run().note)) {
    return skip_device(d);
  }
  // The controller still at its own address, or found where it went.
  const std::string port = port_of(device);
  std::uint8_t a = svc::FindDevice(port, device.address, device.address,
                                   svc::text_of(device.modelNumber), device.serialNumber);
  if (a == svc::kNotFound) {
    const upg::TypeValues tv = upg::ValuesFor(device.hardwareId);
    a = svc::WaitForDevice(port, tv.relocFirst, tv.relocLast, tv.modbusRegister,
                           svc::text_of(device.modelNumber), device.serialNumber, device.address);
    if (a != svc::kNotFound) device.address = a;
  }
  return ScreenState::StartProgramming;
}

ScreenState StartProgramming() {
  Dialogue& d = dialogue();
  svc::DeviceRecord& device = current_device(d);
  const std::string port = port_of(device);
  svc::OpenPort(port);
  const upg::TypeValues tv = upg::ValuesFor(device.hardwareId);
  (void)prep::ClearLoadingAddress(
      std::span(d.FoundDevices.data(), static_cast<std::size_t>(d.foundCount)), device,
      prep::LoadingPlan{tv.loadingAddress, tv.relocFirst, tv.relocLast});
  upg::StartFlash(device);
  bk::BackupFileClosed();
  if (plat::con_stdout_is_terminal()) {
    plat::ConsoleSession console;
    plat::con_print("\r\nProgramming: %3d%c", 0, '%');
    d.progressPos = plat::con_get_cursor();
    if (d.progressPos.col > 4) d.progressPos.col = static_cast<std::int16_t>(d.progressPos.col - 4);
  } else {
    plat::con_write("\r\nProgramming:   0%\r\n");
  }
  d.progressShown = 0;
  return ScreenState::ShowProgress;
}

ScreenState ShowProgress() {
  Dialogue& d = dialogue();
  const int r = upg::WaitJob(500);
  if (r != upg::kJobRunning) current_result(d).programming = r;
  const bool terminal = plat::con_stdout_is_terminal();
  if (r == upg::kJobRunning) {
    if (terminal) {
      // The digits are written over in place; the '%' after them stays.
      plat::ConsoleSession console;
      plat::con_set_cursor(d.progressPos);
      plat::con_print("%3d\r\n", upg::ProgressPercent());
    } else {
      plat::con_write(ProgressLogLine(upg::ProgressPercent(), d.progressShown));
    }
    return ScreenState::ShowProgress;
  }
  if (r == upg::kOutcomeOk) {
    if (!terminal) plat::con_write(ProgressLogLine(100, d.progressShown));
    plat::con_write("\r\n");
    return ScreenState::Reconnect;
  }
  plat::con_write("FAILED\r\n");
  plat::con_print("%s.\r\n", upg::OutcomeText(r));
  if (r == upg::kOutcomeBlockRefused) {
    // Nothing more may go to this controller until it has been powered off
    // and on; the run ends here, once somebody has read why.
    prep::RestoreMovedController();
    plat::con_write("Press any key to end the program.");
    wait_for_key();
    d.exitStatus = kExitBlockRefused;
    return ScreenState::Quit;
  }
  return ScreenState::Reconnect;
}

ScreenState Reconnect() {
  Dialogue& d = dialogue();
  svc::DeviceRecord& device = current_device(d);
  // A controller taken from its loader is known only by what was stored
  // for its port and address.
  if (device.inLoader == 1 && !bk::RecallRecord(device)) return ScreenState::RestoreSettings;
  const std::string port = port_of(device);
  std::uint8_t a = svc::FindDevice(port, device.address, device.address,
                                   svc::text_of(device.modelNumber), device.serialNumber);
  current_result(d).foundAgain = a != svc::kNotFound;
  if (!fw::RestoreEnabled(device.hardwareId)) {
    // Not written back: the backup stays for the technician.
    current_result(d).keptFile = kept_file_for(current_result(d), device);
    current_result(d).restore = StepEnd::Skipped;
    return ScreenState::RestartDevice;
  }
  if (a == svc::kNotFound) a = upg::FindProgrammed(device);
  if (a == svc::kNotFound) {
    plat::con_write("Error: Communication Failure.\r\n");
    plat::con_print("Please Power Cycle the Device and Ensure that it is in Corbus Address %d.\r\n",
                    svc::BusAddressToZone(device.address));
    plat::con_write("Press any key to continue...");
    if (!wait_for_key()) {
      // Nobody at the keyboard to power-cycle it: give up on this one.
      plat::con_write("No key can be read (input has ended): the controller was not found again.\r\n");
      return ScreenState::RestartDevice;
    }
    return ScreenState::Reconnect;
  }
  current_result(d).foundAgain = true;
  // Repaired where it answers now; the record keeps its own address.
  svc::DeviceRecord found = device;
  found.address = a;
  svc::DeviceRecord seen;
  upg::RepairIdentity(found, &seen);
  device.modelNumber = found.modelNumber;
  current_result(d).versionAfter = VersionText(seen);
  return ScreenState::RestoreSettings;
}

ScreenState RestoreSettings() {
  Dialogue& d = dialogue();
  svc::DeviceRecord& device = current_device(d);
  const std::string port = port_of(device);
  if (fw::FinalWriteEnabled(device.hardwareId)) {
    if (device.inLoader == 1) {
      std::array<svc::DeviceRecord, 1> now{};
      if (svc::ScanDevices(port, device.address, device.address, now) == 1) device = now[0];
    }
    svc::Value v;
    v.type = svc::kTypeEnum;
    svc::SetSlot(v, std::uint32_t{31} << 24);
    (void)svc::WriteMember(port, device.address, 1, 13, 1, v);
  }
  DeviceResult& result = current_result(d);
  if (!fw::BackupEnabled(device.hardwareId)) {
    result.restore = StepEnd::Skipped;
    return ScreenState::RestartDevice;
  }
  bool started = false;
  for (int attempt = 0; attempt < kRestoreStarts && !started; ++attempt) {
    const std::uint8_t a = FindForRestore(device);
    if (a == svc::kNotFound) break;  // nobody at the keyboard to help find it
    device.address = a;
    (void)svc::CommitSettings(port, a);
    started = bk::StartRestore(device, a, run_values(device), result.savedFile);
  }
  if (!started) {
    plat::con_write("Restoring Device Settings...Failed\r\n");
    plat::con_write("The controller could not be found to write its settings back.\r\n");
    result.restore = StepEnd::Failed;
    result.keptFile = kept_file_for(result, device);
    say_kept(result.keptFile);
    return ScreenState::RestartDevice;
  }
  plat::con_write("Restoring Device Settings...");
  const int status = wait_for_run();
  result.restore = status == bk::kRunComplete ? StepEnd::Done : StepEnd::Failed;
  result.keptFile = bk::backup_run().keptFile;
  if (result.restore == StepEnd::Failed && result.keptFile.empty()) {
    // Whatever went wrong, the technician is told where the settings are.
    result.keptFile = kept_file_for(result, device);
    say_kept(result.keptFile);
  }
  return ScreenState::RestartDevice;
}

std::uint8_t FindForRestore(svc::DeviceRecord& device) {
  const upg::TypeValues tv = upg::ValuesFor(device.hardwareId);
  const std::string port = port_of(device);
  for (;;) {
    const std::uint8_t a =
        svc::WaitForDevice(port, tv.relocFirst, tv.relocLast, tv.modbusRegister,
                           svc::text_of(device.modelNumber), device.serialNumber, device.address);
    if (a != svc::kNotFound) return a;
    plat::con_print("Please change 'PCoL' to 'Cbs' and 'Ad.S' to %d in the SEt->CoM menu.\r\n",
                    svc::BusAddressToZone(device.address));
    plat::con_write("Press any key when ready.\r\n");
    int key = plat::con_get_key();
    while (key == 0) {  // the first code of a two-code key
      plat::sleep_ms(50);
      key = plat::con_get_key();
    }
    if (key < 0) {
      plat::con_write("No key can be read (input has ended): the settings are not restored.\r\n");
      return svc::kNotFound;
    }
  }
}

ScreenState RestartDevice() {
  Dialogue& d = dialogue();
  svc::DeviceRecord& device = current_device(d);
  const std::string port = port_of(device);
  (void)prep::RestoreMovedController();
  (void)svc::CommitSettings(port, device.address);
  std::array<std::uint8_t, 6> restart{svc::kAduHeader, svc::kServiceLeaveLoader};
  std::copy(svc::kRestartCode.begin(), svc::kRestartCode.end(), restart.begin() + 2);
  (void)svc::SendRequest(port, device.address, restart, 1, nullptr, {}, nullptr, nullptr);
  svc::ClosePort(port);
  d.currentDevice = static_cast<std::uint8_t>(d.currentDevice + 1);
  return ScreenState::NextDevice;
}

namespace {

// Handler of a state, or none for the states that end the machine.
ScreenState (*handler_for(std::int32_t state))() {
  switch (state) {
    case 1: return ShowUpgrades;
    case 2: return SelectPort;
    case 3: return ScanPorts;
    case 4: return NextDevice;
    case 5: return BackupSettings;
    case 6: return StartProgramming;
    case 7: return ShowProgress;
    case 8: return Reconnect;
    case 9: return RestoreSettings;
    case 10: return RestartDevice;
    default: return nullptr;
  }
}

}  // namespace

namespace {

// After the dialogue: which controllers did not end as asked, on the screen
// and appended to the report file, and the exit status that says so.
void EndOfRun(Dialogue& d) {
  const std::string report = Report(d);
  if (report.empty()) return;
  bool allAsAsked = true;
  for (std::size_t i = 0; i < d.results.size(); ++i) {
    const DeviceResult& r = d.results[i];
    if (!r.worked) continue;
    const std::int32_t id = d.OfferedDevices[i].hardwareId;
    allAsAsked = allAsAsked && EndedAsAsked(r, fw::BackupEnabled(id), fw::RestoreEnabled(id));
  }
  if (!allAsAsked && d.exitStatus == kExitDone) d.exitStatus = kExitNotAsDone;
  // Answers that came too late to be taken (and were set aside, as their
  // questions had been asked again or others had followed).
  std::string late;
  if (const std::uint32_t n = svc::RepliesSetAsideTotal(); n > 0) {
    late = std::to_string(n) + (n == 1 ? " answer" : " answers") +
           " came too late and answered earlier questions: set aside (a slow or noisy line "
           "shows this; check the adapter and the wiring).\r\n";
  }
  plat::con_write("\r\nUpgrade report:\r\n" + report + late);
  plat::con_write(allAsAsked ? "Every controller ended as asked.\r\n"
                             : "Not every controller ended as asked: see the report above.\r\n");

  // The file keeps every run's report, newest last, in the directory the
  // backup files are in.
  const std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::string text = opt::VersionText();  // "ktflash <version>\n"
  text.pop_back();  // its line end
  text += ", " + std::string(when) + "\r\n" + report + late +
          (allAsAsked ? "Every controller ended as asked.\r\n"
                      : "Not every controller ended as asked.\r\n") +
          "\r\n";
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);  // plain line ends in the file
  }
  if (!plat::append_to_file(kReportFileName, text)) {
    plat::con_print("The report could not be added to %s: %s.\r\n", kReportFileName,
                    plat::errno_text(plat::last_file_errno()).c_str());
  }
}

}  // namespace

int RunScreenMachine() {
  Dialogue& d = dialogue();
  for (;;) {
    const std::int32_t state = d.screen;
    if (state == static_cast<std::int32_t>(ScreenState::AllDone) ||
        state == static_cast<std::int32_t>(ScreenState::Quit)) {
      EndOfRun(d);
      return state == static_cast<std::int32_t>(ScreenState::AllDone) ? 1 : 0;
    }
    if (auto* h = handler_for(state)) {
      d.screen = static_cast<std::int32_t>(h());
      if (g_input_ended) {
        plat::con_write("\r\nInput has ended: no choice can be read, the program ends.\r\n");
        d.screen = static_cast<std::int32_t>(ScreenState::Quit);
      }
    }
    plat::sleep_ms(10);
  }
}

}  // namespace app
