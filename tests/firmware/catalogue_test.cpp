#include "firmware/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "options/options.h"

namespace fw {
// Generated at build time by ktimagegen from tests/firmware/data/multi.txt.
const ImageCatalogue& MultiTestCatalogue();
}  // namespace fw

namespace {

using fw::ImageBlock;
using fw::ImageCatalogue;
using fw::ImageRecord;
using svc::DeviceRecord;

const std::string kShippedDescription =
    "Upgrades:  KT-LINE TQ to revision 13.00.170\r\n\r\n"
    "           Power cycle if control displays 'rEtn 100' after loading.\r\n\r\n";

#define SKIP_UNLESS_SHIPPED()                                                    \
  do {                                                                           \
    if (!KT_SHIPPED_CATALOGUE) GTEST_SKIP() << "a real image is compiled in"; \
  } while (0)

DeviceRecord Device(std::int32_t hardwareId, std::int32_t release, std::int32_t prototype, std::int32_t build,
                    std::uint8_t address = 4, std::string_view model = "TQ7350-6A") {
  DeviceRecord d;
  svc::set_text(d.portName, "ttyUSB0");
  d.address = address;
  d.hardwareId = hardwareId;
  d.softwareId = 3;
  d.release = release;
  d.prototype = prototype;
  d.build = build;
  d.serialNumber = 100000 + address;
  svc::set_text(d.modelNumber, model);
  svc::set_text(d.deviceName, "AHU " + std::to_string(address));
  return d;
}

bool Same(const DeviceRecord& a, const DeviceRecord& b) {
  return a.portName == b.portName && a.address == b.address && a.inLoader == b.inLoader &&
         a.modelMatched == b.modelMatched && a.hardwareId == b.hardwareId && a.softwareId == b.softwareId &&
         a.release == b.release && a.prototype == b.prototype && a.build == b.build &&
         a.serialNumber == b.serialNumber && a.modelNumber == b.modelNumber && a.deviceName == b.deviceName;
}

// ---------------------------------------------------------------- compiled-in catalogue

TEST(CompiledCatalogue, TestImageLookUps) {
  SKIP_UNLESS_SHIPPED();
  EXPECT_TRUE(fw::CompiledCatalogueIsSynthetic());
  EXPECT_EQ(fw::CompiledCatalogue().count, 1);
  EXPECT_EQ(fw::IsSupported(28), 1);
  EXPECT_EQ(fw::ImageBuild(28), 170);
  EXPECT_EQ(fw::ImageBlockCount(28), 1850);
  const ImageRecord* r = fw::FindImage(28);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->release, 13);
  EXPECT_EQ(r->prototype, 0);

  const ImageBlock* first = fw::ImageBlockAt(28, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->flashAddress, 0x08003000u);
  EXPECT_EQ(first->length, 128);
  const ImageBlock* last = fw::ImageBlockAt(28, 1849);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->flashAddress, 0x0803CC80u);
  EXPECT_EQ(last->flashAddress + last->length, 0x0803CD00u);
  EXPECT_EQ(fw::ImageBlockAt(28, 1850), nullptr);
  EXPECT_EQ(fw::ImageBlockAt(28, 65535), nullptr);
}

TEST(CompiledCatalogue, IdWithoutImage) {
  for (std::int32_t id : {27, 0, 255, 256 + 28, -1, -228}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fw::IsSupported(id), 0);
    EXPECT_EQ(fw::FindImage(id), nullptr);
    EXPECT_EQ(fw::ImageBuild(id), 0);
    EXPECT_EQ(fw::ImageBlockCount(id), 0);
    EXPECT_EQ(fw::ImageBlockAt(id, 0), nullptr);
  }
}

TEST(CompiledCatalogue, Descriptions) {
  SKIP_UNLESS_SHIPPED();
  EXPECT_EQ(std::string(fw::ImageDescription(28)), kShippedDescription);
  EXPECT_EQ(std::string(fw::ImageDescription(0)), kShippedDescription + "\r\n");
  EXPECT_EQ(std::string(fw::ImageDescription(27)), kShippedDescription + "\r\n");
}

// The joined text is asked for on the console thread, but nothing stops
// another thread from asking at the same time: both must get whole text.
TEST(CompiledCatalogue, JoinedDescriptionFromTwoThreads) {
  std::string a, b;
  std::thread t([&] { a = fw::ImageDescription(0); });
  b = fw::ImageDescription(0);
  t.join();
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
}

