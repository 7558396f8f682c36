#include "services/tagged_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using svc::Value;

// Collects what the decoder prints ("EV.", "WEV", "BadRep").
std::string g_printed;
void Collect(std::string_view text) { g_printed += text; }

class TaggedValue : public ::testing::Test {
 protected:
  void SetUp() override {
    g_printed.clear();
    svc::SetValueMessageSink(&Collect);
  }
  void TearDown() override { svc::SetValueMessageSink(nullptr); }
};

Value WithSlot(std::int32_t type, std::uint32_t slot, std::uint8_t p4 = 0, std::uint8_t p5 = 0) {
  Value v;
  v.type = type;
  svc::SetSlot(v, slot);
  v.payload[4] = p4;
  v.payload[5] = p5;
  return v;
}

// Encodes into a buffer of exactly `capacity` octets (a heap vector, so the
// sanitizer build sees any write past it).
Bytes Encode(const Value& v, std::size_t capacity = svc::kTaggedValueMax) {
  Bytes out(capacity, 0xEE);
  const std::size_t n = svc::EncodeValue(v, out);
  out.resize(n);
  return out;
}

// The fixed-size types: what a value encodes to, and which slot bits the
// decoder sets from those octets (the others keep their previous contents).
struct FixedCase {
  const char* name;
  std::int32_t type;
  std::uint32_t slot;
  std::uint8_t p4, p5;
  Bytes wire;
  std::uint32_t slotMask;  // slot bits the type carries
  bool setsP45;
};

const FixedCase kFixedCases[] = {
    {"u8 2", 1, 0x02000000, 0, 0, {0x01, 0x02}, 0xFF000000, false},
    {"s8 -3", 2, 0xFD000000, 0, 0, {0x02, 0xFD}, 0xFF000000, false},
    {"u16 258", 3, 0x01020000, 0, 0, {0x03, 0x01, 0x02}, 0xFFFF0000, false},
    {"s16 -2", 4, 0xFFFE0000, 0, 0, {0x04, 0xFF, 0xFE}, 0xFFFF0000, false},
    {"int32", 5, 0x12345678, 0, 0, {0x05, 0x12, 0x34, 0x56, 0x78}, 0xFFFFFFFF, false},
    {"int32 -123", 6, 0xFFFFFF85, 0, 0, {0x06, 0xFF, 0xFF, 0xFF, 0x85}, 0xFFFFFFFF, false},
    {"enum 106", 7, 0x6A000000, 0, 0, {0x07, 0x01, 0x6A}, 0xFF000000, false},
    {"float 1.5", 8, 0x3FC00000, 0, 0, {0x08, 0x3F, 0xC0, 0x00, 0x00}, 0xFFFFFFFF, false},
    {"none", 11, 0, 0, 0, {0x0B}, 0, false},
    {"triple", 12, 0x2C, 7, 9, {0x0C, 0x2C, 0x07, 0x09}, 0xFFFFFFFF, true},
    {"u16 then u8", 13, 0x00AB1234, 0, 0, {0x0D, 0x12, 0x34, 0xAB}, 0x00FFFFFF, false},
    {"word list", 15, 0xBEEF0000, 0, 0, {0x0F, 0x01, 0xBE, 0xEF}, 0xFFFF0000, false},
    {"word32", 17, 0xCAFEBABE, 0, 0, {0x11, 0xCA, 0xFE, 0xBA, 0xBE}, 0xFFFFFFFF, false},
    {"word16", 18, 0x0000BEEF, 0, 0, {0x12, 0xBE, 0xEF}, 0x0000FFFF, false},
    {"empty", 255, 0, 0, 0, {0xFF}, 0, false},
};

TEST_F(TaggedValue, FixedTypesEncodeMostSignificantFirst) {
  for (const FixedCase& c : kFixedCases) {
    EXPECT_EQ(Encode(WithSlot(c.type, c.slot, c.p4, c.p5)), c.wire) << c.name;
  }
}

