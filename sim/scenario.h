// Scenario files: the line and the stations ktsim simulates, read from JSON.
// The format is documented in `ktsim --help` (scenario_help()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/adapter.h"
#include "sim/controller.h"

namespace sim {

struct LineSettings {
  std::uint32_t baud = 0;          // 0: as fast as possible
  std::uint64_t seed = 1;
  double corrupt_rate = 0.0;       // octets with one bit flipped
  double drop_frame_rate = 0.0;    // frames lost whole
  std::vector<std::string> endpoints;  // where the pty endpoints are published
  // The USB adapter in front of every endpoint, and of single endpoints by
  // their number (overriding the first).
  AdapterSettings adapter;
  std::map<std::size_t, AdapterSettings> endpoint_adapters;

  AdapterSettings adapter_of(std::size_t endpoint) const {
    const auto it = endpoint_adapters.find(endpoint);
    return it == endpoint_adapters.end() ? adapter : it->second;
  }
};

// Another master station on the line: it passes the token and polls for
// masters, and sends nothing else.
struct MasterConfig {
  std::uint8_t address = 0;
  std::uint8_t max_master = 15;
  std::uint32_t hold_ms = 2;  // how long it keeps the token before passing it (1..40)
};

struct Scenario {
  LineSettings line;
  std::vector<MasterConfig> masters;
  std::vector<ControllerConfig> controllers;
};

// Reads a scenario. On failure returns nothing and puts a message naming
// the offending place in `error` ("controllers[0].faults.drop_replies: ...").
std::optional<Scenario> parse_scenario(const nlohmann::json& j, std::string* error);
std::optional<Scenario> parse_scenario_text(const std::string& text, std::string* error);

// The store a controller has when its scenario lists no classes: the
// identity and a few classes with members of every tagged-value type.
Store standard_store(const nlohmann::json& identity, std::string* error);

// The scenario format, for --help.
const char* scenario_help();

}  // namespace sim