TEST(CompiledCatalogue, ShippedModelTablesMatchNothing) {
  for (const char* model : {"VKY123", "VKY************", "VKW1234567890123456", "VKU", "", "TQ7350-6A",
                            "TQ*****-6******", "vky123", "X"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(fw::MatchModel(model), fw::kNoHardwareId);
  }
}

TEST(CompiledCatalogue, FilterSupportedKeepsFoundOrderUnchanged) {
  SKIP_UNLESS_SHIPPED();
  const DeviceRecord found[] = {Device(28, 13, 0, 100, 5), Device(5, 1, 0, 1, 6), Device(28, 12, 0, 90, 7)};
  DeviceRecord out[32];
  ASSERT_EQ(fw::FilterSupported(found, out), 2u);
  EXPECT_TRUE(Same(out[0], found[0]));
  EXPECT_TRUE(Same(out[1], found[2]));
}

TEST(CompiledCatalogue, FilterUpgradableComparesReleaseThenPrototypeThenBuild) {
  SKIP_UNLESS_SHIPPED();
  // The image is 13.00.170.
  struct Case {
    int release, prototype, build;
    bool older;
  } const cases[] = {
      {13, 0, 169, true},   {13, 0, 170, false}, {13, 0, 171, false},
      {14, 0, 100, false},  // a later release: offering 13.00.170 would be a downgrade
      {12, 0, 200, true},   // an earlier release, whatever its build
      {13, 1, 0, false},    {99, 0, 169, false}, {1, 0, 170, true},
  };
  std::uint8_t address = 4;
  for (const Case& c : cases) {
    const DeviceRecord d = Device(28, c.release, c.prototype, c.build, address++);
    DeviceRecord out[1];
    EXPECT_EQ(fw::FilterUpgradable(std::span(&d, 1), out), c.older ? 1u : 0u)
        << c.release << "." << c.prototype << "." << c.build;
    EXPECT_EQ(fw::ImageIsNewer(d), c.older);
  }
}

// ---------------------------------------------------------------- catalogues of the tests' own

constexpr std::uint8_t kData[3 * 128] = {1, 2, 3};
constexpr ImageBlock kBlocks50[] = {{0x1000, 128, kData}, {0x1080, 128, kData + 128}};
constexpr ImageBlock kBlocks10[] = {{0x2000, 128, kData + 256}};
constexpr ImageRecord kRecords[] = {
    {50, 1, 2, 300, "fifty", 2, kBlocks50},
    {10, 3, 4, 20, "ten", 1, kBlocks10},
    {50, 9, 9, 999, "second fifty", 0, nullptr},  // shadowed by the first id-50 record
    {255, 1, 1, 1, "two-five-five", 0, nullptr},  // never part of the joined text
    {77, 1, 1, 1, nullptr, 0, nullptr},           // no description at all
};
constexpr ImageCatalogue kCatalogue{5, kRecords};

TEST(OwnCatalogue, FirstRecordWithAnIdWins) {
  const ImageRecord* r = fw::FindImage(kCatalogue, 50);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, &kRecords[0]);
  EXPECT_EQ(fw::ImageBuild(kCatalogue, 50), 300);
  EXPECT_EQ(fw::ImageBlockCount(kCatalogue, 50), 2);
  EXPECT_EQ(fw::ImageBuild(kCatalogue, 10), 20);
  EXPECT_EQ(fw::IsSupported(kCatalogue, 255), 1);
}

TEST(OwnCatalogue, IdsAreWidenedNotCut) {
  // 306 and -206 share their low 8 bits with 50: no match.
  EXPECT_EQ(fw::IsSupported(kCatalogue, 306), 0);
  EXPECT_EQ(fw::IsSupported(kCatalogue, -206), 0);
  EXPECT_EQ(fw::ImageBuild(kCatalogue, 306), 0);
}

TEST(OwnCatalogue, BlockBounds) {
  const ImageBlock* b = fw::ImageBlockAt(kCatalogue, 50, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flashAddress, 0x1080u);
  EXPECT_EQ(b->bytes().data(), kData + 128);
  EXPECT_EQ(b->bytes().size(), 128u);
  EXPECT_EQ(fw::ImageBlockAt(kCatalogue, 50, 2), nullptr);
  EXPECT_EQ(fw::ImageBlockAt(kCatalogue, 255, 0), nullptr);  // a record without blocks
  EXPECT_EQ(fw::ImageBlockAt(ImageCatalogue{0, nullptr}, 50, 0), nullptr);
  EXPECT_EQ(fw::FindImage(ImageCatalogue{3, nullptr}, 50), nullptr);
}

