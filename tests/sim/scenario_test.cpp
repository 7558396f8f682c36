// Scenario files: the ready-made ones load as described, and a scenario with
// a mistake is refused with a message that names the place.
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

sim::Scenario load(const std::string& name) {
  std::string err;
  const auto s = sim::parse_scenario_text(read_text(std::string(KT_SCENARIOS) + "/" + name), &err);
  EXPECT_TRUE(s) << name << ": " << err;
  return s.value_or(sim::Scenario{});
}

std::uint32_t number(const sim::ControllerConfig& c, std::uint8_t member) {
  return sim::tagged_unsigned(c.store.at(1).at(1).at(member).tagged).value_or(0xFFFFFFFF);
}

TEST(ReadyMadeScenarios, DemoIsOneUpgradableControllerAtZoneFive) {
  const sim::Scenario s = load("demo.json");
  ASSERT_EQ(s.controllers.size(), 1u);
  const sim::ControllerConfig& c = s.controllers[0];
  EXPECT_EQ(c.address, 20);
  EXPECT_EQ(number(c, 1), 28u);
  EXPECT_EQ(number(c, 3), 13u);
  EXPECT_EQ(number(c, 4), 0u);
  EXPECT_EQ(number(c, 5), 160u);
  EXPECT_EQ(s.line.baud, 38400u);
  // Every tagged-value type the program may meet is in its store.
  std::set<int> types;
  for (const auto& [cls, table] : c.store)
    for (const auto& [inst, members] : table)
      for (const auto& [m, member] : members) types.insert(member.tagged.at(0));
  for (int t : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255}) {
    EXPECT_TRUE(types.count(t)) << "type " << t;
  }
  ASSERT_TRUE(c.after_upgrade.version);
  EXPECT_EQ(c.after_upgrade.version->build, 170u);
}

TEST(ReadyMadeScenarios, MixedAndFaultyHaveWhatTheyPromise) {
  const sim::Scenario mixed = load("mixed.json");
  ASSERT_EQ(mixed.masters.size(), 2u);
  EXPECT_EQ(mixed.masters[0].address, 0);
  EXPECT_EQ(mixed.masters[1].address, 1);
  std::set<std::uint32_t> ids;
  bool at_loading = false, modbus = false, loader = false;
  for (const sim::ControllerConfig& c : mixed.controllers) {
    ids.insert(number(c, 1));
    at_loading = at_loading || (c.mode == sim::Mode::Application && c.address == 16);
    modbus = modbus || c.mode == sim::Mode::Modbus;
    loader = loader || c.mode == sim::Mode::Loader;
  }
  EXPECT_TRUE(ids.count(28) && ids.count(5));
  EXPECT_TRUE(at_loading && modbus && loader);

  const sim::Scenario faulty = load("faulty.json");
  EXPECT_GT(faulty.line.corrupt_rate, 0.0);
  EXPECT_GT(faulty.line.drop_frame_rate, 0.0);
  bool drops = false, refuses = false;
  for (const sim::ControllerConfig& c : faulty.controllers) {
    drops = drops || c.faults.drop_replies > 0.0;
    refuses = refuses || c.faults.refuse_writes;
  }
  EXPECT_TRUE(drops && refuses);
}

