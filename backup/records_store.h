// Device records: the last known identity of every controller listed on
// each port and bus address, kept across runs so that a controller stuck in
// its flash loader (which cannot tell who it is) can still be recognised.
//
// The records are kept in a small key/value store laid out like the
// controllers' own tools have always kept them:
//
//   Software\Tamrix\KT-LINE\Network            the network key
//     <port>                                   after the last '/' of the port name
//       <address>                              the bus address in decimal
//         "Model Number"   text
//         "Device Name"    text
//         "Serial Number"  32-bit number
//         "Hardware Id"    32-bit number
//         "Software Id"    32-bit number
//         "Release"        32-bit number
//         "Prototype"      32-bit number
//         "Build"          32-bit number
//
// On Linux the store is an SQLite database, so a crash or a power cut never
// leaves it half-written and two copies of the program writing at once lose
// nothing. On Windows it is the registry itself, under HKEY_LOCAL_MACHINE
// (records_registry.h); the SQLite functions below are the Linux build's.
// Look at it with:  sqlite3 ~/.local/state/ktflash/device-records.sqlite
//   'SELECT key, name, value FROM vals ORDER BY key, ord;'
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/device_record.h"

namespace bk {

inline constexpr const char* kNetworkKey = "Software\\Tamrix\\KT-LINE\\Network";
inline constexpr const char* kRecordsFileName = "device-records.sqlite";
// Overrides the directory of the store (tests, site laptops with odd homes).
inline constexpr const char* kStateDirEnv = "KTFLASH_STATE_DIR";

// The six numbers of a controller's record, after its two texts ("Model
// Number" and "Device Name"), in the order both stores write and read them.
struct NumberField {
  const char* name;
  std::int32_t svc::DeviceRecord::*field;
};
inline constexpr NumberField kRecordNumbers[] = {
    {"Serial Number", &svc::DeviceRecord::serialNumber},
    {"Hardware Id", &svc::DeviceRecord::hardwareId},
    {"Software Id", &svc::DeviceRecord::softwareId},
    {"Release", &svc::DeviceRecord::release},
    {"Prototype", &svc::DeviceRecord::prototype},
    {"Build", &svc::DeviceRecord::build},
};

// Value types, numbered as the registry numbers them.
enum class ValueType : std::uint32_t { Text = 1, Number = 4 };

struct StoredValue {
  std::string name;
  ValueType type = ValueType::Text;
  std::string text;          // Text: without the terminating zero
  std::uint32_t number = 0;  // Number
};

// The database file the program uses: $KTFLASH_STATE_DIR, else the per-user
// state directory, + "/ktflash/device-records.sqlite" (the env override names
// the directory that holds the file directly).
std::string DefaultRecordsPath();

// Stores the identity of every record whose inLoader is not 1, under its port
// and address; existing values are overwritten, other keys stay. All records
// of one call are written in one transaction. Returns false only when the
// store (the network key) cannot be created or opened; a message saying why
// is printed then.
bool StoreRecords(std::span<const svc::DeviceRecord> records);
bool StoreRecords(const std::string& db_path, std::span<const svc::DeviceRecord> records);

// Loads the stored identity of the controller at record.portName /
// record.address into the record. Returns false (record untouched) when no
// key exists for it. A value missing from the key leaves its field as it was.
bool RecallRecord(svc::DeviceRecord& record);
bool RecallRecord(const std::string& db_path, svc::DeviceRecord& record);

// The port subkey for a port name: the part after its last '/' (on Windows
// its last '\\'), or the whole name when it has none ("/dev/ttyUSB0" and
// "ttyUSB0" share a key).
std::string PortKeyName(std::string_view port_name);

// Everything stored under one key, in the order the values were first
// written; empty when the key does not exist. For tests and diagnostics.
std::vector<StoredValue> ReadKey(const std::string& db_path, const std::string& key);
// All key paths in the store, sorted. For tests and diagnostics.
std::vector<std::string> ListKeys(const std::string& db_path);

}  // namespace bk
