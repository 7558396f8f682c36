// ktimagegen: turns an image catalogue manifest and its Intel HEX files into
// the C++ source of ktflash's compiled-in image catalogue.
//
//   ktimagegen MANIFEST OUTPUT.cpp [--depfile FILE] [--function NAME]
//
// Every Intel HEX record is checked (characters, length, checksum, record
// type) and the data must run without gap or overlap and fill a whole number
// of 128-octet blocks. Any fault is printed as "file:line: problem" and the
// program exits with status 1, so that the build stops instead of carrying a
// damaged image. The manifest format is described in firmware/images/README.md.
//
// The generated file holds the catalogue as constant data: one octet array
// with every image's data, a block table per image pointing into it, and the
// record table. With --function NAME it defines `const fw::ImageCatalogue&
// fw::NAME()` (for test catalogues) instead of the compiled-in catalogue.
//
// This is a build-time host tool: it uses the standard library's file
// streams and nothing else.

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/tools/intel_hex.h"

namespace {

using imagegen::DescribeChar;
using imagegen::Hex;
using imagegen::HexDigit;
using imagegen::HexImage;
using imagegen::kBlockSize;

constexpr std::size_t kMaxImages = 255;       // the catalogue's count is 8-bit
constexpr std::size_t kJoinedTextRoom = 2047;  // 2048-octet buffer with its zero
constexpr std::string_view kTool = "ktimagegen";

// Where a problem is: "file:line" or just "file".
std::string Where(const std::string& file, std::size_t line) {
  return line == 0 ? file : file + ":" + std::to_string(line);
}

void Fail(const std::string& file, std::size_t line, const std::string& problem) {
  std::cerr << Where(file, line) << ": " << problem << "\n";
}

// A version as the operator sees it: 13.00.170.
std::string Version(unsigned release, unsigned prototype, unsigned build) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%02u", release, prototype, build);
  return buf;
}

// ---------------------------------------------------------------- Intel HEX

std::optional<HexImage> ReadIntelHexFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(path, 0, "cannot open the image file");
    return std::nullopt;
  }
  return imagegen::ReadIntelHex(in, path, std::cerr);
}

// ---------------------------------------------------------------- manifest

struct ManifestImage {
  std::size_t line = 0;  // of its [image] header
  std::map<std::string, std::size_t> keyLines;
  std::string hex;
  unsigned hardwareId = 0, release = 0, prototype = 0, build = 0;
  std::string description;
  bool synthetic = false;
  std::optional<std::uint32_t> crc32;
  HexImage image;
};

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<std::uint64_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = 0;
  int radix = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// Turns the description escapes \r \n \t \\ \xHH into their characters.