TEST_F(TaggedValue, FixedTypesDecodeIntoTheirSlotPlaces) {
  for (const FixedCase& c : kFixedCases) {
    Value v;
    v.payload.fill(0xA5);  // octets the type does not set must survive
    const std::uint32_t before = svc::Slot(v);
    EXPECT_EQ(svc::DecodeValue(c.wire, v), c.wire.size()) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(svc::Slot(v), (before & ~c.slotMask) | (c.slot & c.slotMask)) << c.name;
    EXPECT_EQ(v.payload[4], c.setsP45 ? c.p4 : 0xA5) << c.name;
    EXPECT_EQ(v.payload[5], c.setsP45 ? c.p5 : 0xA5) << c.name;
  }
  EXPECT_EQ(g_printed, "");
}

TEST_F(TaggedValue, EncodingIntoTooSmallBufferWritesNothing) {
  for (const FixedCase& c : kFixedCases) {
    for (std::size_t capacity = 0; capacity < c.wire.size(); ++capacity) {
      Bytes out(capacity + 4, 0xEE);  // the tail must stay untouched as well
      EXPECT_EQ(svc::EncodeValue(WithSlot(c.type, c.slot, c.p4, c.p5),
                                 std::span(out).first(capacity)),
                0u)
          << c.name << " into " << capacity;
      EXPECT_EQ(out, Bytes(capacity + 4, 0xEE)) << c.name << " into " << capacity;
    }
  }
  Value text;
  text.type = svc::kTypeText;
  text.text = "abc";
  Bytes out(5, 0xEE);  // needs 6
  EXPECT_EQ(svc::EncodeValue(text, out), 0u);
  EXPECT_EQ(out, Bytes(5, 0xEE));
}

TEST_F(TaggedValue, KnownEncodingsOfTheControllers) {
  EXPECT_EQ(Encode(WithSlot(1, 2u << 24)), (Bytes{0x01, 0x02}));
  EXPECT_EQ(Encode(WithSlot(7, 106u << 24)), (Bytes{0x07, 0x01, 0x6A}));
  EXPECT_EQ(Encode(WithSlot(3, 258u << 16)), (Bytes{0x03, 0x01, 0x02}));
  EXPECT_EQ(Encode(WithSlot(4, static_cast<std::uint32_t>(-2) << 16)), (Bytes{0x04, 0xFF, 0xFE}));
  Value abc;
  abc.type = 9;
  abc.text = "abc";
  EXPECT_EQ(Encode(abc), (Bytes{0x09, 0x04, 0x61, 0x62, 0x63, 0x00}));

  Value v;
  EXPECT_EQ(svc::DecodeValue(Bytes{0x07, 0x01, 0x6A}, v), 3);
  EXPECT_EQ(v.type, 7);
  EXPECT_EQ(svc::Slot(v) >> 24, 0x6Au);

  // A type 12 first part above 255 goes out as its least significant octet.
  EXPECT_EQ(Encode(WithSlot(12, 300, 1, 2)), (Bytes{0x0C, 0x2C, 0x01, 0x02}));
}

TEST_F(TaggedValue, TypeOctetAloneForTypesWithoutValue) {
  for (const std::int32_t type : {0, 11, 16, 19, 200, 255}) {
    EXPECT_EQ(Encode(WithSlot(type, 0xFFFFFFFF)), Bytes{static_cast<std::uint8_t>(type)})
        << "type " << type;
  }
  // A type that is not an octet has no wire form at all.
  for (const std::int32_t type : {-1, 256, 0x101}) {
    EXPECT_EQ(Encode(WithSlot(type, 0)), Bytes{}) << "type " << type;
  }
}

TEST_F(TaggedValue, TextDecodesIntoTheCallersBuffer) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string text;
  };
  const Case cases[] = {
      {"abc", {0x09, 0x04, 'a', 'b', 'c', 0x00}, "abc"},
      {"only the zero", {0x09, 0x01, 0x00}, ""},
      {"no octets at all", {0x09, 0x00}, ""},
      {"zero forgotten: stops at L", {0x09, 0x03, 'a', 'b', 'c', 'X', 'Y'}, "abc"},
      {"stops at the first zero", {0x09, 0x06, 'a', 'b', 0x00, 'c', 'd', 0x00}, "ab"},
  };
  for (const Case& c : cases) {
    std::array<char, 32> buffer;
    buffer.fill('#');
    Value v;
    v.textBuffer = buffer;
    EXPECT_EQ(svc::DecodeValue(c.wire, v), c.wire[1] + 2) << c.name;
    EXPECT_EQ(v.type, 9) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
    EXPECT_EQ(v.text.data(), buffer.data()) << c.name;
    EXPECT_STREQ(buffer.data(), c.text.c_str()) << c.name;
  }
}

