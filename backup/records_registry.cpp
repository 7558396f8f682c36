#include "backup/records_registry.h"

#include "platform/console.h"
#include "platform/serial.h"

namespace bk {
namespace {

// Read buffers: a text of up to 32 octets and its zero.
constexpr std::size_t kTextReadSize = 33;

}  // namespace

std::string PortKeyName(std::string_view port_name) {
  return std::string(plat::serial_port_short_name(port_name));
}

bool StoreRecordsUnder(plat::RegistryRoot root, const std::string& network_key,
                       std::span<const svc::DeviceRecord> records) {
  const plat::RegistryKey network = plat::RegistryKey::create(root, network_key);
  if (!network.is_open()) return false;
  for (const auto& r : records) {
    if (r.inLoader == 1) continue;  // a loader cannot tell who it is
    // A controller whose keys cannot be made is skipped; the others are kept.
    const plat::RegistryKey port = network.create_subkey(PortKeyName(svc::text_of(r.portName)));
    if (!port.is_open()) continue;
    plat::RegistryKey at = port.create_subkey(std::to_string(static_cast<unsigned>(r.address)));
    if (!at.is_open()) continue;
    at.set_text("Model Number", svc::text_of(r.modelNumber));
    at.set_text("Device Name", svc::text_of(r.deviceName));
    for (const auto& f : kRecordNumbers) at.set_number(f.name, static_cast<std::uint32_t>(r.*(f.field)));
  }
  return true;
}

bool RecallRecordUnder(plat::RegistryRoot root, const std::string& network_key,
                       svc::DeviceRecord& record) {
  const std::string path = network_key + "\\" + PortKeyName(svc::text_of(record.portName)) + "\\" +
                           std::to_string(static_cast<unsigned>(record.address));
  const plat::RegistryKey key = plat::RegistryKey::open_read(root, path);
  if (!key.is_open()) return false;
  // A missing value (or one of another type) leaves its field as it was.
  if (auto t = key.text("Model Number", kTextReadSize)) {
    svc::set_text(record.modelNumber, *t, svc::kIdentityTextMax);
  }
  if (auto t = key.text("Device Name", kTextReadSize)) {
    svc::set_text(record.deviceName, *t, svc::kIdentityTextMax);
  }
  for (const auto& f : kRecordNumbers) {
    if (auto n = key.number(f.name)) record.*(f.field) = static_cast<std::int32_t>(*n);
  }
  return true;
}

namespace {
// HKEY_LOCAL_MACHINE where this user may write there (an administrator, or
// a machine set up for it); otherwise the technician's own part of the
// registry, which remembers just as well. Stores and recalls both go where
// this says, so a recall finds what this user's runs stored.
plat::RegistryRoot records_root() {
  return plat::RegistryKey::create(plat::RegistryRoot::LocalMachine, kNetworkKey).is_open()
             ? plat::RegistryRoot::LocalMachine
             : plat::RegistryRoot::CurrentUser;
}
}  // namespace

bool StoreRecords(std::span<const svc::DeviceRecord> records) {
  const plat::RegistryRoot root = records_root();
  if (StoreRecordsUnder(root, kNetworkKey, records)) return true;
  plat::con_print("Cannot write the device records under %s\\%s (error %ld)\r\n",
                  root == plat::RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE"
                                                           : "HKEY_CURRENT_USER",
                  kNetworkKey, plat::last_registry_error());
  return false;
}

bool RecallRecord(svc::DeviceRecord& record) {
  return RecallRecordUnder(records_root(), kNetworkKey, record);
}

}  // namespace bk
