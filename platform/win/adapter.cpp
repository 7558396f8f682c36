// The latency timer of an FTDI adapter on Windows. Its driver enumerates
// each adapter under the FTDIBUS key as <device>\<instance>, with the
// port's name ("PortName" = "COM7") and its latency timer ("LatencyTimer",
// in ms) under "Device Parameters". The key of an adapter plugged in once
// stays when it is unplugged; a "Control" key below the instance is there
// only while the adapter is present, so a present one is preferred when
// two have held the same COM name.
#include "platform/adapter.h"

#include <optional>
#include <vector>

#include "platform/serial.h"

namespace plat {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_port_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A name from the registry goes on the technician's console: printable
// ASCII only, and not too long. A "DeviceDesc" may carry its driver file's
// reference before a ';' ("@oem12.inf,%...%;USB Serial Port").
std::string shown(std::string_view raw) {
  const auto semi = raw.rfind(';');
  if (semi != std::string_view::npos) raw = raw.substr(semi + 1);
  std::string s;
  for (const char c : raw) {
    if (c >= 0x20 && c < 0x7F) s += c;
    if (s.size() >= 64) break;
  }
  return s;
}

const char* root_name(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

struct Candidate {
  std::string key;  // the instance key, below the root
  std::uint32_t ms = 0;
  std::string product;
  bool present = false;
};

}  // namespace

AdapterLatency check_adapter_latency_in(std::string_view device_path, RegistryRoot root,
                                        std::string_view ftdibus_key) {
  AdapterLatency a;
  a.port = std::string(serial_port_short_name(device_path));
  if (a.port.empty()) return a;
  const std::string bus_path(ftdibus_key);
  const RegistryKey bus = RegistryKey::open_read(root, bus_path);
  if (!bus.is_open()) return a;  // no FTDI adapter was ever plugged in

  std::optional<Candidate> chosen;
  for (const std::string& device : bus.subkeys()) {
    const std::string device_path_key = bus_path + "\\" + device;
    const RegistryKey dev = RegistryKey::open_read(root, device_path_key);
    for (const std::string& instance : dev.subkeys()) {
      Candidate c;
      c.key = device_path_key + "\\" + instance;
      const RegistryKey params = RegistryKey::open_read(root, c.key + "\\Device Parameters");
      const auto name = params.text("PortName", 64);
      if (!name || !same_port_name(*name, a.port)) continue;
      const auto ms = params.number("LatencyTimer");
      if (!ms) continue;
      c.ms = *ms;
      c.present = RegistryKey::open_read(root, c.key + "\\Control").is_open();
      const RegistryKey inst = RegistryKey::open_read(root, c.key);
      if (auto friendly = inst.text("FriendlyName", 256)) {
        c.product = shown(*friendly);
      } else if (auto desc = inst.text("DeviceDesc", 256)) {
        c.product = shown(*desc);
      }
      if (!chosen || (c.present && !chosen->present)) chosen = std::move(c);
    }
  }
  if (!chosen) return a;
  a.found_ms = chosen->ms;
  a.ms = chosen->ms;
  a.product = chosen->product;
  a.driver = "FTDIBUS";
  a.setting = std::string(root_name(root)) + "\\" + chosen->key + "\\Device Parameters";
  a.verdict = a.ms <= kAdapterLatencyMaxMs ? AdapterLatency::Verdict::Fast
                                           : AdapterLatency::Verdict::Slow;
  return a;
}

AdapterLatency check_adapter_latency(std::string_view device_path) {
  return check_adapter_latency_in(device_path, RegistryRoot::LocalMachine, kFtdiBusKey);
}

std::string adapter_latency_advice(const AdapterLatency& a) {
  if (a.verdict != AdapterLatency::Verdict::Slow) return {};
  const std::string entry = a.product.empty() ? "the port " + a.port : a.product;
  return a.port + ": the FTDI adapter passes on what it receives up to " + std::to_string(a.ms) +
         " ms late (its latency timer), so replies and the token come late and the upgrade is "
         "slower. Close ktflash and set it to " + std::to_string(kAdapterLatencyLowMs) +
         " ms in the Device Manager: Ports (COM & LPT) > " + entry +
         " > Properties > Port Settings > Advanced > Latency Timer (msec); then start ktflash "
         "again.";
}

}  // namespace plat
