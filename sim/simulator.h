// ktsim's simulator: one virtual line with pty endpoints for programs, the
// simulated controllers (MS/TP slaves with their application, flash loader
// and Modbus mode) and other master stations, line faults, a frame log and
// the summary that tests compare.
//
//   sim::Simulator sim(scenario_json);        // or a parsed sim::Scenario
//   if (!sim.ok()) ... sim.error() ...
//   sim.start({"/tmp/t/ttyKT0"});             // publishes the endpoints
//   ... a program opens /tmp/t/ttyKT0 ...
//   nlohmann::json s = sim.summary();         // at any time, also after stop()
//   sim.stop();
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"

namespace sim {

struct StartOptions {
  // Paths at which to publish the pty endpoints (symbolic links); when
  // empty, the scenario's line.endpoints; when those are empty too, one
  // endpoint without a link (its /dev/pts path).
  std::vector<std::string> endpoints;
  std::optional<std::uint32_t> baud;  // overrides line.baud (0: unpaced)
  std::optional<std::uint64_t> seed;  // overrides line.seed
  std::optional<double> corrupt_rate;
  std::optional<double> drop_frame_rate;
  // The USB adapter in front of the endpoints: its latency timer and echo
  // for every endpoint, then for single endpoints by number (0 the first).
  // Each overrides the scenario's.
  std::optional<std::uint32_t> latency_ms;
  std::optional<bool> echo;
  std::map<std::size_t, std::uint32_t> endpoint_latency_ms;
  std::map<std::size_t, bool> endpoint_echo;
  std::string log_path;  // every frame heard on the line, one per line
};

class Simulator {
 public:
  explicit Simulator(const nlohmann::json& scenario);
  explicit Simulator(Scenario scenario);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // False when the scenario could not be read; error() says why.
  bool ok() const;
  // Why the scenario or the last start() failed.
  const std::string& error() const;

  bool start(const std::vector<std::string>& endpoint_paths);
  bool start(const StartOptions& options);
  // Stops the stations and the line and removes the published links. The
  // summary stays available.
  void stop();
  bool running() const;

  // Device paths of the endpoints, in order, and their short names (the
  // last part of the path).
  std::vector<std::string> endpoint_paths() const;
  // "ktsim: ready ttyKT0=/tmp/ktsim/ttyKT0 ..."
  std::string ready_line() const;

  // The state of the line and of every station now.
  nlohmann::json summary() const;
  // Number of frames the line monitor has heard so far (for tests that wait
  // for traffic).
  std::uint64_t frames_heard() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A summary as text: JSON, indented, with any invalid UTF-8 of controller
// texts replaced rather than failing.
std::string summary_text(const nlohmann::json& summary);

}  // namespace sim
