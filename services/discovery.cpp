#include "services/discovery.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/sync.h"
#include "prepare/modbus_switch.h"
#include "services/params.h"
#include "services/ports.h"
#include "services/tagged_value.h"

namespace svc {

std::uint8_t BusAddressToZone(std::uint8_t a) {
  if (a <= 3) return a;
  if (a <= 11) return static_cast<std::uint8_t>(a - 3);
  if (a <= 15) return static_cast<std::uint8_t>(a - 11);
  return static_cast<std::uint8_t>(a - 15);
}

namespace {

enum class AddressAnswer : std::uint8_t { Silent, Listed, Lost };

// Asks one address: a ping, then the identity of what answered. A damaged
// answer, or an identity that cannot be read after the ping was answered,
// means something is there: it is asked again. Silence ends it at once.
AddressAnswer ScanAddress(std::string_view portName, std::uint8_t address, DeviceRecord& d,
                          ScanStats& stats) {
  bool answered = false;
  for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
    std::uint8_t status = kNotExchanged;
    const int k = PingDevice(portName, address, &status);
    if (k == kPingNoAnswer) {
      if (!ReplyDamaged(status)) break;  // silent (or no request made)
      ++stats.damaged;
      answered = true;
      continue;
    }
    answered = true;
    // A record reused from an earlier scan must not lend its fields to
    // this one: a loader fills only two of them.
    d = DeviceRecord{};
    d.address = address;
    set_text(d.portName, portName, kRecordPortNameMax);
    status = kNotExchanged;
    if (k == kPingLoader) {
      if (ReadLoaderIdentity(portName, address, d, &status) == 1) {
        d.inLoader = 1;
        return AddressAnswer::Listed;
      }
    } else if (ReadIdentity(portName, address, 1, d, &status) == 1) {
      d.address = address;
      d.inLoader = 0;
      return AddressAnswer::Listed;
    }
    if (ReplyDamaged(status)) ++stats.damaged;
  }
  return answered ? AddressAnswer::Lost : AddressAnswer::Silent;
}

}  // namespace

namespace {

// What each address of a range answered, in address order.
struct RangeAnswers {
  std::uint8_t first = 0;
  std::vector<AddressAnswer> answers;
  std::vector<DeviceRecord> found;
  ScanStats seen;
};

// Asks the addresses first..last in turn, calling `visit` with each device
// listed; the scan stops as soon as `visit` returns true. Then takes a
// second look at silent addresses where a lost request is the likelier
// story than an empty slot: on a line that damaged answers, between two
// addresses that answered, or just below or above the row of those that
// answered (controllers are numbered in a row, so the first or the last of
// one is missed as easily as any other). A request damaged on its way out,
// or an answer whose start was damaged, leaves the controller silent, which
// nothing else can tell apart from no controller. A quiet line costs two
// more asks at most.
template <typename Visit>
RangeAnswers ScanRange(std::string_view portName, std::uint8_t first, std::uint8_t last,
                       Visit&& visit) {
  RangeAnswers r;
  r.first = first;
  if (last == kNotFound) last = static_cast<std::uint8_t>(kNotFound - 1);
  if (first > last) return r;
  const std::size_t span = static_cast<std::size_t>(last - first) + 1;
  r.answers.assign(span, AddressAnswer::Silent);
  r.found.resize(span);
  const auto ask = [&](std::size_t i) {
    const auto address = static_cast<std::uint8_t>(first + i);
    r.answers[i] = ScanAddress(portName, address, r.found[i], r.seen);
    return r.answers[i] == AddressAnswer::Listed && visit(r.found[i]);
  };
  for (std::size_t i = 0; i < span; ++i) {
    if (ask(i)) return r;
  }
  std::size_t lowest = span;
  std::size_t highest = 0;
  for (std::size_t i = 0; i < span; ++i) {
    if (r.answers[i] == AddressAnswer::Silent) continue;
    lowest = std::min(lowest, i);
    highest = std::max(highest, i);
  }
  for (std::size_t i = 0; i < span; ++i) {
    // A controller that answered but whose identity never came through is
    // there for certain: it gets another round too.
    if (r.answers[i] == AddressAnswer::Lost) {
      if (ask(i)) return r;
      continue;
    }
    if (r.answers[i] != AddressAnswer::Silent) continue;
    const bool byRow = lowest != span && lowest <= i + 1 && i <= highest + 1;
    if ((r.seen.damaged > 0 || byRow) && ask(i)) return r;
  }
  return r;
}

}  // namespace

