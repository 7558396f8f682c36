#include "sim/masters.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "link/include/corbuslink.h"
#include "platform/sync.h"

namespace sim {

// The delegates are plain functions that learn only the port name, so the
// per-master settings are found by name. The names are pty paths, unique in
// the process.
struct MasterState {
  std::uint32_t hold_ms = 0;
  std::atomic<std::uint64_t> token_visits{0};
  std::atomic<std::uint64_t> frames{0};
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<MasterState>>& registry() {
  static std::map<std::string, std::shared_ptr<MasterState>> r;
  return r;
}

std::shared_ptr<MasterState> find(const char* port) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  const auto it = registry().find(port == nullptr ? "" : port);
  return it == registry().end() ? nullptr : it->second;
}

// Holding the token for a moment, as a busy controller would, leaves the
// line quiet between token passes; and a master that finds itself alone
// does not spin on its own token.
uint8_t on_token(const char* port) {
  const auto st = find(port);
  if (!st) return 0;
  st->token_visits.fetch_add(1, std::memory_order_relaxed);
  if (st->hold_ms > 0) plat::sleep_ms(st->hold_ms);
  return 0;  // nothing to send
}

uint8_t on_upcall(const char* port, const uint8_t*, int32_t, int32_t, int32_t status) {
  const auto st = find(port);
  if (st && status == UpcallFrame) st->frames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

Masters::Masters(std::vector<MasterConfig> masters) : config_(std::move(masters)) {}

Masters::~Masters() { stop(); }

bool Masters::add_endpoints(VirtualLine& line, std::string& error) {
  for (const MasterConfig& m : config_) {
    const int idx = line.add_pty();
    if (idx == kNoEndpoint) {
      error = "cannot make a pseudo-terminal for the master at address " + std::to_string(m.address);
      return false;
    }
    ports_.push_back(line.path(static_cast<std::size_t>(idx)));
    started_.push_back(false);
  }
  return true;
}

bool Masters::start(std::string& error) {
  for (std::size_t i = 0; i < config_.size(); ++i) {
    auto st = std::make_shared<MasterState>();
    st->hold_ms = config_[i].hold_ms;
    states_.push_back(st);
    {
      std::lock_guard<std::mutex> lock(registry_mutex());
      registry()[ports_[i]] = st;
    }
    CorbusLinkConfig c{};
    c.portName = ports_[i].c_str();
    c.baudRate = 38400;
    c.maxMaster = config_[i].max_master;
    c.maxInfoFrames = 1;
    c.thisStation = config_[i].address;
    c.tokenObtainedDelegate = on_token;
    c.upcallDelegate = on_upcall;
    if (CorbusLink_Init(&c) != 0) {
      error = "cannot start the master station at address " + std::to_string(config_[i].address) +
              " on " + ports_[i];
      return false;
    }
    started_[i] = true;
  }
  return true;
}

void Masters::stop() {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (started_[i]) {
      CorbusLink_UnInit(ports_[i].c_str());
      started_[i] = false;
    }
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(ports_[i]);
  }
}

nlohmann::json Masters::summary() const {
  nlohmann::json a = nlohmann::json::array();
  for (std::size_t i = 0; i < config_.size(); ++i) {
    nlohmann::json m;
    m["address"] = config_[i].address;
    m["max_master"] = config_[i].max_master;
    m["token_visits"] = i < states_.size() ? states_[i]->token_visits.load() : 0;
    a.push_back(m);
  }
  return a;
}

}  // namespace sim
