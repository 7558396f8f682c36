// Other master stations on the simulated line: each is a CorbusLink port on
// a hidden pty endpoint of the line, so it passes the token, polls for
// masters and answers polls exactly as a master station does, and sends no
// data. A line with masters at low addresses shows the program's port probe
// their tokens, and the program joins their token ring.
//
// The CorbusLink module keeps process-wide port tables (8 ports), so the
// masters of a simulator running inside a test share them with the
// program's own ports in that process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"
#include "sim/virtual_line.h"

namespace sim {

struct MasterState;

class Masters {
 public:
  explicit Masters(std::vector<MasterConfig> masters);
  ~Masters();
  Masters(const Masters&) = delete;
  Masters& operator=(const Masters&) = delete;

  // Adds one hidden pty endpoint per master; before the line starts.
  bool add_endpoints(VirtualLine& line, std::string& error);
  // Starts a CorbusLink port on each endpoint; after the line started.
  bool start(std::string& error);
  void stop();

  nlohmann::json summary() const;

 private:
  std::vector<MasterConfig> config_;
  std::vector<std::string> ports_;  // device paths, also the CorbusLink port names
  std::vector<bool> started_;
  std::vector<std::shared_ptr<MasterState>> states_;
};

}  // namespace sim
