// The firmware image catalogue: the controller firmware ktflash carries, one
// image per controller type (hardware id), each cut into blocks that name
// their place in the controller's flash; the model-number patterns that can
// give a controller without an image of its own id a hardware id; the list
// filters built on these look-ups; and the per-type settings (TypeSettings)
// that the upgrade flow asks for.
//
// The compiled-in catalogue is constant data generated at build time from
// firmware/images/ (see firmware/images/README.md): the block table points
// into one constant octet array, nothing is copied at start. Every look-up
// has an overload that takes the catalogue as a parameter, so that other
// catalogues (tests) can be looked up the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "services/device_record.h"

namespace fw {

// One block-table entry: `length` octets at `data` go to `flashAddress`.
struct ImageBlock {
  std::uint32_t flashAddress;
  std::uint8_t length;
  const std::uint8_t* data;

  std::span<const std::uint8_t> bytes() const { return {data, length}; }
};

// One image, for the controller type `hardwareId`. Only `build` is compared
// with a controller's version.
struct ImageRecord {
  std::uint8_t hardwareId;
  std::uint8_t release;
  std::uint8_t prototype;
  std::uint16_t build;
  const char* description;  // shown to the operator at start
  std::uint16_t blockCount;
  const ImageBlock* blocks;  // blockCount entries, in sending order
};

struct ImageCatalogue {
  std::uint8_t count;
  const ImageRecord* records;  // count entries; the first with an id wins
};

// The catalogue compiled into the program.
const ImageCatalogue& CompiledCatalogue();
// True when the compiled-in catalogue holds a synthetic test image rather
// than controller firmware (a build without a real image chosen).
bool CompiledCatalogueIsSynthetic();

// Size of the text that ImageDescription joins for an id without a record,
// its terminating zero included.
inline constexpr std::size_t kDescriptionBufferSize = 2048;
using DescriptionBuffer = std::array<char, kDescriptionBufferSize>;

// Shown in place of the descriptions that no longer fit the joined text.
inline constexpr std::string_view kDescriptionsCutNote = "(further images not listed)\r\n";

// Look-ups by hardware id. The id is compared with the record's 8-bit
// hardwareId after widening, so ids outside 0..255 never match.
int IsSupported(const ImageCatalogue& catalogue, std::int32_t hardwareId);
const ImageRecord* FindImage(const ImageCatalogue& catalogue, std::int32_t hardwareId);
std::int32_t ImageBuild(const ImageCatalogue& catalogue, std::int32_t hardwareId);
std::uint16_t ImageBlockCount(const ImageCatalogue& catalogue, std::int32_t hardwareId);
// The block at `index`, or none when there is no record or the index is at or
// beyond the record's blockCount.
const ImageBlock* ImageBlockAt(const ImageCatalogue& catalogue, std::int32_t hardwareId, std::uint16_t index);

// Joins the descriptions of all records in the order of their hardware ids
// (0 to 254; a record with id 255 is never included), each followed by
// "\r\n", into `buffer`, always zero-terminated. When they do not all fit,
// only whole descriptions are kept, followed by kDescriptionsCutNote.
// Returns true when everything fit.
bool JoinDescriptions(const ImageCatalogue& catalogue, DescriptionBuffer& buffer);

// The record's description, or, for an id without a record, the joined
// descriptions of all records written into `buffer`.
const char* ImageDescription(const ImageCatalogue& catalogue, std::int32_t hardwareId, DescriptionBuffer& buffer);

// The same look-ups in the compiled-in catalogue.
int IsSupported(std::int32_t hardwareId);
const ImageRecord* FindImage(std::int32_t hardwareId);
std::int32_t ImageBuild(std::int32_t hardwareId);
std::uint16_t ImageBlockCount(std::int32_t hardwareId);
const ImageBlock* ImageBlockAt(std::int32_t hardwareId, std::uint16_t index);
// For an id without a record (the start screen asks with id 0): all
// descriptions joined. The joined text of the compiled-in catalogue never
// changes, so it is built once and the same text is returned to every caller
// on any thread.
const char* ImageDescription(std::int32_t hardwareId);

// Model-number patterns: 15 characters; '*' and 'X' match any character.
inline constexpr std::size_t kModelPatternLength = 15;
// MatchModel looks at no more than this many patterns of a model list.
inline constexpr std::size_t kModelListMax = 32;
inline constexpr std::uint8_t kNoHardwareId = 255;

struct ModelIdEntry {
  std::string_view pattern;
  std::uint8_t hardwareId;
};

struct ModelTables {
  std::span<const std::string_view> modelList;  // tried in this order
  std::span<const ModelIdEntry> modelIdMap;     // pattern text -> hardware id
};

// The compiled-in ModelList and ModelIdMap.
const ModelTables& CompiledModelTables();

// The hardware id (0..254) that the first pattern of the model list that does
// not reject `modelNumber` maps to in the id map, or 255 for none. Only the
// common length of the model number and the pattern is compared.
std::uint8_t MatchModel(const ModelTables& tables, std::string_view modelNumber);
std::uint8_t MatchModel(std::string_view modelNumber);

// Copies the found controllers that have an image (directly, or through their
// model number, in which case the copy gets modelMatched = 1 and the matched
// hardwareId) to `out`, in found order. Never writes beyond out.size(): the
// records that qualify but find no room are counted in *notKept (when given)
// and left out. `out` may be the same list as `found` (filtering in place)
// but must not otherwise overlap it. Returns the number of records written.
std::size_t FilterSupported(const ImageCatalogue& catalogue, const ModelTables& tables,
                            std::span<const svc::DeviceRecord> found, std::span<svc::DeviceRecord> out,
                            std::size_t* notKept = nullptr);
std::size_t FilterSupported(std::span<const svc::DeviceRecord> found, std::span<svc::DeviceRecord> out,
                            std::size_t* notKept = nullptr);

// True when the catalogue holds an image for the controller's hardware id
// whose version is newer than the controller's: release first, then
// prototype, then build (the controller's numbers compared as signed, so a
// garbled negative one counts as older). A controller without an image has
// nothing newer. Comparing the build alone would offer 14.00.100 "down" to
// 13.00.170 and leave 12.00.200 behind.
bool ImageIsNewer(const ImageCatalogue& catalogue, const svc::DeviceRecord& device);
bool ImageIsNewer(const svc::DeviceRecord& device);

// Copies the controllers for which ImageIsNewer holds to `out`, in order,
// under the same rules as FilterSupported.
std::size_t FilterUpgradable(const ImageCatalogue& catalogue, std::span<const svc::DeviceRecord> list,
                             std::span<svc::DeviceRecord> out, std::size_t* notKept = nullptr);
std::size_t FilterUpgradable(std::span<const svc::DeviceRecord> list, std::span<svc::DeviceRecord> out,
                             std::size_t* notKept = nullptr);

// TypeSettings: what the upgrade flow asks per hardware id.
// Bus addresses searched for a controller that may have moved.
std::uint8_t RelocFirst(std::int32_t hardwareId);
std::uint8_t RelocLast(std::int32_t hardwareId);
// Bus address a controller of this type answers at while it is programmed.
std::uint8_t LoadingAddress(std::int32_t hardwareId);
// These three follow the command line (-p, -f, -b): on unless no.
bool RestoreEnabled(std::int32_t hardwareId);
bool FinalWriteEnabled(std::int32_t hardwareId);
bool BackupEnabled(std::int32_t hardwareId);
// Whether the backup covers the stored parameter sets as well.
bool MultiSetBackup(std::int32_t hardwareId);
// Whether programming requests go through the transfer channel.
bool TransferChannel(std::int32_t hardwareId);
// Modbus holding register that switches a controller to the native bus.
std::uint16_t ModbusSwitchRegister(std::int32_t hardwareId);

}  // namespace fw
