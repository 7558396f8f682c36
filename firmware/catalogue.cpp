/*
 * Answers questions about firmware images keyed by hardware id: finding a record, its build, its
 * blocks and its description, and whether a device runs an older version. Each query takes an
 * ImageCatalogue and has a twin without it that passes CompiledCatalogue(). Device lists pass
 * through FilterInto, which copies the records a predicate accepts into a caller buffer.
 * FilterSupported also gives devices that are known only by model number the id chosen by
 * MatchModel. FilterUpgradable keeps the devices that ImageIsNewer accepts. Per-type transfer
 * settings come from a small override table, with defaults for every other id.
 */
#include "firmware/catalogue.h"

#include <algorithm>
#include <cstring>

#include "options/options.h"

namespace fw {
namespace {

// ModelList: patterns tried, in this order, for a controller whose own
// hardware id has no image.
constexpr std::string_view kModelList[] = {
    "VKY************",
    "VKW************",
    "VKU************",
};

// ModelIdMap: the hardware id a pattern stands for. None of the ModelList
// patterns is here, so today no model number yields an id.
constexpr ModelIdEntry kModelIdMap[] = {
    {"TQ*****-6******", 32},
};

// Run at compile time by the static_assert below, so a pattern of the wrong length in either table
// stops the build.
constexpr bool AllPatternsHaveTheirLength() {
  for (auto p : kModelList) {
    if (p.size() != kModelPatternLength) return false;
  }
  for (const auto& e : kModelIdMap) {
    if (e.pattern.size() != kModelPatternLength) return false;
  }
  return true;
}
static_assert(AllPatternsHaveTheirLength(), "model patterns are 15 characters");

// Views over both tables; MatchModel(modelNumber) uses them, and CompiledModelTables() hands them
// out.
const ModelTables kCompiledModelTables{kModelList, kModelIdMap};

// Per-type settings; every hardware id not listed gets the defaults.
struct TypeSettingsRow {
  std::uint8_t relocFirst = 16;
  std::uint8_t relocLast = 31;
  std::uint8_t loadingAddress = 16;
  bool multiSetBackup = false;
  bool transferChannel = false;
  std::uint16_t modbusSwitchRegister = 2492;  // 0x09BC
};

struct TypeSettingsOverride {
  std::int32_t hardwareId;
  TypeSettingsRow row;
};

// An override replaces the whole row, so a field not named keeps its TypeSettingsRow default; for
// example, id 25 gets loadingAddress 32 and modbusSwitchRegister 2492.
constexpr TypeSettingsOverride kTypeSettingsOverrides[] = {
    {23, {.modbusSwitchRegister = 2832}},  // 0x0B10
    {25, {.loadingAddress = 32}},
};

// Linear search where the first matching id wins, so a later duplicate entry is never used.
TypeSettingsRow TypeSettingsFor(std::int32_t hardwareId) {
  for (const auto& o : kTypeSettingsOverrides) {
    if (o.hardwareId == hardwareId) return o.row;
  }
  return TypeSettingsRow{};
}

constexpr std::string_view kLineEnd = "\r\n";

std::string_view DescriptionOf(const ImageRecord& record) {
  // A null description becomes an empty view rather than a view built from a null pointer.
  return record.description != nullptr ? std::string_view(record.description) : std::string_view();
}

// Copies what passes `keep` (which may rewrite the copy) to `out`, never
// beyond its end.
template <typename Keep>
std::size_t FilterInto(std::span<const svc::DeviceRecord> in, std::span<svc::DeviceRecord> out,
                       std::size_t* notKept, Keep keep) {
  std::size_t written = 0;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Copy first: `out` may be `in` itself, and slot `written` <= i.
    svc::DeviceRecord copy = in[i];
    // The predicate may rewrite the copy, and the rewritten copy is what gets stored.
    if (!keep(copy)) continue;
    if (written < out.size()) {
      out[written++] = copy;
    } else {
      // Only overflow is counted here; records the predicate rejects are not, so *notKept counts
      // accepted records that found no room.
      ++dropped;
    }
  }
  if (notKept != nullptr) *notKept = dropped;
  return written;
}

}  // namespace

int IsSupported(const ImageCatalogue& catalogue, std::int32_t hardwareId) {
  return FindImage(catalogue, hardwareId) != nullptr ? 1 : 0;
}

// Returns the first record with the id, so with duplicate ids later records are unreachable; a
// null records pointer or a count of zero gives nullptr.
const ImageRecord* FindImage(const ImageCatalogue& catalogue, std::int32_t hardwareId) {
  if (catalogue.records == nullptr) return nullptr;
  for (std::size_t i = 0; i < catalogue.count; ++i) {
    if (static_cast<std::int32_t>(catalogue.records[i].hardwareId) == hardwareId) return &catalogue.records[i];
  }
  return nullptr;
}

