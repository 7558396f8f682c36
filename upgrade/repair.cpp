/*
 * Finds a controller again after programming and writes its identity back when the flash blanked
 * it. FindProgrammed tries single-address scans at the record's own address and then at its type's
 * loading address, and otherwise waits across the type's relocation range. RepairIdentity reads
 * the identity at the record's address. A real model number is copied into the record; a blank one
 * is replaced from the record by unlocking, doing one instance write of model, name and serial,
 * and locking again. Settings are then committed.
 */
#include "upgrade/repair.h"

#include <array>

#include "backup/records_store.h"
#include "services/adu.h"
#include "services/discovery.h"
#include "services/pauses.h"
#include "services/ports.h"
#include "services/reply_match.h"
#include "services/tagged_value.h"
#include "upgrade/engine.h"

namespace upg {

namespace {

constexpr std::uint8_t kIdentityClass = 1;
constexpr std::uint8_t kIdentityInstance = 1;
constexpr std::uint8_t kMemberUnlock = 15;
constexpr std::uint8_t kMemberSerialNumber = 7;
constexpr std::uint8_t kMemberModelNumber = 9;
constexpr std::uint8_t kMemberDeviceName = 11;
constexpr std::uint16_t kFactoryUnlock = 0xB37E;

// One blocking exchange; true when its answer came and is not a refusal.
bool Exchange(std::string_view port, std::uint8_t address, std::span<const std::uint8_t> request) {
  // Sized for the largest ADU; `length` receives the byte count actually received.
  std::array<std::uint8_t, svc::kAduMax> reply{};
  std::uint16_t length = 0;
  std::uint8_t status = svc::kNotExchanged;
  // A non-zero return means the send itself failed, so `status` is not consulted.
  if (svc::SendRequest(port, address, request, 1, nullptr, reply, &length, &status) != 0) {
    return false;
  }
  // A reply that arrived but that MatchReply classes as anything other than an Answer, such as a
  // refusal, counts as failure.
  return status == 0 &&
         svc::MatchReply(request, std::span<const std::uint8_t>(reply.data(), length)) ==
             svc::ReplyMatch::Answer;
}

// 01 04 01 0F 01 03 hi lo: the unlock member, a 16-bit value.
std::array<std::uint8_t, 8> UnlockWrite(std::uint16_t value) {
  // The value goes high byte first: 0x1234 ends the request with 0x12, 0x34.
  return {svc::kAduHeader,
          svc::kServiceWriteMember,
          kIdentityClass,
          kMemberUnlock,
          kIdentityInstance,
          static_cast<std::uint8_t>(svc::kTypeU16),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace

bool ModelLooksBlank(const svc::DeviceRecord& d) {
  // An 'X' anywhere in the text counts, so any model number containing one is treated as blank.
  return svc::text_of(d.modelNumber).find('X') != std::string_view::npos;
}

std::uint8_t FindProgrammed(const svc::DeviceRecord& device) {
  const std::string_view port = svc::text_of(device.portName);
  const TypeValues tv = ValuesFor(device.hardwareId);
  for (const std::uint8_t a : {device.address, tv.loadingAddress}) {
    std::array<svc::DeviceRecord, 1> one{};
    // Skip unless exactly one controller answers, it is out of its loader, and it has the same
    // hardware type.
    if (svc::ScanDevices(port, a, a, one) != 1 || one[0].inLoader == 1 ||
        one[0].hardwareId != device.hardwareId) {
      continue;
    }
    // At its own address it is ours; at the loading address only when it
    // says so, or when the flash blanked it.
    if (a == device.address || ModelLooksBlank(one[0]) ||
        (one[0].serialNumber == device.serialNumber &&
         svc::text_of(one[0].modelNumber) == svc::text_of(device.modelNumber))) {
      return a;
    }
  }
  // Neither probed address qualified, so the result is whatever the wider wait returns.
  return svc::WaitForDevice(port, tv.relocFirst, tv.relocLast, tv.modbusRegister,
                            svc::text_of(device.modelNumber), device.serialNumber, device.address);
}

int RepairIdentity(svc::DeviceRecord& device, svc::DeviceRecord* seen) {
  svc::CommitTiming commit;
  // Default commit timing, with only the poll pause shortened as the run asks.
  commit.pollMs = svc::PauseMs(commit.pollMs);
  return RepairIdentity(device, commit, seen);
}

int RepairIdentity(svc::DeviceRecord& device, const svc::CommitTiming& commit,
                   svc::DeviceRecord* seen) {
  const std::string port(svc::text_of(device.portName));
  svc::OpenPort(port);
  std::array<svc::DeviceRecord, 1> now{};
  // If nothing answers at the address, this still returns 1, with no commit and `seen` left
  // untouched.
  if (svc::ScanDevices(port, device.address, device.address, now) == 0) return 1;
  if (seen != nullptr) *seen = now[0];

  if (!ModelLooksBlank(now[0])) {
    device.modelNumber = now[0].modelNumber;
  } else {
    // What to write back: for a controller that was in its loader, the
    // identity remembered for its port and address, if any.
    const bool known = device.inLoader != 1 || bk::RecallRecord(device);
    if (!known) {
      svc::ClosePort(port);
    } else if (!ModelLooksBlank(device)) {
      // The record's own model number, not the blank one just read: writing
      // the 'X's back would repair nothing.
      if (Exchange(port, device.address, UnlockWrite(kFactoryUnlock))) {
        // After the header come class, instance and the member count of 3; members are appended
        // from index 5.
        std::array<std::uint8_t, svc::kAduMax> request{svc::kAduHeader, svc::kServiceWriteInstance,
                                                       kIdentityClass, kIdentityInstance, 3};
        std::size_t n = 5;
        const auto put = [&](std::uint8_t member, const svc::Value& v) {
          // Once the buffer is full, further members are dropped. EncodeValue writes into the
          // remaining space and returns how many bytes it used.
          if (n >= request.size()) return;
          request[n++] = member;
          n += svc::EncodeValue(v, std::span<std::uint8_t>(request).subspan(n));
        };
        svc::Value model;
        model.type = svc::kTypeText;
        model.text = svc::text_of(device.modelNumber);
        svc::Value name;
        name.type = svc::kTypeText;
        name.text = svc::text_of(device.deviceName);
        svc::Value serial;
        serial.type = svc::kTypeInt32Alt;
        // The serial number is written as an unsigned 32-bit slot.
        svc::SetSlot(serial, static_cast<std::uint32_t>(device.serialNumber));
        put(kMemberModelNumber, model);
        put(kMemberDeviceName, name);
        put(kMemberSerialNumber, serial);
        (void)Exchange(port, device.address, std::span<const std::uint8_t>(request.data(), n));
        (void)Exchange(port, device.address, UnlockWrite(0));
      }
    }
  }
  (void)svc::CommitSettings(port, device.address, commit);
  // The same result is returned whether or not any write succeeded.
  return 1;
}

}  // namespace upg
