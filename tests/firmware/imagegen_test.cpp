// The image generator as the build runs it: damaged Intel HEX files and
// manifests must stop the build with a message that names the file, the line
// and the fault, and leave no generated file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

std::uint8_t Checksum(const std::vector<std::uint8_t>& body) {
  unsigned sum = 0;
  for (auto b : body) sum += b;
  return static_cast<std::uint8_t>((0x100u - (sum & 0xFFu)) & 0xFFu);
}

// One Intel HEX record with a correct checksum.
std::string Record(std::uint8_t type, unsigned address16, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> body{static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(address16 >> 8),
                                 static_cast<std::uint8_t>(address16), type};
  body.insert(body.end(), payload.begin(), payload.end());
  std::string s = ":";
  for (auto b : body) s += Hex2(b);
  return s + Hex2(Checksum(body));
}

std::vector<std::uint8_t> Fill(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 5);
  return v;
}

// Two 128-octet blocks at 0x08003000: line 1 the 04 record, lines 2 to 17
// the data records (16 octets each, 0x3000 + 16 * (line - 2)), line 18 EOF.
std::vector<std::string> GoodImage() {
  std::vector<std::string> lines{Record(0x04, 0, {0x08, 0x00})};
  for (unsigned i = 0; i < 16; ++i) lines.push_back(Record(0x00, 0x3000 + 16 * i, Fill(16, i)));
  lines.push_back(Record(0x01, 0, {}));
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

const std::string kManifest =
    "[image]\n"
    "hex = img.hex\n"
    "hardware-id = 28\n"
    "release = 13\n"
    "prototype = 0\n"
    "build = 170\n"
    "description = Test\\r\\n\n";

struct GenRun {
  bool ok = false;
  std::string output;  // standard output and standard error together
};

class ImageGen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case in a directory of its own: cases may run side by side.
    dir_ = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  GenRun Generate(const std::string& extra = "") {
    const fs::path log = dir_ / "log.txt";
    const std::string cmd = std::string("'") + KT_IMAGEGEN + "' '" + (dir_ / "cat.txt").string() + "' '" +
                            (dir_ / "out.cpp").string() + "' " + extra + " > '" + log.string() + "' 2>&1";
    GenRun r;
    r.ok = std::system(cmd.c_str()) == 0;
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    r.output = ss.str();
    return r;
  }

  // Writes the manifest and image, runs the generator and expects it to fail
  // with `message`, leaving no generated file.
  void ExpectFault(const std::string& manifest, const std::string& hex, const std::string& message) {
    Write("cat.txt", manifest);
    Write("img.hex", hex);
    const GenRun r = Generate();
    EXPECT_FALSE(r.ok) << r.output;
    EXPECT_THAT(r.output, HasSubstr(message));
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp.tmp"));
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ImageGen, GoodImage) {
  Write("cat.txt", kManifest);
  Write("img.hex", Join(GoodImage()));
  const GenRun r = Generate("--depfile '" + Path("out.d") + "'");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, HasSubstr("hardware id 28, version 13.00.170: 2 blocks of 128 octets at 0x08003000"));
  EXPECT_THAT(r.output, Not(HasSubstr("SYNTHETIC")));
  std::ifstream gen(dir_ / "out.cpp");
  std::stringstream text;
  text << gen.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("constexpr ImageRecord kRecords[1]"));
  EXPECT_THAT(text.str(), HasSubstr("{0x08003080u, 128, kImageData + 128}"));
  EXPECT_THAT(text.str(), HasSubstr("bool CompiledCatalogueIsSynthetic() { return false; }"));
  std::ifstream dep(dir_ / "out.d");
  std::stringstream deps;
  deps << dep.rdbuf();
  EXPECT_THAT(deps.str(), HasSubstr(Path("img.hex")));
}