std::int32_t ImageBuild(const ImageCatalogue& catalogue, std::int32_t hardwareId) {
  const ImageRecord* r = FindImage(catalogue, hardwareId);
  // An unknown id yields build 0.
  return r != nullptr ? static_cast<std::int32_t>(r->build) : 0;
}

std::uint16_t ImageBlockCount(const ImageCatalogue& catalogue, std::int32_t hardwareId) {
  const ImageRecord* r = FindImage(catalogue, hardwareId);
  return r != nullptr ? r->blockCount : std::uint16_t{0};
}

const ImageBlock* ImageBlockAt(const ImageCatalogue& catalogue, std::int32_t hardwareId, std::uint16_t index) {
  const ImageRecord* r = FindImage(catalogue, hardwareId);
  // Null when the id is unknown, the record has no blocks or the index is at or past blockCount.
  if (r == nullptr || r->blocks == nullptr || index >= r->blockCount) return nullptr;
  return &r->blocks[index];
}

// Makes two passes over ids 0 to 254: the first adds up the bytes the full list needs and the
// second writes it, so records with other ids never appear, and the list follows id order rather
// than catalogue order.
bool JoinDescriptions(const ImageCatalogue& catalogue, DescriptionBuffer& buffer) {
  // Zero fill means the text stays terminated wherever writing stops.
  buffer.fill('\0');
  constexpr std::size_t kRoom = kDescriptionBufferSize - 1;  // keep the terminating zero

  std::size_t needed = 0;
  for (std::int32_t id = 0; id <= 254; ++id) {
    if (const ImageRecord* r = FindImage(catalogue, id)) needed += DescriptionOf(*r).size() + kLineEnd.size();
  }
  const bool fits = needed <= kRoom;

  // When not everything fits, whole descriptions are kept while there is
  // still room for the note that says the list is cut.
  const std::size_t limit = fits ? kRoom : kRoom - kDescriptionsCutNote.size();
  std::size_t pos = 0;
  auto append = [&](std::string_view text) {
    if (text.empty()) return;  // a record without text has no data pointer
    std::memcpy(buffer.data() + pos, text.data(), text.size());
    pos += text.size();
  };
  for (std::int32_t id = 0; id <= 254; ++id) {
    const ImageRecord* r = FindImage(catalogue, id);
    if (r == nullptr) continue;
    const std::string_view text = DescriptionOf(*r);
    // This stops at the first description that does not fit, so shorter ones after it are skipped
    // too; pos never passes limit, so limit - pos cannot wrap.
    if (text.size() + kLineEnd.size() > limit - pos) break;
    append(text);
    append(kLineEnd);
  }
  // The note goes into the bytes held back by limit.
  if (!fits) append(kDescriptionsCutNote);
  return fits;
}

// A known id returns its own text, or an empty string when it has none; an unknown id fills the
// caller's buffer with the joined list and returns it.
const char* ImageDescription(const ImageCatalogue& catalogue, std::int32_t hardwareId, DescriptionBuffer& buffer) {
  if (const ImageRecord* r = FindImage(catalogue, hardwareId)) {
    return r->description != nullptr ? r->description : "";
  }
  JoinDescriptions(catalogue, buffer);
  return buffer.data();
}

int IsSupported(std::int32_t hardwareId) { return IsSupported(CompiledCatalogue(), hardwareId); }
const ImageRecord* FindImage(std::int32_t hardwareId) { return FindImage(CompiledCatalogue(), hardwareId); }
std::int32_t ImageBuild(std::int32_t hardwareId) { return ImageBuild(CompiledCatalogue(), hardwareId); }
std::uint16_t ImageBlockCount(std::int32_t hardwareId) { return ImageBlockCount(CompiledCatalogue(), hardwareId); }
const ImageBlock* ImageBlockAt(std::int32_t hardwareId, std::uint16_t index) {
  return ImageBlockAt(CompiledCatalogue(), hardwareId, index);
}

const char* ImageDescription(std::int32_t hardwareId) {
  if (const ImageRecord* r = FindImage(hardwareId)) return r->description != nullptr ? r->description : "";
  // Built once, on the first call with an unknown id, and reused by every later call.
  static const DescriptionBuffer joined = [] {
    DescriptionBuffer b{};
    JoinDescriptions(CompiledCatalogue(), b);
    return b;
  }();
  return joined.data();
}

const ModelTables& CompiledModelTables() { return kCompiledModelTables; }