bool Unescape(const std::string& file, std::size_t line, const std::string& text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        Fail(file, line, "control character " + DescribeChar(c) + " in description; write it as an escape");
        return false;
      }
      out += c;
      continue;
    }
    if (++i >= text.size()) {
      Fail(file, line, "description ends with a lone '\\'");
      return false;
    }
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          Fail(file, line, "'\\x' in description needs two hex digits");
          return false;
        }
        const char v = static_cast<char>(hi * 16 + lo);
        if (v == '\0' || (static_cast<unsigned char>(v) < 0x20 && v != '\r' && v != '\n' && v != '\t')) {
          Fail(file, line, "description may not hold the control character " + Hex(static_cast<unsigned char>(v), 2));
          return false;
        }
        out += v;
        i += 2;
        break;
      }
      default:
        Fail(file, line, std::string("unknown escape '\\") + text[i] +
                             "' in description (use \\r, \\n, \\t, \\\\ or \\xHH)");
        return false;
    }
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::optional<std::vector<ManifestImage>> ReadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(path, 0, "cannot open the catalogue manifest");
    return std::nullopt;
  }
  std::vector<ManifestImage> images;
  std::string line;
  std::size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t == "[image]") {
      images.emplace_back();
      images.back().line = lineNo;
      continue;
    }
    if (t[0] == '[') {
      Fail(path, lineNo, "unknown section " + t + " (the only section is [image])");
      return std::nullopt;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      Fail(path, lineNo, "expected 'key = value' or [image]");
      return std::nullopt;
    }
    bool append = eq > 0 && t[eq - 1] == '+';
    const std::string key = Trim(std::string_view(t).substr(0, append ? eq - 1 : eq));
    const std::string value = Trim(std::string_view(t).substr(eq + 1));
    if (images.empty()) {
      Fail(path, lineNo, "'" + key + "' before the first [image]");
      return std::nullopt;
    }
    ManifestImage& img = images.back();
    if (append && key != "description") {
      Fail(path, lineNo, "only the description can be continued with '+='");
      return std::nullopt;
    }
    if (append && !img.keyLines.count("description")) {
      Fail(path, lineNo, "'description +=' before 'description ='");
      return std::nullopt;
    }
    if (!append && img.keyLines.count(key)) {
      Fail(path, lineNo, "'" + key + "' given twice for this image (first on line " +
                             std::to_string(img.keyLines[key]) + ")");
      return std::nullopt;
    }
    if (!append) img.keyLines[key] = lineNo;

    auto number = [&](unsigned& field, std::uint64_t low, std::uint64_t high) {
      const auto v = ParseNumber(value);
      if (!v || *v < low || *v > high) {
        Fail(path, lineNo, key + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                               ", not '" + value + "'");
        return false;
      }
      field = static_cast<unsigned>(*v);
      return true;
    };
    bool ok = true;
    if (key == "hex") {
      if (value.empty()) {
        Fail(path, lineNo, "hex needs a file name");
        ok = false;
      }
      img.hex = value.empty() || value[0] == '/' ? value : DirectoryOf(path) + "/" + value;
    } else if (key == "hardware-id") {
      // 0 is the id the start screen asks with to get every description, and
      // 255 means "no id" to the model look-up: neither can carry an image.
      ok = number(img.hardwareId, 1, 254);
    } else if (key == "release") {
      ok = number(img.release, 0, 255);
    } else if (key == "prototype") {
      ok = number(img.prototype, 0, 255);
    } else if (key == "build") {
      ok = number(img.build, 0, 65535);
    } else if (key == "description") {
      ok = Unescape(path, lineNo, value, img.description);
    } else if (key == "synthetic") {
      if (value == "yes" || value == "no") {
        img.synthetic = value == "yes";
      } else {
        Fail(path, lineNo, "synthetic must be yes or no, not '" + value + "'");
        ok = false;
      }
    } else if (key == "crc32") {
      unsigned v = 0;
      ok = number(v, 0, 0xFFFFFFFFull);
      img.crc32 = v;
    } else {
      Fail(path, lineNo, "unknown key '" + key +
                             "' (known: hex, hardware-id, release, prototype, build, description, synthetic, crc32)");
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (images.empty()) {
    Fail(path, lineNo, "the manifest names no [image]");
    return std::nullopt;
  }
  if (images.size() > kMaxImages) {
    Fail(path, images[kMaxImages].line, "more than " + std::to_string(kMaxImages) + " images in one catalogue");
    return std::nullopt;
  }
  for (const auto& img : images) {
    for (const char* key : {"hex", "hardware-id", "release", "prototype", "build", "description"}) {
      if (!img.keyLines.count(key)) {
        Fail(path, img.line, std::string("this [image] has no '") + key + "'");
        return std::nullopt;
      }
    }
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (images[i].hardwareId == images[j].hardwareId) {
        Fail(path, images[i].keyLines.at("hardware-id"),
             "hardware id " + std::to_string(images[i].hardwareId) + " already has an image (line " +
                 std::to_string(images[j].keyLines.at("hardware-id")) + ")");
        return std::nullopt;
      }
    }
  }
  // The start screen shows all descriptions joined, each with "\r\n", in a
  // 2048-octet buffer: refuse a catalogue whose text would be cut there.
  std::size_t joined = 0;
  for (const auto& img : images) joined += img.description.size() + 2;
  if (joined > kJoinedTextRoom) {
    Fail(path, 0, "the image descriptions joined for the start screen take " + std::to_string(joined) +
                      " octets (each with its line end); at most " + std::to_string(kJoinedTextRoom) +
                      " fit: shorten the descriptions");
    return std::nullopt;
  }
  return images;
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& data) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) crc = table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// ---------------------------------------------------------------- output