TEST(Scenario, MistakesAreRefusedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[", "not valid JSON"},
      {R"({"controlers": []})", "scenario: unknown key \"controlers\""},
      {R"({"controllers": [{}]})", "controllers[0]: needs \"address\""},
      {R"({"controllers": [{"address": 128}]})", "controllers[0].address: must be from 0 to 127"},
      {R"({"controllers": [{"address": 20, "mode": "boot"}]})", "controllers[0].mode: must be"},
      {R"({"controllers": [{"address": 20, "faults": {"drop_replies": 1.5}}]})",
       "controllers[0].faults.drop_replies: must be from 0"},
      {R"({"controllers": [{"address": 20, "faults": {"dropreplies": 0.5}}]})",
       "controllers[0].faults: unknown key \"dropreplies\""},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 3, "instances": [{"instance": 1, "members": [
          {"member": 1, "type": 1, "value": 256}]}]}]}]})",
       "controllers[0].classes[0].instances[0].members[0].value: type 1 needs an integer from 0 to 255"},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 3, "instances": [{"instance": 1, "members": [
          {"member": 1, "type": 9, "value": 5}]}]}]}]})",
       "members[0].value: type 9 needs a text"},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 3, "instances": [{"instance": 1, "members": [
          {"member": 1, "type": 1, "value": 1}, {"member": 1, "type": 1, "value": 2}]}]}]}]})",
       "members[1]: member 1 is given twice"},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 1, "instances": [{"instance": 1, "members": [
          {"member": 7, "type": 5, "value": 1}]}]}]}]})",
       "is part of the identity"},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 17, "instances": [{"instance": 1, "members": [
          {"member": 1, "type": 1, "value": 1}]}]}]}]})",
       "is kept by the controller itself"},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 3, "instances": [{"instance": 1, "members": [
          {"member": 1, "tagged": "0902"}]}]}]}]})",
       "members[0].tagged: not a complete tagged value"},
      {R"({"controllers": [{"address": 20, "classes": [{"class": 3, "instances": [{"instance": 1, "members": [
          {"member": 1, "type": 19}]}]}]}]})",
       "unknown type 19"},
      {R"({"controllers": [{"address": 20, "identity": {"model_number": "0123456789012345678901234567890123"}}]})",
       "at most 31 characters"},
      {R"({"masters": [{"address": 0}, {"address": 0}]})", "masters[1]: two masters at address 0"},
      {R"({"line": {"baud": 100}})", "line.baud: must be 0 (unpaced) or at least 300"},
      {R"({"line": {"endpoints": [""]}})", "line.endpoints[0]: must be a path"},
      {R"({"line": {"adapter": {"latency_ms": 256}}})", "line.adapter.latency_ms: must be from 0 to 255"},
      {R"({"line": {"adapter": {"echo": 1}}})", "line.adapter.echo: must be true or false"},
      {R"({"line": {"adapter": {"latency": 16}}})", "line.adapter: unknown key \"latency\""},
      {R"({"line": {"adapters": {"0": {"echo": true}}}})", "line.adapters: must be an array"},
      {R"({"line": {"adapters": [null, {"buffer_octets": 0}]}})",
       "line.adapters[1].buffer_octets: must be from 1 to 4096"},
      {R"({"controllers": [{"address": 20, "faults": {"misack_block": -1}}]})",
       "controllers[0].faults.misack_block: must be from 0 to 16777215"},
      {R"({"controllers": [{"address": 20, "faults": {"damage_block_reply": 1.5}}]})",
       "controllers[0].faults.damage_block_reply: must be an integer"},
      {R"({"controllers": [{"address": 20, "faults": {"wrong_handshakes": true}}]})",
       "controllers[0].faults.wrong_handshakes: must be an integer"},
      {R"({"controllers": [{"address": 20, "faults": {"ignore_entries": 2000000}}]})",
       "controllers[0].faults.ignore_entries: must be from 0 to 1000000"},
      {R"({"controllers": [{"address": 20, "faults": {"refuse_member": {"class": 3, "instance": 1}}}]})",
       "controllers[0].faults.refuse_member: needs \"member\""},
      {R"({"controllers": [{"address": 20, "faults": {"refuse_member": {"class": 300, "instance": 1, "member": 2}}}]})",
       "controllers[0].faults.refuse_member.class: must be from 0 to 255"},
      {R"({"controllers": [{"address": 20, "faults": {"refuse_member": [3, 1, 2]}}]})",
       "controllers[0].faults.refuse_member: must be an object"},
      {R"({"controllers": [{"address": 20, "after_upgrade": {"modbus": "yes"}}]})",
       "controllers[0].after_upgrade.modbus: must be true or false"},
      {R"({"controllers": [{"address": 20, "timing": {"loader_entry_ms": 3600001}}]})",
       "controllers[0].timing.loader_entry_ms: must be from 0 to 3600000"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(sim::parse_scenario_text(c.text, &err)) << c.text;
    EXPECT_NE(err.find(c.message), std::string::npos) << "got: " << err << "\nwanted: " << c.message;
  }
}

