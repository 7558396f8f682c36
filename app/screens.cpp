#include "app/screens.h"

#include <cstdio>
#include <cstring>

#include "firmware/catalogue.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace app {

Dialogue& dialogue() {
  static Dialogue d;
  return d;
}

std::int32_t ReadChoice() {
  const auto n = plat::con_read_number();
  // A number too large for the menus still must not wrap onto a menu line.
  if (!n || *n > INT32_MAX || *n <= INT32_MIN + 1L) return kNoChoice;
  return static_cast<std::int32_t>(*n - 1);
}

std::string_view PortDisplayName(std::string_view port) {
  const auto slash = port.rfind('/');
  return slash == std::string_view::npos ? port : port.substr(slash + 1);
}

std::string MenuLine(std::int32_t number, std::string_view text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%2d] ", number);
  return std::string(buf).append(text).append("\r\n");
}

std::uint8_t ListPorts(std::span<std::array<char, kPortNameSize>> list) {
  std::size_t n = 0;
  for (const auto& path : plat::list_serial_ports()) {
    if (path.size() >= kPortNameSize) {
      plat::con_print("Port %s is not listed: its path is longer than %zu characters.\r\n",
                      path.c_str(), kPortNameSize - 1);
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

namespace {

// Handler of a state, or none for the states that end the machine or that
// this build does not have.
ScreenState (*handler_for(std::int32_t state))() {
  switch (state) {
    case 1: return ShowUpgrades;
    case 2: return SelectPort;
    default: return nullptr;
  }
}

}  // namespace

int RunScreenMachine() {
  Dialogue& d = dialogue();
  for (;;) {
    const std::int32_t state = d.screen;
    if (state == static_cast<std::int32_t>(ScreenState::AllDone)) return 1;
    if (state == static_cast<std::int32_t>(ScreenState::Quit)) return 0;
    if (auto* h = handler_for(state)) {
      d.screen = static_cast<std::int32_t>(h());
    } else if (state >= 3 && state <= 10) {
      // States this build does not have end the dialogue plainly instead of
      // leaving the operator at a silent program.
      plat::con_write("\r\nScanning and programming are not available in this build.\r\n");
      d.screen = static_cast<std::int32_t>(ScreenState::Quit);
    }
    plat::sleep_ms(10);
  }
}

}  // namespace app
