// Device records in the Windows registry (the Windows build's store; the
// Linux build keeps them in SQLite, records_store.cpp). The key layout and
// the value names and types are those of records_store.h:
//
//   HKEY_LOCAL_MACHINE\Software\Tamrix\KT-LINE\Network\<port>\<address>
//
// where <port> is the port name after its last backslash ("\\.\Com12" and
// "Com12" share the key "Com12"). A technician without the right to write
// under HKEY_LOCAL_MACHINE keeps the records under HKEY_CURRENT_USER with
// the same path, and recalls them from there.
#pragma once

#include <span>
#include <string>

#include "backup/records_store.h"
#include "platform/registry.h"

namespace bk {

// StoreRecords and RecallRecord under one root and network key path (the
// tests give a key of their own).
bool StoreRecordsUnder(plat::RegistryRoot root, const std::string& network_key,
                       std::span<const svc::DeviceRecord> records);
bool RecallRecordUnder(plat::RegistryRoot root, const std::string& network_key,
                       svc::DeviceRecord& record);

}  // namespace bk