TEST(OwnCatalogue, JoinedDescriptionsInHardwareIdOrder) {
  fw::DescriptionBuffer buffer;
  buffer.fill('Z');  // whatever was there before is cleared
  const std::string joined = fw::ImageDescription(kCatalogue, 0, buffer);
  EXPECT_EQ(joined, "ten\r\nfifty\r\n\r\n");  // 10, 50, then 77 without text; 255 left out
  EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(joined.size()), buffer.end(),
                          [](char c) { return c == '\0'; }));
  EXPECT_EQ(std::string(fw::ImageDescription(kCatalogue, 255, buffer)), "two-five-five");
  EXPECT_EQ(std::string(fw::ImageDescription(kCatalogue, 77, buffer)), "");
  EXPECT_EQ(std::string(fw::ImageDescription(ImageCatalogue{0, nullptr}, 0, buffer)), "");
}

// Descriptions that do not fit the 2048-octet text are left out whole, and
// a note says so; nothing is ever written past the buffer.
TEST(OwnCatalogue, JoinedDescriptionsNeverOverrun) {
  struct Case {
    const char* what;
    std::vector<std::size_t> lengths;  // one record per length, ids 1, 2, ...
    std::size_t kept;                  // whole descriptions in the result
    bool fits;
  };
  const std::size_t room = fw::kDescriptionBufferSize - 1;
  const Case cases[] = {
      {"exactly full", {room - 2}, 1, true},
      {"one octet too long", {room - 1}, 0, false},
      {"two fit, a third does not", {900, 900, 900}, 2, false},
      {"second would fit, but not with the note", {1000, 1030, 100}, 1, false},
      {"many small", std::vector<std::size_t>(254, 10), (room - fw::kDescriptionsCutNote.size()) / 12, false},
      {"one huge", {100000}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      texts.push_back(std::string(c.lengths[i], static_cast<char>('a' + i % 26)));
    }
    std::vector<ImageRecord> records;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      records.push_back({static_cast<std::uint8_t>(i + 1), 1, 0, 1, texts[i].c_str(), 0, nullptr});
    }
    const ImageCatalogue cat{static_cast<std::uint8_t>(records.size()), records.data()};

    // The buffer sits between two guards that must stay untouched.
    struct Guarded {
      std::array<char, 64> before;
      fw::DescriptionBuffer buffer;
      std::array<char, 64> after;
    } g;
    g.before.fill('G');
    g.after.fill('G');
    EXPECT_EQ(fw::JoinDescriptions(cat, g.buffer), c.fits);
    EXPECT_TRUE(std::all_of(g.before.begin(), g.before.end(), [](char ch) { return ch == 'G'; }));
    EXPECT_TRUE(std::all_of(g.after.begin(), g.after.end(), [](char ch) { return ch == 'G'; }));
    EXPECT_EQ(g.buffer.back(), '\0');

    std::string expected;
    for (std::size_t i = 0; i < c.kept; ++i) expected += texts[i] + "\r\n";
    if (!c.fits) expected += fw::kDescriptionsCutNote;
    EXPECT_EQ(std::string(g.buffer.data()), expected);
  }
}

TEST(OwnCatalogue, MatchModel) {
  const std::string_view list[] = {"", "QQ*************", "AXC************", "AB*************"};
  const fw::ModelIdEntry map[] = {{"ZZZ************", 3}, {"AB*************", 5}, {"AXC************", 6}};
  const fw::ModelTables tables{list, map};
  struct Case {
    const char* model;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"ABQDEF", 5},                      // QQ and AXC reject, AB decides
      {"ABCDEF", 6},                      // AXC comes first and matches ('X' is a wildcard)
      {"AZC123", 6},                      // 'X' matches any character
      {"AXC", 6},                         // ... itself included
      {"ABQDEFGHIJKLMNOPQRSTUVWXYZ", 5},  // beyond 15 characters nothing is compared
      {"", 255},                          // QQ matches on length 0 and has no id
      {"Q", 255},                         // QQ matches on length 1 and has no id
      {"ab", 255},                        // case-sensitive
      {"ZZ", 255},                        // every pattern rejects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(fw::MatchModel(tables, c.model), c.expected);
  }
}