TEST_F(TaggedValue, LongTextIsCutToTheBufferAndZeroTerminated) {
  // A controller sending a 40-character model text into a 32-octet identity
  // buffer: 31 characters and the zero are kept, nothing beyond is written.
  const std::string sent(40, 'M');
  Bytes wire{0x09, static_cast<std::uint8_t>(sent.size() + 1)};
  wire.insert(wire.end(), sent.begin(), sent.end());
  wire.push_back(0);

  std::array<char, 40> storage;
  storage.fill('#');
  Value v;
  v.textBuffer = std::span(storage).first(32);
  EXPECT_EQ(svc::DecodeValue(wire, v), wire.size());
  EXPECT_EQ(v.text, std::string(31, 'M'));
  EXPECT_EQ(storage[31], '\0');
  for (std::size_t i = 32; i < storage.size(); ++i) EXPECT_EQ(storage[i], '#') << i;

  // A one-octet buffer can only hold the zero.
  std::array<char, 1> tiny{'#'};
  v.textBuffer = tiny;
  EXPECT_EQ(svc::DecodeValue(wire, v), wire.size());
  EXPECT_EQ(v.text, "");
  EXPECT_EQ(tiny[0], '\0');
}

TEST_F(TaggedValue, TextWithoutBufferIsOnlyCounted) {
  Value v;
  v.text = "stale";
  const Bytes wire{0x09, 0x04, 'a', 'b', 'c', 0x00, 0x01, 0x02};
  EXPECT_EQ(svc::DecodeValue(wire, v), 6);
  EXPECT_EQ(v.type, 9);
  EXPECT_TRUE(v.text.empty());
}

TEST_F(TaggedValue, TextEncodingLimits) {
  Value v;
  v.type = 9;
  const std::string longest(254, 't');
  v.text = longest;
  const Bytes wire = Encode(v);
  ASSERT_EQ(wire.size(), 257u);
  EXPECT_EQ(wire[1], 255);
  EXPECT_EQ(wire.back(), 0);

  // One more character and the length octet cannot hold it: refused, not
  // sent as a wrapped (empty) text.
  const std::string tooLong(255, 't');
  v.text = tooLong;
  EXPECT_EQ(Encode(v), Bytes{});

  // The text ends at its first zero, as the controller will read it.
  v.text = std::string_view("ab\0cd", 5);
  EXPECT_EQ(Encode(v), (Bytes{0x09, 0x03, 'a', 'b', 0x00}));
  v.text = {};
  EXPECT_EQ(Encode(v), (Bytes{0x09, 0x01, 0x00}));
}

TEST_F(TaggedValue, DecodedTextEncodesBackUnchanged) {
  const Bytes wire{0x09, 0x06, 'K', 'T', '-', '1', '0', 0x00};
  std::array<char, 32> buffer{};
  Value v;
  v.textBuffer = buffer;
  ASSERT_EQ(svc::DecodeValue(wire, v), wire.size());
  EXPECT_EQ(Encode(v), wire);
}

