// One simulated controller driven directly, without a line: what it answers
// to each service, its identity lock, its zone and commit members, its flash
// loader, its Modbus mode and its faults. Time is given, never waited for.
#include "sim/controller.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/frame.h"
#include "sim/frame_rx.h"
#include "sim/modbus_rtu.h"
#include "sim/scenario.h"
#include "sim/sha256.h"

namespace {

using sim::Octets;
using nlohmann::json;

constexpr std::uint64_t kMs = 1000;

json standard_controller(json extra = json::object()) {
  json c = {{"name", "TQ"},
            {"address", 20},
            {"identity",
             {{"hardware_id", 28},
              {"release", 13},
              {"build", 160},
              {"serial_number", 40123},
              {"model_number", "TQ12345-6000000"},
              {"device_name", "Lobby"}}}};
  c.update(extra, true);
  return c;
}

sim::ControllerConfig config_of(const json& controller) {
  std::string err;
  const auto s = sim::parse_scenario(json{{"controllers", json::array({controller})}}, &err);
  EXPECT_TRUE(s) << err;
  return s ? s->controllers.at(0) : sim::ControllerConfig{};
}

Octets text(std::string_view s) { return Octets(s.begin(), s.end()); }

Octets cat(std::initializer_list<Octets> parts) {
  Octets out;
  for (const Octets& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sends one request message as a frame expecting a reply and returns the
// reply message, if any came.
std::optional<Octets> ask(sim::Controller& c, const Octets& adu, std::uint64_t t = 0) {
  return c.handle_message(adu, true, t);
}

std::string show(const std::optional<Octets>& o) {
  if (!o) return "(none)";
  return sim::hex(*o);
}

TEST(Controller, EachServiceAnswersWithItsBytes) {
  sim::Controller c(config_of(standard_controller()), 1);
  struct Case {
    const char* what;
    Octets request;
    std::optional<Octets> reply;
  };
  const std::vector<Case> cases = {
      {"ping: four octets, octet 3 not 0xCC", {1, 1}, Octets{1, 1, 0, 1}},
      {"list classes", {1, 2, 2}, Octets{1, 2, 2, 8, 1, 3, 5, 11, 16, 17, 21, 22}},
      {"list instances", {1, 2, 3, 3}, Octets{1, 2, 3, 3, 2, 1, 2}},
      {"instances of a class it lacks", {1, 2, 3, 99}, Octets{1, 2, 3, 99, 0}},
      {"list what?", {1, 2, 7}, Octets{1, 0x82}},
      {"read a 16-bit member", {1, 3, 1, 3, 3, 1}, Octets{1, 3, 1, 3, 3, 1, 3, 0x01, 0xC2}},
      {"read a member it lacks", {1, 3, 1, 3, 99, 1}, Octets{1, 0x83, 1, 3, 99, 1}},
      {"read a write-only member", {1, 3, 1, 11, 6, 1}, Octets{1, 0x83, 1, 11, 6, 1}},
      {"read the zone: address 20 is zone 5", {1, 3, 1, 17, 1, 1}, Octets{1, 3, 1, 17, 1, 1, 1, 5}},
      {"read the settled indicator", {1, 3, 1, 16, 9, 1}, Octets{1, 3, 1, 16, 9, 1, 7, 1, 106}},
      {"read the model number", {1, 3, 1, 1, 9, 1}, cat({{1, 3, 1, 1, 9, 1, 9, 16}, text("TQ12345-6000000"), {0}})},
      {"write a member: the request echoed", {1, 4, 3, 1, 1, 1, 22}, Octets{1, 4, 3, 1, 1, 1, 22}},
      {"write a read-only member", {1, 4, 3, 9, 1, 3, 0, 1}, Octets{1, 0x84, 3, 9, 1}},
      {"write a text into a number", {1, 4, 3, 1, 1, 9, 2, 0x41, 0}, Octets{1, 0x84, 3, 1, 1}},
      {"write a value cut short", {1, 4, 3, 3, 1, 3, 0x01}, Octets{1, 0x84, 3, 3, 1}},
      {"write the identity while locked", {1, 4, 1, 7, 1, 5, 0, 0, 0, 1}, Octets{1, 0x84, 1, 7, 1}},
      {"write a 32-bit number as its sibling type", {1, 4, 3, 5, 1, 6, 0, 0, 0, 9}, Octets{1, 4, 3, 5, 1, 6, 0, 0, 0, 9}},
      {"read it back in the member's own type", {1, 3, 1, 3, 5, 1}, Octets{1, 3, 1, 3, 5, 1, 5, 0, 0, 0, 9}},
      {"read all members of an instance",
       {1, 5, 3, 2},
       cat({{1, 5, 3, 2, 4, 1, 1, 19, 3, 3, 0x01, 0x2C, 7, 8, 0xC0, 0x20, 0, 0, 8, 9, 13}, text("Meeting room"), {0}})},
      {"read all of an instance it lacks", {1, 5, 9, 9}, Octets{1, 0x85, 9, 9}},
      {"an unknown service", {1, 7}, Octets{1, 0x87}},
      {"a loader service in the application", {1, 0xEB}, Octets{1, 0x80, 0xEB}},
      {"loader entry with a wrong code", {1, 0xEA, 0, 0, 0, 0}, Octets{1, 0x80, 0xEA}},
      {"leave without being in the loader", {1, 0xEF}, Octets{1, 0xEF}},
      {"a message not starting with 01", {2, 1}, Octets{1, 0x81}},
      {"a message of one octet", {1}, std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(show(ask(c, k.request)), show(k.reply)) << k.what;
  const json s = c.summary(0);
  EXPECT_EQ(s["requests"]["0x03"], 7);
  EXPECT_EQ(s["store"]["3"]["1"]["1"]["value"], 22);
  EXPECT_EQ(s["malformed_requests"], 2);
}

TEST(Controller, IdentityIsWritableOnlyBetweenUnlockAndLock) {
  sim::Controller c(config_of(standard_controller()), 1);
  const Octets write_serial{1, 4, 1, 7, 1, 5, 0, 0, 0x30, 0x39};  // 12345
  const Octets unlock{1, 4, 1, 15, 1, 3, 0xB3, 0x7E};
  const Octets wrong_unlock{1, 4, 1, 15, 1, 3, 0x12, 0x34};
  const Octets lock{1, 4, 1, 15, 1, 3, 0, 0};
  EXPECT_EQ(show(ask(c, write_serial)), "01840107" "01");
  EXPECT_EQ(show(ask(c, wrong_unlock)), sim::hex(wrong_unlock));  // taken, but opens nothing
  EXPECT_EQ(show(ask(c, write_serial)), "0184010701");
  EXPECT_EQ(show(ask(c, unlock)), sim::hex(unlock));
  EXPECT_EQ(show(ask(c, write_serial)), sim::hex(write_serial));
  EXPECT_EQ(c.summary(0)["identity"]["serial_number"], 12345);
  EXPECT_EQ(show(ask(c, lock)), sim::hex(lock));
  EXPECT_EQ(show(ask(c, write_serial)), "0184010701");
}

TEST(Controller, WriteInstanceTakesTheMembersItMayAndRefusesAMalformedList) {
  sim::Controller c(config_of(standard_controller()), 1);
  // Member 1 := 23, member 9 (read-only) := 1, member 8 := "AB".
  const Octets good{1, 0x0A, 3, 1, 3, 1, 1, 23, 9, 3, 0, 1, 8, 9, 3, 0x41, 0x42, 0};
  EXPECT_EQ(show(ask(c, good)), "010a030102");
  json s = c.summary(0);
  EXPECT_EQ(s["store"]["3"]["1"]["1"]["value"], 23);
  EXPECT_EQ(s["store"]["3"]["1"]["8"]["value"], "AB");
  EXPECT_EQ(s["store"]["3"]["1"]["9"]["value"], 215);

  const json before = c.summary(0)["store"];
  const std::vector<Octets> malformed = {
      {1, 0x0A, 3, 1, 2, 1, 1, 24},              // two members announced, one given
      {1, 0x0A, 3, 1, 1, 1, 1},                  // a value cut short
      {1, 0x0A, 3, 1, 1, 1, 1, 24, 0xEE},        // octets after the last member
      {1, 0x0A, 3, 1, 1, 1, 0x13, 1},            // an unknown type code
      {1, 0x0A, 3, 77, 1, 1, 1, 24},             // an instance it lacks
  };
  for (const Octets& m : malformed) EXPECT_EQ(show(ask(c, m)), "018a03" + sim::hex(Octets{m[3]})) << sim::hex(m);
  EXPECT_EQ(c.summary(0)["store"], before) << "a refused list changes nothing";

  // An unlock at the head of the list opens the identity for the rest.
  const Octets repair{1, 0x0A, 1, 1, 3, 15, 3, 0xB3, 0x7E, 7, 6, 0, 0, 0, 42, 15, 3, 0, 0};
  EXPECT_EQ(show(ask(c, repair)), "010a010103");
  EXPECT_EQ(c.summary(0)["identity"]["serial_number"], 42);
  EXPECT_EQ(c.summary(0)["store"]["1"]["1"]["7"]["type"], 5) << "kept in the member's own type";
}

// The refused member: its own write, and any instance write that holds it,
// are refused whole; the instance's other members and other instances are
// written as ever.
TEST(Controller, ARefusedMemberIsNeverTakenAndNeitherIsAnInstanceWriteHoldingIt) {
  sim::Controller c(
      config_of(standard_controller({{"faults", {{"refuse_member", {{"class", 3}, {"instance", 1}, {"member", 3}}}}}})),
      1);
  struct Case {
    const char* what;
    Octets request;
    const char* reply;
  };
  const Case cases[] = {
      {"the member itself", {1, 4, 3, 3, 1, 3, 0x01, 0xF4}, "0184030301"},
      {"another member of its instance", {1, 4, 3, 1, 1, 1, 23}, "0104030101" "0117"},
      {"the same member of another instance", {1, 4, 3, 3, 2, 3, 0x01, 0x2D}, "0104030302" "03012d"},
      {"an instance write holding it", {1, 0x0A, 3, 1, 2, 1, 1, 24, 3, 3, 0x01, 0xF4}, "018a0301"},
      {"an instance write without it", {1, 0x0A, 3, 1, 1, 1, 1, 25}, "010a030101"},
  };
  for (const Case& k : cases) EXPECT_EQ(show(ask(c, k.request)), k.reply) << k.what;
  const json s = c.summary(0);
  EXPECT_EQ(s["store"]["3"]["1"]["1"]["value"], 25) << "nothing of the refused instance write was taken";
  EXPECT_EQ(s["store"]["3"]["1"]["3"]["value"], 450);
  EXPECT_EQ(s["store"]["3"]["2"]["3"]["value"], 301);
  EXPECT_EQ(s["faults_applied"]["refuse_member"], 2);
}

// Feeds a whole frame as the line would deliver it at 38400 baud.
void feed_frame(sim::Controller& c, std::uint8_t type, std::uint8_t dest, std::uint8_t src, const Octets& data,
                std::uint64_t& t, std::vector<sim::Outgoing>& out) {
  std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
  lnk::EncodedFrame enc;
  ASSERT_EQ(lnk::encode_frame(type, dest, src, data, false, false, buf, enc), lnk::EncodeResult::Ok);
  for (std::size_t i = 0; i < enc.length; ++i) {
    t += 260;
    c.hear(buf[i], t, out);
  }
}

// Decodes the one frame of an outgoing transmission.
sim::HeardFrame frame_of(const sim::Outgoing& o) {
  sim::FrameReceiver rx;
  std::optional<sim::HeardFrame> f;
  std::uint64_t t = o.at_us;
  for (std::uint8_t b : o.octets) {
    t += 260;
    if (auto g = rx.feed(b, t)) f = g;
  }
  EXPECT_TRUE(f);
  return f.value_or(sim::HeardFrame{});
}

constexpr std::uint8_t kDER = 5;  // DataExpectingReply
constexpr std::uint8_t kDNER = 6;

TEST(Controller, AnswersFramesForItsAddressAfterItsTurnaroundAndMovesWithItsZone) {
  sim::Controller c(config_of(standard_controller({{"timing", {{"turnaround_ms", 3}}}})), 1);
  std::vector<sim::Outgoing> out;
  std::uint64_t t = 1000 * kMs;
  feed_frame(c, kDER, 21, 2, {1, 1}, t, out);
  EXPECT_TRUE(out.empty()) << "not its address";
  feed_frame(c, kDER, 255, 2, {1, 1}, t, out);
  EXPECT_TRUE(out.empty()) << "a broadcast request is not answered";
  feed_frame(c, kDNER, 20, 2, {1, 1}, t, out);
  EXPECT_TRUE(out.empty()) << "a message expecting no reply gets none";

  feed_frame(c, kDER, 20, 2, {1, 4, 17, 1, 1, 1, 2}, t, out);  // zone 2
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at_us, t + 3 * kMs);
  EXPECT_EQ(out[0].baud, 38400u);
  const sim::HeardFrame reply = frame_of(out[0]);
  EXPECT_TRUE(reply.good());
  EXPECT_EQ(reply.type, kDNER);
  EXPECT_EQ(reply.source, 20) << "the reply still comes from the old address";
  EXPECT_EQ(reply.destination, 2);
  EXPECT_EQ(sim::hex(reply.data), "0104110101" "0102");
  EXPECT_EQ(c.answering_address(), 17);

  out.clear();
  feed_frame(c, kDER, 20, 2, {1, 1}, t, out);
  EXPECT_TRUE(out.empty());
  feed_frame(c, kDER, 17, 2, {1, 1}, t, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(frame_of(out[0]).source, 17);

  // A frame with a bad check is counted and not answered.
  out.clear();
  std::array<std::uint8_t, lnk::kMaxFrameOctets> buf{};
  lnk::EncodedFrame enc;
  const Octets ping{1, 1};
  ASSERT_EQ(lnk::encode_frame(kDER, 17, 2, ping, false, true, buf, enc), lnk::EncodeResult::Ok);
  for (std::size_t i = 0; i < enc.length; ++i) c.hear(buf[i], t += 260, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(c.summary(t)["bad_frames"], 1);
  EXPECT_EQ(c.summary(t)["address_changes"], 1);
}

TEST(Controller, TheSettleIndicatorChangesAtEveryReadingUntilSettled) {
  for (bool never : {false, true}) {
    sim::Controller c(config_of(standard_controller(
                          {{"timing", {{"settle_ms", 3000}}}, {"faults", {{"never_settle", never}}}})),
                      1);
    const Octets commit{1, 4, 17, 51, 1, 7, 1, 106};
    const Octets read{1, 3, 1, 16, 9, 1};
    ASSERT_EQ(show(ask(c, commit, 0)), sim::hex(commit));
    std::optional<Octets> last;
    for (std::uint64_t t = 100 * kMs; t < 3000 * kMs; t += 500 * kMs) {
      const auto r = ask(c, read, t);
      ASSERT_TRUE(r);
      EXPECT_NE(r->back(), 106) << "settling";
      if (last) {
        EXPECT_NE(*r, *last) << "two readings while settling are never alike";
      }
      last = r;
    }
    const auto a = ask(c, read, 3100 * kMs);
    const auto b = ask(c, read, 8100 * kMs);
    if (never) {
      EXPECT_NE(show(a), show(b));
    } else {
      EXPECT_EQ(show(a), "010301100901" "07016a");
      EXPECT_EQ(show(b), show(a));
    }
    EXPECT_EQ(c.summary(0)["commits"], 1);
  }
}

json image_blocks(std::uint32_t first, std::size_t count, std::vector<Octets>& blocks) {
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint32_t a = first + static_cast<std::uint32_t>(128 * n);
    Octets b{1, 0xED, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
             static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), 0, 128};
    for (std::size_t k = 0; k < 128; ++k) b.push_back(static_cast<std::uint8_t>(n * 7 + k * 13));
    blocks.push_back(b);
  }
  return json();
}

std::string image_sha(const std::vector<Octets>& blocks) {
  sim::Sha256 h;
  for (const Octets& b : blocks) h.update(std::span<const std::uint8_t>(b).subspan(8));
  return sim::to_hex(h.finish());
}

TEST(Controller, FlashLoaderFromEntryToTheUpgradedApplication) {
  struct Case {
    const char* what;
    json after;
    std::uint64_t entry_ms;
    std::uint8_t address_after;
    const char* model_after;
    const char* name_after;
    std::uint32_t serial_after;
  };
  const Case cases[] = {
      {"back at its own address", {{"version", {{"release", 13}, {"prototype", 0}, {"build", 170}}}}, 1500, 20,
       "TQ12345-6000000", "Lobby", 40123},
      {"a slow entry; back at the loading address with the identity blank as a fresh flash's",
       {{"address", "loading"}, {"blank_identity", true}},
       20000,
       16,
       "XXXXXXXXXXXXXXX",
       "",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Controller c(config_of(standard_controller(
                          {{"after_upgrade", k.after},
                           {"timing", {{"loader_entry_ms", k.entry_ms}, {"leave_ms", 3000}}}})),
                      1);
    const Octets entry{1, 0xEA, 0x3C, 0x5A, 0xA5, 0xC3};
    EXPECT_FALSE(c.handle_message(entry, false, 0));
    EXPECT_EQ(c.mode(), sim::Mode::Starting);
    EXPECT_FALSE(c.answering_address());
    std::vector<sim::Outgoing> out;
    c.tick((k.entry_ms - 1) * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Starting);
    c.tick(k.entry_ms * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Loader);
    EXPECT_EQ(c.answering_address(), 16);

    std::uint64_t t = (k.entry_ms + 500) * kMs;
    EXPECT_EQ(show(ask(c, {1, 1}, t)), "010100") << "a loader's ping is three octets";
    EXPECT_EQ(show(ask(c, {1, 0xEB}, t)), "01eb1c" + sim::hex(text("TQ12345-6000000")) + "00");
    EXPECT_EQ(show(ask(c, {1, 0xEC}, t)), "01ec");
    EXPECT_EQ(show(ask(c, {1, 0xEE}, t)), "01ed");
    EXPECT_EQ(show(ask(c, {1, 3, 1, 3, 1, 1}, t)), "0183") << "no parameters in the loader";
    std::vector<Octets> blocks;
    image_blocks(0x08003000, 40, blocks);
    for (const Octets& b : blocks) {
      EXPECT_EQ(show(ask(c, b, t)), "01ed" + sim::hex(std::span<const std::uint8_t>(b).subspan(2, 4)));
    }
    // A block sent again with the same data changes nothing.
    EXPECT_EQ(show(ask(c, blocks[5], t)), "01ed08003280");
    json s = c.summary(t);
    EXPECT_EQ(s["flash"]["first"], "0x08003000");
    EXPECT_EQ(s["flash"]["end"], "0x08004400");
    EXPECT_EQ(s["flash"]["sha256"], image_sha(blocks));
    EXPECT_EQ(s["blocks_written"], 41);

    EXPECT_EQ(show(ask(c, {1, 0xEF}, t)), "01ef");
    EXPECT_EQ(c.mode(), sim::Mode::Starting);
    c.tick(t + 2999 * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Starting);
    c.tick(t + 3000 * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Application);
    EXPECT_EQ(c.answering_address(), k.address_after);
    EXPECT_EQ(show(ask(c, {1, 1}, t + 3100 * kMs)), "01010001");
    s = c.summary(t + 3100 * kMs);
    EXPECT_EQ(s["identity"]["model_number"], k.model_after);
    EXPECT_EQ(s["identity"]["device_name"], k.name_after);
    EXPECT_EQ(s["identity"]["serial_number"], k.serial_after);
    EXPECT_EQ(s["identity"]["hardware_id"], 28) << "the loader still knows its hardware";
    EXPECT_EQ(s["identity"]["build"], k.after.contains("version") ? 170 : 160);
    EXPECT_EQ(s["store"]["3"]["1"]["1"]["value"], 0) << "settings back to the factory's";
    EXPECT_EQ(s["store"]["3"]["1"]["9"]["value"], 215) << "a measured value is the controller's own";
    EXPECT_EQ(s["upgrades"], 1);
    EXPECT_EQ(s["after_upgrade_applied"]["blank_identity"], k.after.contains("blank_identity") ? 1 : 0);
    EXPECT_EQ(s["after_upgrade_applied"]["address"], k.after.contains("address") ? 1 : 0);
    EXPECT_EQ(s["flash"]["sha256"], image_sha(blocks)) << "the flash keeps the image";
  }
}

TEST(Controller, LoaderFaultsAndMalformedBlocks) {
  std::vector<Octets> blocks;
  image_blocks(0x08003000, 6, blocks);
  auto in_loader = [](json faults) {
    return standard_controller({{"mode", "loader"}, {"faults", faults}, {"timing", {{"loader_reboot_ms", 500}}}});
  };
  {
    SCOPED_TRACE("block 2 refused, also when sent again");
    sim::Controller c(config_of(in_loader({{"refuse_block", 2}})), 1);
    EXPECT_EQ(show(ask(c, {1, 0xEE})), "01ed");
    EXPECT_EQ(show(ask(c, blocks[0])).substr(0, 4), "01ed");
    EXPECT_EQ(show(ask(c, blocks[1])).substr(0, 4), "01ed");
    EXPECT_EQ(show(ask(c, blocks[2])), "018a");
    EXPECT_EQ(show(ask(c, blocks[2])), "018a");
    EXPECT_EQ(show(ask(c, blocks[3])).substr(0, 4), "01ed");
    EXPECT_EQ(c.summary(0)["blocks_refused"], 2);
    EXPECT_EQ(c.summary(0)["faults_applied"]["refuse_block"], 2);
  }
  {
    SCOPED_TRACE("the loader reboots once after block 2");
    sim::Controller c(config_of(in_loader({{"reboot_after_block", 2}})), 1);
    ask(c, {1, 0xEE}, 0);
    EXPECT_TRUE(ask(c, blocks[0], 0));
    EXPECT_EQ(show(ask(c, blocks[1], 0)).substr(0, 4), "01ed") << "block 2 is still answered";
    EXPECT_EQ(c.mode(), sim::Mode::Starting);
    std::vector<sim::Outgoing> out;
    c.tick(500 * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Loader);
    for (std::size_t n = 2; n < blocks.size(); ++n) EXPECT_EQ(show(ask(c, blocks[n], 600 * kMs)).substr(0, 4), "01ed");
    EXPECT_EQ(c.mode(), sim::Mode::Loader) << "only once";
    EXPECT_EQ(c.summary(0)["faults_applied"]["reboot_after_block"], 1);
    EXPECT_EQ(c.summary(0)["flash"]["sha256"], image_sha(blocks)) << "what was written before the reboot stays";
  }
  {
    SCOPED_TRACE("a loader that never leaves");
    sim::Controller c(config_of(in_loader({{"stay_in_loader", true}})), 1);
    EXPECT_EQ(show(ask(c, {1, 0xEF})), "01ef");
    std::vector<sim::Outgoing> out;
    c.tick(60'000 * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Loader);
  }
  {
    SCOPED_TRACE("malformed blocks");
    sim::Controller c(config_of(in_loader(json::object())), 1);
    Octets short_block = blocks[0];
    short_block.pop_back();
    Octets flagged = blocks[0];
    flagged[6] = 1;
    const Octets outside{1, 0xED, 0x00, 0x00, 0x10, 0x00, 0, 1, 0xAA};
    const Octets empty{1, 0xED, 0x08, 0x00, 0x30, 0x00, 0, 0};
    for (const Octets& b : {short_block, flagged, outside, empty, Octets{1, 0xED}}) {
      EXPECT_EQ(show(ask(c, b)), "018a") << sim::hex(b);
    }
    EXPECT_TRUE(c.summary(0)["flash"].is_null());
  }
}

// The loader faults the programming job recovers from, request by request:
// what each request gets, how often the summary says the fault was applied
// (no other fault may count), the mode a minute after the last request, and
// the blocks written since the erase (-1: flash erased or never written).
TEST(Controller, LoaderFaultsTheProgrammingJobRecoversFrom) {
  std::vector<Octets> b;
  image_blocks(0x08003000, 4, b);
  const Octets erase{1, 0xEE};
  const Octets handshake{1, 0xEC};
  const Octets leave{1, 0xEF};
  const Octets leave_with_code{1, 0xEF, 0x6B, 0x2E, 0xD1, 0x94};
  const Octets entry{1, 0xEA, 0x3C, 0x5A, 0xA5, 0xC3};
  const Octets wrong_entry{1, 0xEA, 0x3C, 0x5A, 0xA5, 0x00};
  const Octets ping{1, 1};
  const std::string none = "(none)";
  const std::string erased = "01ed";
  const std::string ack[] = {"01ed08003000", "01ed08003080", "01ed08003100", "01ed08003180"};
  auto in_loader = [](json faults) { return json{{"mode", "loader"}, {"faults", faults}}; };

  struct Step {
    std::uint64_t t_ms;
    Octets request;
    std::string reply;
  };
  struct Case {
    const char* what;
    json controller;
    const char* fault;
    int applied;
    std::vector<Step> steps;
    sim::Mode mode_after;
    int flash_blocks;
  };
  const std::vector<Case> cases = {
      {"block 2 acknowledged as the block before it, once",
       in_loader({{"misack_block", 2}}), "misack_block", 1,
       {{0, erase, erased}, {0, b[0], ack[0]}, {0, b[1], ack[1]}, {0, b[2], ack[1]}, {0, b[2], ack[2]},
        {0, b[3], ack[3]}},
       sim::Mode::Loader, 4},
      {"block 0 acknowledged as the block after it",
       in_loader({{"misack_block", 0}}), "misack_block", 1,
       {{0, erase, erased}, {0, b[0], ack[1]}, {0, b[0], ack[0]}, {0, b[1], ack[1]}},
       sim::Mode::Loader, 2},
      {"a block sent again and misacknowledged names the block after it",
       in_loader({{"misack_block", 1}}), "misack_block", 1,
       {{0, erase, erased}, {0, b[0], ack[0]}, {0, b[0], ack[1]}},
       sim::Mode::Loader, 1},
      {"block writes are counted from the erase",
       in_loader({{"misack_block", 1}}), "misack_block", 1,
       {{0, b[0], ack[0]}, {0, erase, erased}, {0, b[0], ack[0]}, {0, b[1], ack[0]}},
       sim::Mode::Loader, 2},
      {"no reply to block 1, once; the block is written",
       in_loader({{"drop_block_reply", 1}}), "drop_block_reply", 1,
       {{0, erase, erased}, {0, b[0], ack[0]}, {0, b[1], none}, {0, b[1], ack[1]}, {0, b[2], ack[2]}},
       sim::Mode::Loader, 3},
      {"the first two handshakes refused",
       in_loader({{"wrong_handshakes", 2}}), "wrong_handshakes", 2,
       {{0, handshake, "0180ec"}, {0, handshake, "0180ec"}, {0, handshake, "01ec"}, {0, handshake, "01ec"}},
       sim::Mode::Loader, -1},
      {"a refused prepare erases nothing",
       in_loader({{"wrong_prepares", 1}}), "wrong_prepares", 1,
       {{0, b[0], ack[0]}, {0, erase, "0180ee"}, {0, b[1], ack[1]}},
       sim::Mode::Loader, 2},
      {"the prepare after the refused ones erases",
       in_loader({{"wrong_prepares", 2}}), "wrong_prepares", 2,
       {{0, b[0], ack[0]}, {0, erase, "0180ee"}, {0, erase, "0180ee"}, {0, erase, erased}},
       sim::Mode::Loader, -1},
      {"the first leave answered, yet the loader stays; the second leaves",
       in_loader({{"leaves_ignored", 1}}), "leaves_ignored", 1,
       {{0, leave, "01ef"}, {5000, ping, "010100"}, {5000, leave, "01ef"}, {6000, ping, none}},
       sim::Mode::Application, -1},
      {"a leave with the restart code is ignored too",
       in_loader({{"leaves_ignored", 2}}), "leaves_ignored", 2,
       {{0, leave, "01ef"}, {5000, leave_with_code, "01ef"}, {10000, ping, "010100"}},
       sim::Mode::Loader, -1},
      {"a loader that never leaves counts every leave",
       in_loader({{"stay_in_loader", true}}), "stay_in_loader", 2,
       {{0, leave, "01ef"}, {5000, leave, "01ef"}, {10000, ping, "010100"}},
       sim::Mode::Loader, -1},
      {"the first two loader entries lost; an entry with a wrong code is not one",
       {{"faults", {{"ignore_entries", 2}}}}, "ignore_entries", 2,
       {{0, wrong_entry, "0180ea"}, {0, entry, none}, {2000, ping, "01010001"}, {2000, entry, none},
        {4000, ping, "01010001"}, {4000, entry, none}, {4000, ping, none}},
       sim::Mode::Loader, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Controller c(config_of(standard_controller(k.controller)), 1);
    std::vector<sim::Outgoing> out;
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      const Step& st = k.steps[i];
      t = st.t_ms * kMs;
      c.tick(t, out);
      EXPECT_EQ(show(ask(c, st.request, t)), st.reply) << "step " << i << ": " << sim::hex(st.request);
    }
    t += 60'000 * kMs;
    c.tick(t, out);
    EXPECT_EQ(c.mode(), k.mode_after) << sim::mode_name(c.mode());
    const json s = c.summary(t);
    for (const auto& f : s["faults_applied"].items()) {
      EXPECT_EQ(f.value(), f.key() == k.fault ? k.applied : 0) << f.key();
    }
    if (k.flash_blocks < 0) {
      EXPECT_TRUE(s["flash"].is_null()) << s["flash"].dump();
    } else {
      EXPECT_EQ(s["flash"]["blocks"], k.flash_blocks);
    }
  }
}

// The damaged reply goes out as a whole frame whose header is right and
// whose data check is wrong: the program's link receives it and sees the
// damage. Block 1's reply is damaged once, the resent block's is not.
TEST(Controller, ADamagedBlockReplyFailsItsDataCheckOnce) {
  std::vector<Octets> blocks;
  image_blocks(0x08003000, 3, blocks);
  sim::Controller c(config_of(standard_controller({{"mode", "loader"}, {"faults", {{"damage_block_reply", 1}}}})),
                    1);
  std::vector<sim::Outgoing> out;
  std::uint64_t t = 0;
  feed_frame(c, kDER, 16, 2, {1, 0xEE}, t, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(frame_of(out[0]).good());
  const std::pair<std::size_t, sim::HeardFrame::Check> sends[] = {{0, sim::HeardFrame::Check::Good},
                                                                   {1, sim::HeardFrame::Check::BadData},
                                                                   {1, sim::HeardFrame::Check::Good},
                                                                   {2, sim::HeardFrame::Check::Good}};
  for (const auto& [n, check] : sends) {
    out.clear();
    t += 100 * kMs;
    feed_frame(c, kDER, 16, 2, blocks[n], t, out);
    ASSERT_EQ(out.size(), 1u) << "block " << n;
    const sim::HeardFrame f = frame_of(out[0]);
    EXPECT_EQ(sim::check_name(f.check), sim::check_name(check)) << "block " << n;
    EXPECT_EQ(f.type, kDNER);
    EXPECT_EQ(f.source, 16);
    EXPECT_EQ(f.destination, 2);
    EXPECT_EQ(sim::hex(f.data), "01ed" + sim::hex(std::span<const std::uint8_t>(blocks[n]).subspan(2, 4)));
  }
  const json s = c.summary(t);
  EXPECT_EQ(s["faults_applied"]["damage_block_reply"], 1);
  EXPECT_EQ(s["flash"]["sha256"], image_sha(blocks)) << "the block with the damaged reply is written";
}

// Should a reply's right data check be 0xFFFF, the value the frame coder
// puts in to damage one, the reply must still go out damaged.
TEST(Controller, AReplyWhoseRightCheckIsTheDamagedOneIsStillDamaged) {
  // A one-octet block whose acknowledgement's data check comes out as 0xFFFF.
  std::optional<std::uint32_t> address;
  for (std::uint32_t a = 0x08000000; a < 0x09000000 && !address; ++a) {
    std::uint16_t crc = lnk::kDataCrcInitial;
    for (std::uint8_t o : {std::uint8_t{1}, std::uint8_t{0xED}, static_cast<std::uint8_t>(a >> 24),
                           static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                           static_cast<std::uint8_t>(a)}) {
      crc = lnk::data_crc_update(crc, o);
    }
    if (static_cast<std::uint16_t>(~crc) == 0xFFFF) address = a;
  }
  ASSERT_TRUE(address) << "no such address in 16 MiB";
  sim::Controller c(config_of(standard_controller({{"mode", "loader"},
                                                   {"flash", {{"base", "0x08000000"}, {"size", 16 * 1024 * 1024}}},
                                                   {"faults", {{"damage_block_reply", 0}}}})),
                    1);
  const std::uint32_t a = *address;
  const Octets block{1, 0xED, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                     static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), 0, 1, 0x5A};
  std::vector<sim::Outgoing> out;
  std::uint64_t t = 0;
  feed_frame(c, kDER, 16, 2, block, t, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(frame_of(out[0]).check, sim::HeardFrame::Check::BadData);
  out.clear();
  feed_frame(c, kDER, 16, 2, block, t, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(frame_of(out[0]).good()) << "the same reply undamaged has that check";
}

TEST(Controller, TransferChannelEchoesThroughItsStates) {
  const Octets reset1{1, 0x11, 1, 2, 0x0C};
  const Octets reset2{1, 0x11, 2, 2, 0x0C};
  const Octets send{1, 0x11, 3, 2, 0x0C, 1, 0, 3, 0xAA, 0xBB, 0xCC};
  const Octets poll{1, 0x11, 4, 2, 0x0C};
  {
    sim::Controller c(config_of(standard_controller({{"transfer", {{"busy_polls", 2}}}})), 1);
    EXPECT_EQ(show(ask(c, send)), "0111" "03020c" "02000000");
    EXPECT_EQ(show(ask(c, poll)), "0111" "04020c" "01000000");
    EXPECT_EQ(show(ask(c, poll)), "0111" "04020c" "01000000");
    EXPECT_EQ(show(ask(c, poll)), "0111" "04020c" "00000003aabbcc");
    EXPECT_EQ(show(ask(c, {1, 0x11, 3, 2, 0x0C, 1, 0, 5, 0xAA})), "0191") << "length does not match";
  }
  {
    sim::Controller c(config_of(standard_controller({{"transfer", {{"reset_required", true}}}})), 1);
    EXPECT_EQ(show(ask(c, send)).substr(10, 2), "03") << "must be reset first";
    EXPECT_EQ(show(ask(c, reset1)), "0111" "01020c" "00000000");
    EXPECT_EQ(show(ask(c, reset2)), "0111" "02020c" "00000000");
    EXPECT_EQ(show(ask(c, send)).substr(10, 2), "02");
    EXPECT_EQ(show(ask(c, poll)), "0111" "04020c" "00000003aabbcc");
  }
}

TEST(Controller, RestartAnswersThenGoesQuietAndForgetsTheUnlock) {
  sim::Controller c(config_of(standard_controller({{"timing", {{"restart_ms", 2000}}}})), 1);
  ASSERT_TRUE(ask(c, {1, 4, 1, 15, 1, 3, 0xB3, 0x7E}, 0));
  EXPECT_EQ(show(ask(c, {1, 0xEF, 0x6B, 0x2E, 0xD1, 0x94}, 0)), "01ef");
  EXPECT_FALSE(c.answering_address());
  std::vector<sim::Outgoing> out;
  c.tick(2000 * kMs, out);
  EXPECT_EQ(c.answering_address(), 20);
  EXPECT_EQ(show(ask(c, {1, 4, 1, 7, 1, 5, 0, 0, 0, 1}, 2100 * kMs)), "0184010701");
  EXPECT_EQ(c.summary(0)["restarts"], 1);
}

TEST(Controller, DroppedAndDelayedReplies) {
  std::vector<sim::Outgoing> out;
  std::uint64_t t = 0;
  {
    sim::Controller c(config_of(standard_controller({{"faults", {{"drop_replies", 1.0}}}})), 1);
    feed_frame(c, kDER, 20, 2, {1, 1}, t, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(c.summary(t)["replies"]["dropped"], 1);
  }
  {
    sim::Controller c(config_of(standard_controller({{"faults", {{"delay_ms", 400}}}})), 1);
    feed_frame(c, kDER, 20, 2, {1, 1}, t, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].at_us, t + 2 * kMs + 400 * kMs) << "past the program's 250 ms reply time-out";
  }
}

// A late answer meets the next question: held back past the asker's reply
// time-out, it goes out right after the next request, before that one's own
// reply, which follows it after a turnaround.
TEST(Controller, LateRepliesMeetTheNextRequest) {
  std::vector<sim::Outgoing> out;
  std::uint64_t t = 1000 * kMs;
  sim::Controller c(config_of(standard_controller({{"faults", {{"late_replies", 1.0}}}})), 1);
  feed_frame(c, kDER, 20, 2, {1, 3, 1, 16, 9, 1}, t, out);
  EXPECT_TRUE(out.empty()) << "held back";
  const std::uint64_t next = t + 300 * kMs;
  t = next;
  feed_frame(c, kDER, 20, 2, {1, 3, 1, 1, 7, 1}, t, out);
  ASSERT_EQ(out.size(), 1u) << "the late answer; the new reply is held in its turn";
  EXPECT_EQ(out[0].at_us, t + 2 * kMs);
  EXPECT_EQ(sim::hex(frame_of(out[0]).data).substr(0, 12), "010301100901");
  EXPECT_EQ(c.summary(t)["faults_applied"]["late_replies"], 2);

  // On cue: the last settle reading, again, right before the serial number
  // is asked after the upgrade (and not before it).
  out.clear();
  const json cue = {{"of", "010301100901"}, {"before", "010301010701"}, {"after_upgrade", false}};
  sim::Controller d(config_of(standard_controller({{"faults", {{"late_reply", cue}}}})), 1);
  feed_frame(d, kDER, 20, 2, {1, 1}, t, out);  // a ping: no cue yet
  feed_frame(d, kDER, 20, 2, {1, 3, 1, 16, 9, 1}, t, out);
  feed_frame(d, kDER, 20, 2, {1, 3, 1, 1, 9, 1}, t, out);
  ASSERT_EQ(out.size(), 3u);
  out.clear();
  feed_frame(d, kDER, 20, 2, {1, 3, 1, 1, 7, 1}, t, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(sim::hex(frame_of(out[0]).data).substr(0, 12), "010301100901") << "the late one first";
  EXPECT_EQ(sim::hex(frame_of(out[1]).data).substr(0, 12), "010301010701");
  EXPECT_GE(out[1].at_us, out[0].at_us + 2 * kMs + 10 * 260) << "after the late one, not over it";
  out.clear();
  feed_frame(d, kDER, 20, 2, {1, 3, 1, 1, 7, 1}, t, out);
  EXPECT_EQ(out.size(), 1u) << "once (count 1)";
  EXPECT_EQ(d.summary(t)["faults_applied"]["late_reply"], 1);
}

// The Modbus request octets as a 9600-baud UART hears them.
void feed_modbus(sim::Controller& c, const Octets& frame, std::uint64_t& t, std::vector<sim::Outgoing>& out) {
  for (std::uint8_t b : frame) c.hear(b, t += 1042, out);
}

TEST(Controller, ModbusSwitchOnlyByTheRightRequestAtItsSpeed) {
  sim::Controller c(config_of(standard_controller({{"mode", "modbus"}, {"identity", {{"hardware_id", 23}}}})), 1);
  EXPECT_EQ(c.baud(), 9600u);
  std::vector<sim::Outgoing> out;
  std::uint64_t t = 0;

  feed_frame(c, kDER, 20, 2, {1, 1}, t, out);
  c.tick(t + 10 * kMs, out);
  EXPECT_TRUE(out.empty()) << "silent on the native bus";

  const Octets wrong_register{0x01, 0x06, 0x09, 0xBC, 0x05, 0x06, 0xC8, 0xE0};  // for other ids
  const Octets bad_crc{0x01, 0x06, 0x0B, 0x10, 0x05, 0x06, 0x09, 0x78};
  const Octets other_slave{0x02, 0x06, 0x0B, 0x10, 0x05, 0x06, 0x09, 0x4A};
  const Octets request{0x01, 0x06, 0x0B, 0x10, 0x05, 0x06, 0x09, 0x79};
  ASSERT_EQ(sim::modbus_crc(std::span<const std::uint8_t>(other_slave).first(6)), 0x4A09);
  for (const Octets& f : {wrong_register, bad_crc, other_slave}) {
    out.clear();
    t += 50 * kMs;
    feed_modbus(c, f, t, out);
    c.tick(t + 10 * kMs, out);
    EXPECT_EQ(c.mode(), sim::Mode::Modbus) << sim::hex(f);
  }
  out.clear();
  t += 50 * kMs;
  feed_modbus(c, request, t, out);
  c.tick(t + 3 * kMs, out);
  EXPECT_TRUE(out.empty()) << "the frame is not over before 3.5 octet times of silence";
  c.tick(t + 5 * kMs, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].octets, request) << "the echo";
  EXPECT_EQ(out[0].baud, 9600u);
  EXPECT_EQ(c.mode(), sim::Mode::Modbus) << "until the echo is out";
  c.tick(out[0].at_us + 8400, out);
  EXPECT_EQ(c.mode(), sim::Mode::Application);
  EXPECT_EQ(c.baud(), 38400u);
  EXPECT_EQ(show(ask(c, {1, 1}, t + 100 * kMs)), "01010001");
  // The native frame (heard as one run of octets) and the bad request.
  EXPECT_EQ(c.summary(t)["modbus"]["bad_checks"], 2);
}

// After leaving its loader having been written, it may come back as a Modbus
// slave: silent on the native bus until the Modbus switch brings it back.
TEST(Controller, AfterAnUpgradeItMayComeBackInModbusMode) {
  struct Case {
    const char* what;
    bool written;
    sim::Mode after_leave;
  };
  const Case cases[] = {
      {"written: back in Modbus mode", true, sim::Mode::Modbus},
      {"left without writing a block: back in its application", false, sim::Mode::Application},
  };
  std::vector<Octets> blocks;
  image_blocks(0x08003000, 1, blocks);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Controller c(config_of(standard_controller({{"mode", "loader"},
                                                     {"after_upgrade", {{"modbus", true}}},
                                                     {"timing", {{"leave_ms", 3000}}}})),
                      1);
    ASSERT_EQ(show(ask(c, {1, 0xEE}, 0)), "01ed");
    if (k.written) {
      ASSERT_EQ(show(ask(c, blocks[0], 0)), "01ed08003000");
    }
    ASSERT_EQ(show(ask(c, {1, 0xEF}, 0)), "01ef");
    std::vector<sim::Outgoing> out;
    std::uint64_t t = 3000 * kMs;
    c.tick(t, out);
    EXPECT_EQ(c.mode(), k.after_leave);
    EXPECT_EQ(c.summary(t)["after_upgrade_applied"]["modbus"], k.written ? 1 : 0);
    if (!k.written) continue;

    EXPECT_EQ(c.baud(), 9600u);
    feed_frame(c, kDER, 20, 2, {1, 1}, t, out);
    c.tick(t + 10 * kMs, out);
    EXPECT_TRUE(out.empty()) << "silent on the native bus";
    Octets request{0x01, 0x06, 0x09, 0xBC, 0x05, 0x06};  // register 2492 := 1286
    sim::append_modbus_crc(request);
    t += 50 * kMs;
    feed_modbus(c, request, t, out);
    c.tick(t + 5 * kMs, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].octets, request) << "the echo";
    c.tick(out[0].at_us + 8400, out);
    EXPECT_EQ(c.mode(), sim::Mode::Application);
    EXPECT_EQ(show(ask(c, {1, 1}, t + 100 * kMs)), "01010001");
    EXPECT_EQ(c.summary(t)["modbus"]["switches"], 1);
  }
}

}  // namespace