TEST(OwnCatalogue, MatchModelLooksAtNoMoreThan32Patterns) {
  std::vector<std::string_view> list(32, "QQQ************");
  list.push_back("AB*************");
  const fw::ModelIdEntry map[] = {{"AB*************", 5}};
  EXPECT_EQ(fw::MatchModel(fw::ModelTables{list, map}, "ABC"), fw::kNoHardwareId);
  list.erase(list.begin());
  EXPECT_EQ(fw::MatchModel(fw::ModelTables{list, map}, "ABC"), 5);
}

TEST(OwnCatalogue, FilterSupportedByModelNumber) {
  const std::string_view list[] = {"AB*************"};
  const fw::ModelIdEntry map[] = {{"AB*************", 10}};
  const fw::ModelTables tables{list, map};
  const DeviceRecord found[] = {Device(50, 1, 0, 1, 4, "XY1"), Device(99, 1, 0, 1, 5, "AB7"),
                                Device(98, 1, 0, 1, 6, "CD7")};
  DeviceRecord out[4];
  ASSERT_EQ(fw::FilterSupported(kCatalogue, tables, found, out), 2u);
  EXPECT_TRUE(Same(out[0], found[0]));
  EXPECT_EQ(out[0].modelMatched, 0);
  DeviceRecord expected = found[1];
  expected.modelMatched = 1;
  expected.hardwareId = 10;
  EXPECT_TRUE(Same(out[1], expected));
  EXPECT_EQ(found[1].hardwareId, 99);  // the found list is not touched
}

// More qualifying controllers than the out list holds: the list is filled,
// the rest are counted, and nothing past the list is written.
TEST(OwnCatalogue, FiltersStopAtTheOutListsEnd) {
  const fw::ModelTables none{};
  std::vector<DeviceRecord> found;
  for (std::uint8_t a = 4; a < 14; ++a) found.push_back(Device(a % 2 ? 10 : 50, 1, 0, 1, a));
  std::array<DeviceRecord, 6> storage;
  const DeviceRecord sentinel = Device(1, 2, 3, 4, 99, "SENTINEL");
  storage.fill(sentinel);
  std::size_t notKept = 12345;
  const std::span<DeviceRecord> out(storage.data(), 3);

  EXPECT_EQ(fw::FilterSupported(kCatalogue, none, found, out, &notKept), 3u);
  EXPECT_EQ(notKept, 7u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(Same(storage[i], found[i]));
  for (std::size_t i = 3; i < storage.size(); ++i) EXPECT_TRUE(Same(storage[i], sentinel));

  storage.fill(sentinel);
  EXPECT_EQ(fw::FilterUpgradable(kCatalogue, found, out, &notKept), 3u);  // builds 1 < 20 and 300
  EXPECT_EQ(notKept, 7u);
  for (std::size_t i = 3; i < storage.size(); ++i) EXPECT_TRUE(Same(storage[i], sentinel));

  EXPECT_EQ(fw::FilterSupported(kCatalogue, none, found, std::span<DeviceRecord>{}, &notKept), 0u);
  EXPECT_EQ(notKept, 10u);
}

TEST(OwnCatalogue, FilterInPlace) {
  std::vector<DeviceRecord> list = {Device(5, 1, 0, 1, 4), Device(50, 1, 2, 1, 5), Device(6, 1, 0, 1, 6),
                                    Device(10, 3, 4, 30, 7), Device(10, 3, 4, 3, 8)};
  const std::vector<DeviceRecord> before = list;
  ASSERT_EQ(fw::FilterSupported(kCatalogue, fw::ModelTables{}, list, list), 3u);
  EXPECT_TRUE(Same(list[0], before[1]));
  EXPECT_TRUE(Same(list[1], before[3]));
  EXPECT_TRUE(Same(list[2], before[4]));
  ASSERT_EQ(fw::FilterUpgradable(kCatalogue, std::span(list.data(), 3), list), 2u);
  EXPECT_TRUE(Same(list[0], before[1]));
  EXPECT_TRUE(Same(list[1], before[4]));
}

TEST(OwnCatalogue, FilterUpgradableIsSignedAndNeedsAnImage) {
  // A version part read as a negative number is older than any image.
  const DeviceRecord list[] = {Device(10, 3, 4, -5, 4), Device(10, 3, 4, 20, 5), Device(11, 1, 0, -5, 6),
                               Device(10, -1, 4, 99, 7)};
  DeviceRecord out[4];
  ASSERT_EQ(fw::FilterUpgradable(kCatalogue, list, out), 2u);
  EXPECT_EQ(out[0].address, 4);
  EXPECT_EQ(out[1].address, 7);  // id 11 has no image: nothing to upgrade to
}

// ---------------------------------------------------------------- catalogue written by ktimagegen

TEST(GeneratedCatalogue, RecordsBlocksAndData) {
  const ImageCatalogue& cat = fw::MultiTestCatalogue();
  ASSERT_EQ(cat.count, 2);
  EXPECT_EQ(cat.records[0].hardwareId, 40);  // manifest order kept
  EXPECT_EQ(cat.records[1].hardwareId, 7);

  const ImageRecord* a = fw::FindImage(cat, 40);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->release, 2);
  EXPECT_EQ(a->prototype, 1);
  EXPECT_EQ(a->build, 300);
  ASSERT_EQ(a->blockCount, 2);
  // Segment address 0x1000: the data starts at 0x10000.
  for (std::uint16_t n = 0; n < 2; ++n) {
    const ImageBlock* b = fw::ImageBlockAt(cat, 40, n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flashAddress, 0x10000u + 128u * n);
    ASSERT_EQ(b->length, 128);
    for (std::size_t i = 0; i < 128; ++i) {
      ASSERT_EQ(b->data[i], static_cast<std::uint8_t>((128 * n + i) * 3 + 1)) << "block " << n << " octet " << i;
    }
  }

  ASSERT_EQ(fw::ImageBlockCount(cat, 7), 3);
  const std::uint32_t expectedAddresses[] = {0x1FF80, 0x20000, 0x20080};  // across a 64 KiB boundary
  for (std::uint16_t n = 0; n < 3; ++n) {
    const ImageBlock* b = fw::ImageBlockAt(cat, 7, n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flashAddress, expectedAddresses[n]);
    for (std::size_t i = 0; i < 128; ++i) {
      ASSERT_EQ(b->data[i], static_cast<std::uint8_t>((128 * n + i) * 7 + 3)) << "block " << n << " octet " << i;
    }
  }
  // One octet array for the whole catalogue, images back to back.
  EXPECT_EQ(fw::ImageBlockAt(cat, 7, 0)->data, fw::ImageBlockAt(cat, 40, 1)->data + 128);
  EXPECT_EQ(fw::ImageBlockAt(cat, 7, 3), nullptr);
}