TEST_F(ImageGen, AcceptsCrlfBlankLinesLowerCaseAndStartRecords) {
  auto lines = GoodImage();
  lines.insert(lines.end() - 1, Record(0x05, 0, {0x08, 0x00, 0x30, 0x01}));
  lines.insert(lines.end() - 1, Record(0x03, 0, {0x00, 0x00, 0x30, 0x01}));
  std::string text;
  for (auto& l : lines) {
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text += l + "\r\n";
  }
  Write("cat.txt", kManifest);
  Write("img.hex", text + "\r\n\n");
  const GenRun r = Generate();
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(ImageGen, SyntheticImageIsAnnounced) {
  Write("cat.txt", kManifest + "synthetic = yes\n");
  Write("img.hex", Join(GoodImage()));
  const GenRun r = Generate();
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_THAT(r.output, HasSubstr("SYNTHETIC TEST IMAGE, NOT CONTROLLER FIRMWARE"));
}

TEST_F(ImageGen, HexFaults) {
  const auto good = GoodImage();
  // The checksum of line 3 spoiled by one.
  const std::string sum3 = good[2].substr(good[2].size() - 2);
  const unsigned right = static_cast<unsigned>(std::stoul(sum3, nullptr, 16));
  const std::string wrongSum = good[2].substr(0, good[2].size() - 2) + Hex2(right + 1);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"checksum", [&](auto& l) { l[2] = wrongSum; },
       "img.hex:3: record checksum is 0x" + Hex2(right + 1) + ", expected 0x" + Hex2(right)},
      {"gap", [](auto& l) { l.erase(l.begin() + 4); },
       "img.hex:5: gap of 16 octets in the image between 0x08003030 and 0x08003040"},
      {"overlap", [](auto& l) { l.insert(l.begin() + 4, l[3]); },
       "img.hex:5: data at 0x08003020 overlaps data already given (the image so far ends at 0x08003030)"},
      {"part of a block", [](auto& l) { l.erase(l.end() - 2); },
       "img.hex: the image is 240 octets (0x08003000 to 0x080030EF), not a whole number of 128-octet blocks"},
      {"bad character", [](auto& l) { l[5][11] = 'g'; }, "img.hex:6: bad character 'g' at column 12"},
      {"blank inside a record", [](auto& l) { l[5][11] = ' '; }, "img.hex:6: bad character a blank at column 12"},
      {"no colon", [](auto& l) { l[5][0] = ';'; }, "img.hex:6: bad character ';' at column 1"},
      {"control character", [](auto& l) { l[1][3] = '\x01'; }, "img.hex:2: bad character 0x01 at column 4"},
      {"missing end of file", [](auto& l) { l.pop_back(); },
       "img.hex:17: no end-of-file record (:00000001FF): the file may be cut short"},
      {"record after end of file", [](auto& l) { l.push_back(Record(0x00, 0x3100, Fill(16, 1))); },
       "img.hex:19: record after the end-of-file record (line 18)"},
      {"unsupported type", [](auto& l) { l[3] = Record(0x06, 0x3020, Fill(16, 2)); },
       "img.hex:4: unsupported record type 0x06"},
      {"length field", [](auto& l) { l[3].erase(9, 2); },
       "img.hex:4: record length field says 16 data octets but the record holds 15"},
      {"odd digit count", [](auto& l) { l[3].erase(9, 1); }, "img.hex:4: record is cut short or malformed"},
      {"cut to a stub", [](auto& l) { l[3] = ":1000"; }, "img.hex:4: record is cut short or malformed"},
      {"64 KiB window", [](auto& l) { l[16] = Record(0x00, 0xFFF8, Fill(16, 3)); },
       "img.hex:17: data record runs past the end of its 64 KiB address window"},
      {"address record length", [](auto& l) { l[0] = Record(0x04, 0, {0x08, 0x00, 0x00}); },
       "img.hex:1: extended linear address record must hold 2 data octets, not 3"},
      {"end of file with data", [](auto& l) { l.back() = Record(0x01, 0, {0x00}); },
       "img.hex:18: end-of-file record must hold 0 data octets, not 1"},
      {"no data", [](auto& l) { l = {Record(0x01, 0, {})}; }, "img.hex: the file holds no data"},
      {"empty file", [](auto& l) { l.clear(); }, "img.hex: no end-of-file record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lines = good;
    c.edit(lines);
    ExpectFault(kManifest, Join(lines), c.message);
  }
}