TEST(Scenario, AdaptersForEveryEndpointAndForOne) {
  std::string err;
  const auto s = sim::parse_scenario_text(R"({"line": {
      "adapter": {"latency_ms": 16},
      "adapters": [null, {"echo": true}, {"latency_ms": 0, "buffer_octets": 64}]}})",
                                          &err);
  ASSERT_TRUE(s) << err;
  const sim::AdapterSettings first = s->line.adapter_of(0);
  EXPECT_EQ(first.latency_ms, 16u);
  EXPECT_EQ(first.buffer_octets, 62u) << "an FTDI chip's packet unless said";
  EXPECT_FALSE(first.echo);
  const sim::AdapterSettings second = s->line.adapter_of(1);
  EXPECT_EQ(second.latency_ms, 16u) << "keys not given: as the line's adapter";
  EXPECT_TRUE(second.echo);
  const sim::AdapterSettings third = s->line.adapter_of(2);
  EXPECT_EQ(third.latency_ms, 0u);
  EXPECT_EQ(third.buffer_octets, 64u);
  EXPECT_EQ(s->line.adapter_of(7), first) << "an endpoint not listed";
}

TEST(Scenario, LoaderFaultsAndAfterUpgradeSettingsAreRead) {
  std::string err;
  const auto s = sim::parse_scenario_text(
      R"({"controllers": [
            {"address": 20,
             "faults": {"misack_block": 3, "drop_block_reply": 0, "damage_block_reply": 1849,
                        "wrong_handshakes": 1, "wrong_prepares": 2, "leaves_ignored": 3,
                        "ignore_entries": 4},
             "after_upgrade": {"modbus": true, "blank_identity": true, "address": "loading"},
             "timing": {"loader_entry_ms": 20000}},
            {"address": 21}]})",
      &err);
  ASSERT_TRUE(s) << err;
  const sim::ControllerConfig& a = s->controllers[0];
  EXPECT_EQ(a.faults.misack_block, std::optional<std::uint32_t>(3));
  EXPECT_EQ(a.faults.drop_block_reply, std::optional<std::uint32_t>(0));
  EXPECT_EQ(a.faults.damage_block_reply, std::optional<std::uint32_t>(1849));
  EXPECT_EQ(a.faults.wrong_handshakes, 1u);
  EXPECT_EQ(a.faults.wrong_prepares, 2u);
  EXPECT_EQ(a.faults.leaves_ignored, 3u);
  EXPECT_EQ(a.faults.ignore_entries, 4u);
  EXPECT_TRUE(a.after_upgrade.modbus);
  EXPECT_TRUE(a.after_upgrade.blank_identity);
  EXPECT_TRUE(a.after_upgrade.at_loading_address);
  EXPECT_EQ(a.timing.loader_entry_ms, 20000u);

  // Left out, none of them is on.
  const sim::ControllerConfig& b = s->controllers[1];
  EXPECT_FALSE(b.faults.misack_block || b.faults.drop_block_reply || b.faults.damage_block_reply);
  EXPECT_EQ(b.faults.wrong_handshakes + b.faults.wrong_prepares + b.faults.leaves_ignored + b.faults.ignore_entries,
            0u);
  EXPECT_FALSE(b.after_upgrade.modbus);
}

TEST(Scenario, AnInstanceMustFitOneReply) {
  json members = json::array();
  for (int m = 0; m < 20; ++m) members.push_back({{"member", m}, {"type", 9}, {"value", std::string(30, 'x')}});
  const json j = {{"controllers",
                   {{{"address", 20},
                     {"classes", {{{"class", 3}, {"instances", {{{"instance", 1}, {"members", members}}}}}}}}}}};
  std::string err;
  EXPECT_FALSE(sim::parse_scenario(j, &err));
  EXPECT_NE(err.find("do not fit one reply of 501 octets"), std::string::npos) << err;
}

TEST(Scenario, DefaultsFollowTheHardwareId) {
  std::string err;
  const auto s = sim::parse_scenario_text(
      R"({"controllers": [{"address": 20, "identity": {"hardware_id": 25}},
                          {"address": 21, "identity": {"hardware_id": 23}}]})",
      &err);
  ASSERT_TRUE(s) << err;
  const sim::Controller a(s->controllers[0], 1);
  const sim::Controller b(s->controllers[1], 1);
  EXPECT_EQ(a.loader_address(), 32) << "hardware id 25 loads at 32";
  EXPECT_EQ(b.loader_address(), 16);
}

}  // namespace