std::string CString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) {
          // Octal escapes end after three digits, so nothing that follows
          // can run into them.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Generate(const std::string& manifest, const std::vector<ManifestImage>& images,
                     const std::string& function) {
  std::ostringstream o;
  std::size_t total = 0;
  for (const auto& img : images) total += img.image.data.size();
  bool synthetic = false;
  for (const auto& img : images) synthetic = synthetic || img.synthetic;

  o << "// Generated by ktimagegen from " << manifest << ".\n"
    << "// Do not edit: change the manifest or its image files and rebuild.\n"
    << "#include \"firmware/catalogue.h\"\n\n"
    << "namespace fw {\nnamespace {\n\n"
    << "// The data of every image, back to back; the block tables point into it.\n"
    << "constexpr std::uint8_t kImageData[" << total << "] = {\n";
  char buf[8];
  std::size_t column = 0;
  for (const auto& img : images) {
    for (std::uint8_t b : img.image.data) {
      std::snprintf(buf, sizeof buf, "0x%02X,", b);
      o << buf;
      if (++column % 20 == 0) o << "\n";
    }
  }
  o << "\n};\n\n";

  std::size_t offset = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    const std::size_t blocks = img.image.data.size() / kBlockSize;
    o << "// Hardware id " << img.hardwareId << ", version " << Version(img.release, img.prototype, img.build)
      << ", from " << img.hex << (img.synthetic ? " (SYNTHETIC TEST IMAGE, not controller firmware)" : "") << ".\n"
      << "constexpr ImageBlock kBlocks" << i << "[" << blocks << "] = {\n";
    for (std::size_t n = 0; n < blocks; ++n) {
      o << "    {" << Hex(img.image.firstAddress + n * kBlockSize, 8) << "u, " << kBlockSize << ", kImageData + "
        << offset + n * kBlockSize << "},\n";
    }
    o << "};\n\n";
    offset += img.image.data.size();
  }

  o << "constexpr ImageRecord kRecords[" << images.size() << "] = {\n";
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    o << "    {" << img.hardwareId << ", " << img.release << ", " << img.prototype << ", " << img.build << ",\n"
      << "     " << CString(img.description) << ",\n"
      << "     " << img.image.data.size() / kBlockSize << ", kBlocks" << i << "},\n";
  }
  o << "};\n\n"
    << "constexpr ImageCatalogue kCatalogue{" << images.size() << ", kRecords};\n\n"
    << "}  // namespace\n\n";
  if (function.empty()) {
    o << "const ImageCatalogue& CompiledCatalogue() { return kCatalogue; }\n"
      << "bool CompiledCatalogueIsSynthetic() { return " << (synthetic ? "true" : "false") << "; }\n";
  } else {
    o << "const ImageCatalogue& " << function << "() { return kCatalogue; }\n";
  }
  o << "\n}  // namespace fw\n";
  return o.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  // Written under a temporary name and renamed, so that an interrupted run
  // never leaves a half-written catalogue that looks finished.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      Fail(tmp, 0, "cannot write the generated file");
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    Fail(path, 0, "cannot put the generated file in place");
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::string DepfileEscape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

int Usage() {
  std::cerr << "usage: " << kTool << " MANIFEST OUTPUT.cpp [--depfile FILE] [--function NAME]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string depfile;
  std::string function;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--depfile" || a == "--function") && i + 1 < argc) {
      (a == "--depfile" ? depfile : function) = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return Usage();
  const std::string& manifest = positional[0];
  const std::string& output = positional[1];

  auto images = ReadManifest(manifest);
  if (!images) return 1;
  for (auto& img : *images) {
    auto hex = ReadIntelHexFile(img.hex);
    if (!hex) return 1;
    img.image = std::move(*hex);
    const std::uint32_t crc = Crc32(img.image.data);
    if (img.crc32 && *img.crc32 != crc) {
      Fail(manifest, img.keyLines.at("crc32"),
           "the data of " + img.hex + " has CRC-32 " + Hex(crc, 8) + ", the manifest expects " + Hex(*img.crc32, 8) +
               ": wrong or changed image file");
      return 1;
    }
    img.crc32 = crc;
  }

  if (!WriteFile(output, Generate(manifest, *images, function))) return 1;
  if (!depfile.empty()) {
    std::string deps = DepfileEscape(output) + ": " + DepfileEscape(manifest);
    for (const auto& img : *images) deps += " \\\n  " + DepfileEscape(img.hex);
    if (!WriteFile(depfile, deps + "\n")) return 1;
  }

  std::cout << kTool << ": " << manifest << ": " << images->size() << (images->size() == 1 ? " image" : " images")
            << "\n";
  for (const auto& img : *images) {
    const std::size_t blocks = img.image.data.size() / kBlockSize;
    std::cout << kTool << ":   hardware id " << img.hardwareId << ", version "
              << Version(img.release, img.prototype, img.build) << ": " << blocks << " blocks of 128 octets at " << Hex(img.image.firstAddress, 8)
              << " to " << Hex(img.image.firstAddress + img.image.data.size() - 1, 8) << ", CRC-32 "
              << Hex(*img.crc32, 8) << "\n";
  }
  for (const auto& img : *images) {
    if (img.synthetic) {
      std::cout << kTool << ": WARNING: the image for hardware id " << img.hardwareId
                << " is a SYNTHETIC TEST IMAGE, NOT CONTROLLER FIRMWARE.\n"
                << kTool << ": WARNING: a ktflash built with it must not be used to upgrade controllers; build with\n"
                << kTool << ": WARNING: -DKT_FIRMWARE_IMAGE=<manifest of the real image> (firmware/images/README.md).\n";
    }
  }
  return 0;
}