TEST_F(ImageGen, ManifestFaults) {
  const std::string image = Join(GoodImage());
  const std::string second =
      "[image]\nhex = img.hex\nhardware-id = 29\nrelease = 1\nprototype = 0\nbuild = 1\n";
  struct Case {
    const char* what;
    std::string manifest;
    std::string message;
  };
  const Case cases[] = {
      {"unknown key", kManifest + "colour = red\n", "cat.txt:8: unknown key 'colour'"},
      {"missing key", "[image]\nhex = img.hex\nhardware-id = 28\nrelease = 13\nprototype = 0\ndescription = x\n",
       "cat.txt:1: this [image] has no 'build'"},
      {"key twice", kManifest + "build = 171\n", "cat.txt:8: 'build' given twice for this image (first on line 6)"},
      {"key before any image", "build = 1\n" + kManifest, "cat.txt:1: 'build' before the first [image]"},
      {"unknown section", "[images]\n", "cat.txt:1: unknown section [images]"},
      {"no key and value", kManifest + "just words\n", "cat.txt:8: expected 'key = value' or [image]"},
      {"no image", "# nothing\n", "cat.txt:1: the manifest names no [image]"},
      {"hardware id 0", "[image]\nhardware-id = 0\n", "cat.txt:2: hardware-id must be a number from 1 to 254, not '0'"},
      {"hardware id 255", "[image]\nhardware-id = 255\n", "hardware-id must be a number from 1 to 254, not '255'"},
      {"hardware id text", "[image]\nhardware-id = 2a\n", "hardware-id must be a number from 1 to 254, not '2a'"},
      {"build too big", "[image]\nbuild = 65536\n", "build must be a number from 0 to 65535, not '65536'"},
      {"huge number", "[image]\nbuild = 99999999999999999999\n", "build must be a number from 0 to 65535"},
      {"duplicate id", kManifest + kManifest, "cat.txt:10: hardware id 28 already has an image (line 3)"},
      {"bad escape", "[image]\ndescription = a\\qb\n", "cat.txt:2: unknown escape '\\q' in description"},
      {"NUL escape", "[image]\ndescription = a\\x00b\n", "description may not hold the control character 0x00"},
      {"short \\x", "[image]\ndescription = a\\x4\n", "'\\x' in description needs two hex digits"},
      {"lone backslash", "[image]\ndescription = a\\\n", "description ends with a lone '\\'"},
      {"+= on another key", kManifest + "build += 1\n", "cat.txt:8: only the description can be continued"},
      {"+= before =", "[image]\ndescription += x\n", "cat.txt:2: 'description +=' before 'description ='"},
      {"synthetic word", kManifest + "synthetic = maybe\n", "synthetic must be yes or no, not 'maybe'"},
      {"missing hex file", "[image]\nhex = nothere.hex\nhardware-id = 28\nrelease = 1\nprototype = 0\n"
                           "build = 1\ndescription = x\n",
       "nothere.hex: cannot open the image file"},
      {"CRC does not match", kManifest + "crc32 = 0x12345678\n", ", the manifest expects 0x12345678"},
      {"descriptions too long for the start screen",
       kManifest.substr(0, kManifest.rfind("description")) + "description = " + std::string(1100, 'a') + "\n" +
           second + "description = " + std::string(1100, 'b') + "\n",
       "cat.txt: the image descriptions joined for the start screen take 2204 octets (each with its line end); "
       "at most 2047 fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFault(c.manifest, image, c.message);
  }
}

TEST_F(ImageGen, CrcThatMatchesIsAccepted) {
  Write("cat.txt", kManifest);
  Write("img.hex", Join(GoodImage()));
  GenRun r = Generate();
  ASSERT_TRUE(r.ok) << r.output;
  const auto at = r.output.find("CRC-32 0x");
  ASSERT_NE(at, std::string::npos);
  Write("cat.txt", kManifest + "crc32 = " + r.output.substr(at + 7, 10) + "\n");
  r = Generate();
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(ImageGen, DescriptionsThatJustFit) {
  // (1021 + 2) + (1022 + 2) = 2047 octets: exactly the room there is.
  const std::string second = "[image]\nhex = img.hex\nhardware-id = 29\nrelease = 1\nprototype = 0\nbuild = 1\n";
  Write("cat.txt", "[image]\nhex = img.hex\nhardware-id = 28\nrelease = 1\nprototype = 0\nbuild = 1\n"
                   "description = " + std::string(1021, 'a') + "\n" + second +
                   "description = " + std::string(1022, 'b') + "\n");
  Write("img.hex", Join(GoodImage()));
  const GenRun r = Generate();
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(ImageGen, BadCommandLine) {
  const std::string cmd = std::string("'") + KT_IMAGEGEN + "' > '" + Path("log.txt") + "' 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  const std::string bogus = std::string("'") + KT_IMAGEGEN + "' a b --bogus > '" + Path("log.txt") + "' 2>&1";
  EXPECT_NE(std::system(bogus.c_str()), 0);
}

}  // namespace