TEST(GeneratedCatalogue, DescriptionsSurviveEscaping) {
  const ImageCatalogue& cat = fw::MultiTestCatalogue();
  const std::string a = "Image \"A\" for type 40\r\nwith a back\\slash and \xC4 (a high octet)";
  const std::string b = "Image B\ttab";
  fw::DescriptionBuffer buffer;
  EXPECT_EQ(std::string(fw::ImageDescription(cat, 40, buffer)), a);
  EXPECT_EQ(std::string(fw::ImageDescription(cat, 7, buffer)), b);
  EXPECT_EQ(std::string(fw::ImageDescription(cat, 0, buffer)), b + "\r\n" + a + "\r\n");
}

// ---------------------------------------------------------------- TypeSettings

TEST(TypeSettings, PerHardwareId) {
  for (std::int32_t id : {0, 23, 25, 28, 255, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fw::RelocFirst(id), 16);
    EXPECT_EQ(fw::RelocLast(id), 31);
    EXPECT_EQ(fw::LoadingAddress(id), id == 25 ? 32 : 16);
    EXPECT_EQ(fw::ModbusSwitchRegister(id), id == 23 ? 2832 : 2492);
    EXPECT_FALSE(fw::MultiSetBackup(id));
    EXPECT_FALSE(fw::TransferChannel(id));
  }
}

TEST(TypeSettings, SwitchesFollowTheCommandLine) {
  struct Case {
    std::vector<const char*> words;
    bool restore, finalWrite, backup;
  };
  const Case cases[] = {
      {{"ktflash"}, true, true, true},
      {{"ktflash", "-pno"}, false, true, true},
      {{"ktflash", "-fNO"}, true, false, true},
      {{"ktflash", "-bNo"}, true, true, false},
      {{"ktflash", "-pyes", "-fyes", "-byes"}, true, true, true},
      {{"ktflash", "-pOFF", "-f0", "-b"}, true, true, true},  // not no: on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    opt::Install(opt::Parse(static_cast<int>(c.words.size()), c.words.data()).settings);
    EXPECT_EQ(fw::RestoreEnabled(28), c.restore);
    EXPECT_EQ(fw::FinalWriteEnabled(28), c.finalWrite);
    EXPECT_EQ(fw::BackupEnabled(28), c.backup);
  }
  opt::Install(opt::Settings{});
}

}  // namespace