TEST_F(TaggedValue, ArraysPointIntoTheMessage) {
  const Bytes bytes{0x0A, 0x03, 0x11, 0x22, 0x33, 0x99};
  Value v;
  EXPECT_EQ(svc::DecodeValue(bytes, v), 5);
  EXPECT_EQ(v.array.data(), bytes.data() + 1);
  EXPECT_EQ(v.array.size(), 4u);
  EXPECT_EQ(Encode(v), Bytes(bytes.begin(), bytes.begin() + 5));

  const Bytes quads{0x0E, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x99};
  Value q;
  EXPECT_EQ(svc::DecodeValue(quads, q), 10);
  EXPECT_EQ(q.type, 14);
  EXPECT_EQ(q.array.data(), quads.data() + 1);
  EXPECT_EQ(q.array.size(), 9u);
  EXPECT_EQ(Encode(q), Bytes(quads.begin(), quads.begin() + 10));

  // Empty arrays: the count octet alone.
  Value e;
  EXPECT_EQ(svc::DecodeValue(Bytes{0x0A, 0x00}, e), 2);
  EXPECT_EQ(svc::DecodeValue(Bytes{0x0E, 0x00}, e), 2);
  EXPECT_EQ(e.array.size(), 1u);
}

TEST_F(TaggedValue, ArrayEncodingCountsInEightBits) {
  // The octet count wraps as the controllers compute it: count 255 sends the
  // type octet alone, a 64-item quad array only its count octet.
  Bytes bytes(256, 0x55);
  bytes[0] = 255;
  Value v;
  v.type = 10;
  v.array = bytes;
  EXPECT_EQ(Encode(v), Bytes{0x0A});

  Bytes quads(257, 0x55);
  quads[0] = 64;
  v.type = 14;
  v.array = quads;
  EXPECT_EQ(Encode(v), (Bytes{0x0E, 0x40}));

  // An array holding fewer octets than its count says, or no count at all,
  // is refused rather than read past its end.
  const Bytes shortBytes{0x05, 1, 2};
  v.type = 10;
  v.array = shortBytes;
  EXPECT_EQ(Encode(v), Bytes{});
  v.type = 14;
  v.array = shortBytes;
  EXPECT_EQ(Encode(v), Bytes{});
  v.array = {};
  EXPECT_EQ(Encode(v), Bytes{});
  v.type = 10;
  EXPECT_EQ(Encode(v), Bytes{});
}

TEST_F(TaggedValue, ListsKeepTheirFirstElement) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint16_t used;
    std::uint32_t slot;  // from a slot that started as 0x11223344
    const char* printed;
  };
  const Case cases[] = {
      {"enum of 3", {0x07, 0x03, 0x6A, 0x01, 0x02}, 5, 0x6A223344, "EV."},
      {"enum of none", {0x07, 0x00, 0x6A}, 2, 0x11223344, ""},
      {"word list of 2", {0x0F, 0x02, 0xBE, 0xEF, 0x00}, 5, 0xBEEF3344, "WEV"},
      {"word list of none", {0x0F, 0x00, 0xBE}, 3, 0x11223344, ""},
  };
  for (const Case& c : cases) {
    g_printed.clear();
    Value v = WithSlot(0, 0x11223344);
    EXPECT_EQ(svc::DecodeValue(c.wire, v), c.used) << c.name;
    EXPECT_EQ(svc::Slot(v), c.slot) << c.name;
    EXPECT_EQ(g_printed, c.printed) << c.name;
  }
}