// Patterns beyond kModelListMax are ignored, and '*' and 'X' match any character. Only the
// overlapping prefix is compared, so a shorter model number, or an empty one, passes any pattern
// whose prefix agrees. Example: for "VKW12", 'Y' rejects the first pattern, and the second is
// accepted.
std::uint8_t MatchModel(const ModelTables& tables, std::string_view modelNumber) {
  const std::size_t patterns = std::min(tables.modelList.size(), kModelListMax);
  for (std::size_t i = 0; i < patterns; ++i) {
    const std::string_view pattern = tables.modelList[i];
    if (pattern.empty()) continue;
    const std::size_t common = std::min(pattern.size(), modelNumber.size());
    bool rejected = false;
    for (std::size_t k = 0; k < common && !rejected; ++k) {
      const char p = pattern[k];
      rejected = p != '*' && p != 'X' && p != modelNumber[k];
    }
    if (rejected) continue;
    // The first pattern that is not rejected decides.
    for (const auto& entry : tables.modelIdMap) {
      if (entry.pattern == pattern) return entry.hardwareId;
    }
    // The first pattern that is not rejected ends the search even when it has no mapped id, so
    // later patterns are never tried.
    return kNoHardwareId;
  }
  return kNoHardwareId;
}

std::uint8_t MatchModel(std::string_view modelNumber) { return MatchModel(kCompiledModelTables, modelNumber); }

std::size_t FilterSupported(const ImageCatalogue& catalogue, const ModelTables& tables,
                            std::span<const svc::DeviceRecord> found, std::span<svc::DeviceRecord> out,
                            std::size_t* notKept) {
  // A device whose own id has an image is kept unchanged; any other device is kept only if its
  // model number maps to an id, which then replaces its hardwareId, and modelMatched is set.
  return FilterInto(found, out, notKept, [&](svc::DeviceRecord& d) {
    if (IsSupported(catalogue, d.hardwareId) != 0) return true;
    const std::uint8_t id = MatchModel(tables, svc::text_of(d.modelNumber));
    if (id == kNoHardwareId) return false;
    d.modelMatched = 1;
    d.hardwareId = id;
    return true;
  });
}

std::size_t FilterSupported(std::span<const svc::DeviceRecord> found, std::span<svc::DeviceRecord> out,
                            std::size_t* notKept) {
  return FilterSupported(CompiledCatalogue(), kCompiledModelTables, found, out, notKept);
}

// Compares release, then prototype, then build, and the first difference decides; for example,
// release 2 against 1 is newer whatever the builds are, and fully equal versions are not newer.
bool ImageIsNewer(const ImageCatalogue& catalogue, const svc::DeviceRecord& device) {
  const ImageRecord* image = FindImage(catalogue, device.hardwareId);
  if (image == nullptr) return false;
  if (image->release != device.release) return image->release > device.release;
  if (image->prototype != device.prototype) return image->prototype > device.prototype;
  return image->build > device.build;
}

bool ImageIsNewer(const svc::DeviceRecord& device) { return ImageIsNewer(CompiledCatalogue(), device); }

std::size_t FilterUpgradable(const ImageCatalogue& catalogue, std::span<const svc::DeviceRecord> list,
                             std::span<svc::DeviceRecord> out, std::size_t* notKept) {
  return FilterInto(list, out, notKept,
                    [&](svc::DeviceRecord& d) { return ImageIsNewer(catalogue, d); });
}

std::size_t FilterUpgradable(std::span<const svc::DeviceRecord> list, std::span<svc::DeviceRecord> out,
                             std::size_t* notKept) {
  return FilterUpgradable(CompiledCatalogue(), list, out, notKept);
}

std::uint8_t RelocFirst(std::int32_t hardwareId) { return TypeSettingsFor(hardwareId).relocFirst; }
std::uint8_t RelocLast(std::int32_t hardwareId) { return TypeSettingsFor(hardwareId).relocLast; }
std::uint8_t LoadingAddress(std::int32_t hardwareId) { return TypeSettingsFor(hardwareId).loadingAddress; }
// These three ignore the id; their result depends only on the named option switch.
bool RestoreEnabled(std::int32_t /*hardwareId*/) { return opt::OnUnlessNo(opt::ReconnectSwitch()); }
bool FinalWriteEnabled(std::int32_t /*hardwareId*/) { return opt::OnUnlessNo(opt::FinalWriteSwitch()); }
bool BackupEnabled(std::int32_t /*hardwareId*/) { return opt::OnUnlessNo(opt::BackupSwitch()); }
bool MultiSetBackup(std::int32_t hardwareId) { return TypeSettingsFor(hardwareId).multiSetBackup; }
bool TransferChannel(std::int32_t hardwareId) { return TypeSettingsFor(hardwareId).transferChannel; }
std::uint16_t ModbusSwitchRegister(std::int32_t hardwareId) { return TypeSettingsFor(hardwareId).modbusSwitchRegister; }

}  // namespace fw
