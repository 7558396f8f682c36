#include "tests/link/live_station.h"

#include <map>
#include <random>

namespace livetest {

namespace {

// The two MS/TP checks, bit by bit (not the link's tables).
std::uint8_t header_crc(std::uint8_t crc, std::uint8_t octet) {
  crc ^= octet;
  for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x81u)
                                               : static_cast<std::uint8_t>(crc >> 1);
  return crc;
}

std::uint16_t data_crc(std::uint16_t crc, std::uint8_t octet) {
  crc = static_cast<std::uint16_t>(crc ^ octet);
  for (int i = 0; i < 8; ++i) {
    crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408u)
                     : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

std::mutex g_directory_mutex;
std::map<std::string, std::weak_ptr<StationProbe>>& directory() {
  static std::map<std::string, std::weak_ptr<StationProbe>> d;
  return d;
}

std::shared_ptr<StationProbe> probe_for(const char* port) {
  if (port == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_directory_mutex);
  const auto it = directory().find(port);
  return it == directory().end() ? nullptr : it->second.lock();
}

}  // namespace

std::string port_path(const std::string& tag) {
  // Test cases run in parallel from the same working directory.
  static const std::string unique = [] {
    std::random_device rd;
    return std::to_string(rd() % 1'000'000'000u);
  }();
  return "./lk" + unique + tag;
}

std::shared_ptr<StationProbe> StationProbe::make(const std::string& port) {
  std::shared_ptr<StationProbe> p(new StationProbe(port));
  std::lock_guard<std::mutex> guard(g_directory_mutex);
  directory()[port] = p;
  return p;
}

StationProbe::~StationProbe() {
  std::lock_guard<std::mutex> guard(g_directory_mutex);
  const auto it = directory().find(port_);
  if (it != directory().end() && it->second.expired()) directory().erase(it);
}

CorbusLinkConfig StationProbe::config(std::int32_t station, std::int32_t max_master,
                                      std::int32_t max_info_frames, std::int32_t baud) const {
  CorbusLinkConfig c{};
  c.portName = port_.c_str();
  c.baudRate = baud;
  c.maxMaster = max_master;
  c.maxInfoFrames = max_info_frames;
  c.thisStation = station;
  c.tokenObtainedDelegate = &StationProbe::token_delegate;
  c.upcallDelegate = &StationProbe::upcall_delegate;
  return c;
}

void StationProbe::on_token(TokenAction action) {
  std::lock_guard<std::mutex> guard(m_);
  token_action_ = std::move(action);
}

void StationProbe::on_upcall(UpcallAction action) {
  std::lock_guard<std::mutex> guard(m_);
  upcall_action_ = std::move(action);
}

std::size_t StationProbe::tokens() const {
  std::lock_guard<std::mutex> guard(m_);
  return tokens_;
}

std::vector<Upcall> StationProbe::upcalls() const {
  std::lock_guard<std::mutex> guard(m_);
  return upcalls_;
}

bool StationProbe::wait_until(const std::function<bool()>& done,
                              std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, 50ms);
  }
}

std::uint8_t StationProbe::token_delegate(const char* port) {
  const auto p = probe_for(port);
  if (!p) return 0;
  TokenAction action;
  {
    std::lock_guard<std::mutex> guard(p->m_);
    ++p->tokens_;
    action = p->token_action_;
  }
  p->cv_.notify_all();
  return action ? action(port) : 0;
}

std::uint8_t StationProbe::upcall_delegate(const char* port, const std::uint8_t* data,
                                           std::int32_t source, std::int32_t length,
                                           std::int32_t status) {
  const auto p = probe_for(port);
  if (!p) return 0;
  Upcall u;
  u.status = status;
  u.source = source;
  u.length = length;
  u.data_null = data == nullptr;
  if (data != nullptr && length > 0) u.data.assign(data, data + length);
  UpcallAction action;
  {
    std::lock_guard<std::mutex> guard(p->m_);
    action = p->upcall_action_;
  }
  // The action runs first: an answer must go out within the answer deadline.
  if (action) action(port, u);
  {
    std::lock_guard<std::mutex> guard(p->m_);
    p->upcalls_.push_back(u);
  }
  p->cv_.notify_all();
  return 0;
}

// --- LineWatch ---

void LineWatch::attach(sim::VirtualLine& line) {
  line.set_observer([this](std::size_t source, std::uint8_t octet, std::uint64_t t_us) {
    feed(source, octet, t_us);
  });
}