TEST_F(TaggedValue, UnknownTypeCodesSkipOneOctet) {
  for (const std::uint8_t type : std::initializer_list<std::uint8_t>{0, 16, 19, 128, 254}) {
    g_printed.clear();
    Value v = WithSlot(1, 0x11223344, 5, 6);
    const Bytes wire{type, 0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(svc::DecodeValue(wire, v), 1) << "type " << int{type};
    EXPECT_EQ(v.type, type);
    EXPECT_EQ(svc::Slot(v), 0x11223344u);
    EXPECT_EQ(g_printed, "BadRep") << "type " << int{type};
  }
}

TEST_F(TaggedValue, MalformedValuesDecodeToNothing) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"empty message", {}},
      {"u8 cut", {0x01}},
      {"s8 cut", {0x02}},
      {"u16 cut", {0x03, 0x01}},
      {"s16 cut", {0x04}},
      {"int32 cut", {0x05, 0x01, 0x02, 0x03}},
      {"int32 alt cut", {0x06}},
      {"float cut", {0x08, 0x3F, 0xC0}},
      {"word32 cut", {0x11, 0x01, 0x02, 0x03}},
      {"word16 cut", {0x12, 0x01}},
      {"triple cut", {0x0C, 0x01, 0x02}},
      {"u16 then u8 cut", {0x0D, 0x01, 0x02}},
      {"enum without count", {0x07}},
      {"enum count past end", {0x07, 0x01}},
      {"oversized enum list", {0x07, 0xFF, 0x6A, 0x00}},
      {"word list without count", {0x0F}},
      {"word list cut", {0x0F, 0x01, 0xBE}},
      {"oversized word list", {0x0F, 0x40, 0xBE, 0xEF}},
      {"text without length", {0x09}},
      {"text length past end", {0x09, 0x05, 'a', 'b'}},
      {"text without zero and cut", {0x09, 0xFF, 'a', 'b', 'c'}},
      {"byte array without count", {0x0A}},
      {"byte array past end", {0x0A, 0x03, 0x01, 0x02}},
      {"quad array without count", {0x0E}},
      {"quad array past end", {0x0E, 0x01, 0x01, 0x02, 0x03}},
      {"oversized quad array", {0x0E, 0xFF, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case& c : cases) {
    g_printed.clear();
    std::array<char, 8> buffer;
    buffer.fill('#');
    Value v = WithSlot(42, 0x11223344, 5, 6);
    const Bytes outside{0x77};
    v.array = outside;
    v.textBuffer = buffer;
    v.text = "keep";
    const Value before = v;

    // The message is an exact-size heap copy, so the sanitizer build reports
    // any read past its end.
    EXPECT_EQ(svc::DecodeValue(c.wire, v), 0) << c.name;
    EXPECT_EQ(v.type, before.type) << c.name;
    EXPECT_EQ(v.payload, before.payload) << c.name;
    EXPECT_EQ(v.text, "keep") << c.name;
    EXPECT_EQ(v.array.data(), outside.data()) << c.name;
    EXPECT_EQ(buffer[0], '#') << c.name;
    EXPECT_EQ(g_printed, "") << c.name;
  }
}

// How the identity read and the restore use the decoder: walking the
// members of a read-instance reply body (class, instance, count, then member
// number and tagged value each).
TEST_F(TaggedValue, WalksAMemberList) {
  const Bytes body{0x03, 0x01, 0x03,                            // class 3, instance 1, 3 members
                   0x05, 0x01, 0x07,                            // member 5: u8 7
                   0x09, 0x09, 0x04, 'a', 'b', 'c', 0x00,       // member 9: text
                   0x07, 0x07, 0x01, 0x02};                     // member 7: enum 2
  std::array<char, 32> text{};
  std::vector<std::pair<int, std::uint32_t>> members;
  std::size_t pos = 3;
  for (int i = 0; i < body[2]; ++i) {
    ASSERT_LT(pos, body.size());
    const int member = body[pos++];
    Value v;
    v.textBuffer = text;
    const std::uint16_t used = svc::DecodeValue(std::span(body).subspan(pos), v);
    ASSERT_GT(used, 0) << "member " << member;
    pos += used;
    members.emplace_back(member, svc::Slot(v));
  }
  EXPECT_EQ(pos, body.size());
  EXPECT_THAT(members, ::testing::ElementsAre(::testing::Pair(5, 0x07000000u),
                                              ::testing::Pair(9, 0u),
                                              ::testing::Pair(7, 0x02000000u)));
  EXPECT_STREQ(text.data(), "abc");

  // The same body cut inside the last value: the walk sees 0 and stops.
  const Bytes cut(body.begin(), body.end() - 1);
  Value v;
  EXPECT_EQ(svc::DecodeValue(std::span(cut).subspan(13), v), 0);
}

TEST(TaggedValueOutput, DecoderMessagesGoToStandardOutputByDefault) {
  svc::SetValueMessageSink(nullptr);
  ::testing::internal::CaptureStdout();
  Value v;
  svc::DecodeValue(Bytes{0x00}, v);
  svc::DecodeValue(Bytes{0x07, 0x02, 0x01, 0x02}, v);
  svc::DecodeValue(Bytes{0x0F, 0x02, 0x01, 0x02, 0x03}, v);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BadRepEV.WEV");
}

}  // namespace