std::uint16_t ScanDevices(std::string_view portName, std::uint8_t first, std::uint8_t last,
                          std::span<DeviceRecord> list, ScanStats* stats) {
  // One more than the list holds is looked for, to say that it was full.
  std::size_t listed = 0;
  RangeAnswers r = ScanRange(portName, first, last,
                             [&](const DeviceRecord&) { return ++listed > list.size(); });
  std::size_t n = 0;
  for (std::size_t i = 0; i < r.answers.size(); ++i) {
    if (r.answers[i] == AddressAnswer::Lost) ++r.seen.lost;
    if (r.answers[i] != AddressAnswer::Listed) continue;
    if (n == list.size()) {
      // The list cannot take another controller: stop rather than lose track
      // of which ones were seen.
      plat::con_print("\r\nThe scan of %.*s stopped at bus address %u: %zu controllers is the most "
                      "one scan keeps.\r\n",
                      static_cast<int>(portName.size()), portName.data(),
                      static_cast<unsigned>(r.first + i), list.size());
      break;
    }
    list[n++] = r.found[i];
  }
  if (stats != nullptr) *stats = r.seen;
  return static_cast<std::uint16_t>(n);
}

// The searches stop at the first device that matches: they return no more
// than that, and a search is often repeated while a controller restarts.
std::uint8_t FindLoader(std::string_view portName, std::uint8_t first, std::uint8_t last,
                        std::int32_t hardwareId) {
  std::uint8_t at = kNotFound;
  ScanRange(portName, first, last, [&](const DeviceRecord& d) {
    if (d.inLoader != 1 || d.hardwareId != hardwareId) return false;
    at = d.address;
    return true;
  });
  return at;
}

std::uint8_t FindDevice(std::string_view portName, std::uint8_t first, std::uint8_t last,
                        std::string_view modelNumber, std::int32_t serialNumber) {
  std::uint8_t at = kNotFound;
  ScanRange(portName, first, last, [&](const DeviceRecord& d) {
    if (d.inLoader == 1 || d.serialNumber != serialNumber || text_of(d.modelNumber) != modelNumber) {
      return false;
    }
    at = d.address;
    return true;
  });
  return at;
}

std::uint8_t WaitForDevice(std::string_view portName, std::uint8_t first, std::uint8_t last,
                           std::uint16_t modbusRegister, std::string_view modelNumber,
                           std::int32_t serialNumber, std::uint8_t home) {
  const bool homeApart = home != kNotFound && (home < first || home > last);
  const auto search = [&] {
    if (homeApart) {
      const std::uint8_t a = FindDevice(portName, home, home, modelNumber, serialNumber);
      if (a != kNotFound) return a;
    }
    return FindDevice(portName, first, last, modelNumber, serialNumber);
  };
  const std::uint32_t start = plat::monotonic_ms();
  while (plat::monotonic_ms() - start < kWaitForDeviceMs) {
    std::uint8_t a = search();
    if (a != kNotFound) return a;
    ClosePort(portName);
    prep::SwitchToNativeBus(portName, modbusRegister);
    OpenPort(portName);
    plat::sleep_ms(1000);
    a = search();
    if (a != kNotFound) return a;
  }
  return kNotFound;
}

plat::ConsolePos GetCursor() { return plat::con_get_cursor(); }
bool SetCursor(plat::ConsolePos pos) { return plat::con_set_cursor(pos); }
bool ClearRow(std::int16_t row) { return plat::con_clear_row(row); }

namespace {

// Whether a controller holds the address `to`. A controller that answers,
// even with a refusal, holds it. The address counts as free only when it
// stays silent to every ask: one lost request or one late reply must not
// put a second controller on an address in use, which no scan could tell
// apart afterwards. Answers that only ever come back damaged mean that
// something is there.
bool DestinationHeld(std::string_view portName, std::uint8_t to) {
  int damaged = 0;
  for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
    Value probe;
    const int r = ReadMember(portName, to, 1, 1, 1, probe);
    if (r == 0 || r == kReadNoValue) return true;
    if (r == UpcallBadReply) ++damaged;
  }
  return damaged == kScanAttempts;
}

}  // namespace

int RelocateDevice(std::string_view portName, std::uint8_t from, std::uint8_t to) {
  for (;;) {
    if (!DestinationHeld(portName, to)) break;
    // Held until the prompt is cleared again, so that no other thread's
    // output (the progress line) is written into it or moves the cursor.
    const plat::ConsoleSession console;
    const plat::ConsolePos p = GetCursor();
    const plat::ConsolePos prompt{0, static_cast<std::int16_t>(p.row + 2)};
    const plat::ConsolePos resume{p.col, static_cast<std::int16_t>(p.row + 2)};
    SetCursor(prompt);
    plat::con_write(
        "\n Warning:  A device is present at the destination address prior to device "
        "relocation.\n");
    plat::con_print(
        " Please move the device at address %d to an unused address. \n Press a key to continue.\n",
        static_cast<int>(to) - 15);
    if (plat::con_get_key() < 0) {
      // Nobody can press the key: asking again would never end.
      plat::con_write(" No key can be read (input has ended); the device was not moved.\n");
      return 0;
    }
    SetCursor(prompt);
    for (std::int16_t row = 0; row < 6; ++row) ClearRow(static_cast<std::int16_t>(prompt.row + row));
    SetCursor(resume);
  }
  Value zone;
  zone.type = kTypeU8;
  SetSlot(zone, static_cast<std::uint32_t>(BusAddressToZone(to)) << 24);
  return WriteMember(portName, from, 17, 1, 1, zone) == 0 ? 1 : 0;
}

}  // namespace svc