void LineWatch::feed(std::size_t source, std::uint8_t value, std::uint64_t t_us) {
  std::lock_guard<std::mutex> guard(m_);
  if (decoders_.size() <= source) decoders_.resize(source + 1);
  Decoder& d = decoders_[source];
  std::vector<std::uint8_t>& o = d.octets;

  if (o.empty()) {
    if (value == 0x55) {
      o.push_back(value);
      d.first_us = t_us;
    }
    return;
  }
  if (o.size() == 1) {
    if (value == 0xFF) {
      o.push_back(value);
    } else if (value != 0x55) {
      o.clear();
    }
    return;
  }
  o.push_back(value);

  bool complete = false;
  SeenFrame f;
  if (o.size() == 8) {
    std::uint8_t crc = 0xFF;
    for (std::size_t i = 2; i < 8; ++i) crc = header_crc(crc, o[i]);
    f.header_ok = crc == 0x55;
    const std::size_t length = (std::size_t{o[5]} << 8) | o[6];
    if (!f.header_ok || length == 0 || length > 501) {
      complete = true;
    } else {
      d.expected = 8 + length + 2;
    }
  } else if (o.size() > 8 && o.size() == d.expected) {
    f.header_ok = true;
    complete = true;
  }
  if (!complete) return;

  f.endpoint = source;
  f.t_us = d.first_us;
  f.type = o[2];
  f.destination = o[3];
  f.source = o[4];
  f.data_ok = true;
  if (f.header_ok && o.size() > 8) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 8; i < o.size(); ++i) crc = data_crc(crc, o[i]);
    f.data_ok = crc == 0xF0B8;
    f.data.assign(o.begin() + 8, o.end() - 2);
  }
  frames_.push_back(std::move(f));
  o.clear();
  d.expected = 0;
  cv_.notify_all();
}

std::vector<SeenFrame> LineWatch::frames() const {
  std::lock_guard<std::mutex> guard(m_);
  return frames_;
}

std::size_t LineWatch::count(const std::function<bool(const SeenFrame&)>& match) const {
  std::lock_guard<std::mutex> guard(m_);
  std::size_t n = 0;
  for (const SeenFrame& f : frames_) n += match(f) ? 1 : 0;
  return n;
}

bool LineWatch::wait_until(const std::function<bool(const std::vector<SeenFrame>&)>& done,
                           std::chrono::milliseconds patience) const {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, patience, [&] { return done(frames_); });
}

void LineWatch::clear() {
  std::lock_guard<std::mutex> guard(m_);
  frames_.clear();
}

// --- PtyTap ---

PtyTap::~PtyTap() { close(); }

bool PtyTap::open(const std::string& path) {
  if (!pty_.create(path)) return false;
  stop_.store(false);
  return thread_.start([this] { run(); });
}

void PtyTap::close() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  pty_.close();
}

void PtyTap::run() {
  std::vector<bool> ready;
  std::uint8_t buf[512];
  while (!stop_.load()) {
    if (plat::poll_readable({pty_.master_fd()}, 20, ready) <= 0) continue;
    const long n = pty_.read(buf, sizeof buf);
    if (n <= 0) {
      plat::sleep_ms(5);  // the port's side is closed for now
      continue;
    }
    // Raw octets first: a test that saw a frame finds its octets counted.
    {
      std::lock_guard<std::mutex> guard(m_);
      octets_.insert(octets_.end(), buf, buf + n);
    }
    cv_.notify_all();
    const std::uint64_t now = plat::monotonic_us();
    for (long i = 0; i < n; ++i) watch_.feed(0, buf[i], now);
  }
}

bool PtyTap::write(std::span<const std::uint8_t> octets) {
  return pty_.write(octets.data(), octets.size()) == static_cast<long>(octets.size());
}

std::vector<std::uint8_t> PtyTap::octets() const {
  std::lock_guard<std::mutex> guard(m_);
  return octets_;
}

std::size_t PtyTap::octet_count() const {
  std::lock_guard<std::mutex> guard(m_);
  return octets_.size();
}

bool PtyTap::wait_octets(const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                         std::chrono::milliseconds patience) const {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, patience, [&] { return done(octets_); });
}

std::vector<std::uint8_t> encode(std::uint8_t type, std::uint8_t destination,
                                 std::uint8_t source, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> f = {0x55, 0xFF, type, destination, source,
                                 static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(data.size() & 0xFF)};
  std::uint8_t hc = 0xFF;
  for (std::size_t i = 2; i < 7; ++i) hc = header_crc(hc, f[i]);
  f.push_back(static_cast<std::uint8_t>(~hc));
  if (!data.empty()) {
    std::uint16_t dc = 0xFFFF;
    for (const std::uint8_t b : data) {
      dc = data_crc(dc, b);
      f.push_back(b);
    }
    dc = static_cast<std::uint16_t>(~dc);
    f.push_back(static_cast<std::uint8_t>(dc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(dc >> 8));
  }
  return f;
}

}  // namespace livetest
