#include "tests/services/fake_link.h"

#include <chrono>

#include "platform/sync.h"
#include "services/ports.h"

namespace fake {

namespace {
FakeLink* g_fake = nullptr;
}  // namespace

struct Calls {
  static std::uint8_t Init(const CorbusLinkConfig* config) { return g_fake->Init(config); }
  static std::uint8_t Uninit(const char* portName) { return g_fake->Uninit(portName); }
  static std::uint8_t Send(const char* portName, std::uint8_t destination,
                           const std::uint8_t* data, std::uint16_t length,
                           std::uint8_t expectingReply) {
    return g_fake->Send(portName, destination, data, length, expectingReply);
  }
};

namespace {
const svc::LinkInterface kFake{&Calls::Init, &Calls::Uninit, &Calls::Send};
}  // namespace

FakeLink& FakeLink::Install() {
  if (g_fake == nullptr) g_fake = new FakeLink;
  {
    std::lock_guard<std::mutex> lock(g_fake->m_);
    g_fake->responder_ = nullptr;
    g_fake->initResult_ = 0;
    g_fake->uninitResult_ = 0;
    g_fake->refuseSends_ = 0;
    g_fake->inits_.clear();
    g_fake->uninits_ = 0;
    g_fake->sent_.clear();
  }
  svc::SetLinkInterface(&kFake);
  return *g_fake;
}

void FakeLink::Uninstall() {
  if (g_fake != nullptr) g_fake->StopAll();
  svc::SetLinkInterface(nullptr);
}

void FakeLink::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(m_);
  responder_ = std::move(responder);
}

void FakeLink::SetInitResult(std::uint8_t r) {
  std::lock_guard<std::mutex> lock(m_);
  initResult_ = r;
}

void FakeLink::SetUninitResult(std::uint8_t r) {
  std::lock_guard<std::mutex> lock(m_);
  uninitResult_ = r;
}

void FakeLink::RefuseSends(int count) {
  std::lock_guard<std::mutex> lock(m_);
  refuseSends_ = count;
}

std::vector<InitRecord> FakeLink::Inits() {
  std::lock_guard<std::mutex> lock(m_);
  return inits_;
}

int FakeLink::Uninits() {
  std::lock_guard<std::mutex> lock(m_);
  return uninits_;
}

std::vector<SentFrame> FakeLink::Sent() {
  std::lock_guard<std::mutex> lock(m_);
  return sent_;
}

bool FakeLink::WaitSent(std::size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return sent_.size() >= n; });
}

std::uint8_t FakeLink::Init(const CorbusLinkConfig* config) {
  std::lock_guard<std::mutex> lock(m_);
  InitRecord r;
  r.portName = config->portName;
  r.baudRate = config->baudRate;
  r.maxMaster = config->maxMaster;
  r.maxInfoFrames = config->maxInfoFrames;
  r.thisStation = config->thisStation;
  r.tokenObtained = config->tokenObtainedDelegate;
  r.upcall = config->upcallDelegate;
  inits_.push_back(r);
  if (initResult_ != 0) return initResult_;
  if (responder_) {
    auto served = std::make_unique<Served>();
    Served* s = served.get();
    const std::string port = r.portName;
    served->thread = std::thread([this, port, s] { Serve(port, s); });
    served_[port] = std::move(served);
  }
  return 0;
}

std::uint8_t FakeLink::Uninit(const char* portName) {
  std::unique_ptr<Served> served;
  {
    std::lock_guard<std::mutex> lock(m_);
    ++uninits_;
    if (uninitResult_ != 0) return uninitResult_;
    auto it = served_.find(portName);
    if (it != served_.end()) {
      served = std::move(it->second);
      served_.erase(it);
      served->stop = true;
    }
  }
  // As the real link does: no delegate runs once UnInit has returned.
  if (served) served->thread.join();
  return 0;
}

std::uint8_t FakeLink::Send(const char* portName, std::uint8_t destination,
                            const std::uint8_t* data, std::uint16_t length,
                            std::uint8_t expectingReply) {
  std::lock_guard<std::mutex> lock(m_);
  if (refuseSends_ > 0) {
    --refuseSends_;
    return 1;
  }
  SentFrame f;
  f.port = portName;
  f.destination = destination;
  f.data.assign(data, data + length);
  f.expectingReply = expectingReply;
  sent_.push_back(std::move(f));
  cv_.notify_all();
  return 0;
}

void FakeLink::Serve(const std::string& port, Served* served) {
  std::size_t seen = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (served->stop) return;
      seen = sent_.size();
    }
    if (svc::OnTokenObtained(port.c_str()) == 0) {
      plat::sleep_ms(1);
      continue;
    }
    std::optional<SentFrame> frame;
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(m_);
      // The frame this token visit handed over, if the fake took one.
      for (std::size_t i = seen; i < sent_.size(); ++i) {
        if (sent_[i].port == port) frame = sent_[i];
      }
      responder = responder_;
    }
    if (!frame || frame->expectingReply == 0) continue;
    std::optional<Answer> answer = responder ? responder(*frame) : std::nullopt;
    const auto offer = [&](const Frame& f) {
      return svc::OnUpcall(port.c_str(), f.data.data(), f.source,
                           static_cast<std::int32_t>(f.data.size()), UpcallFrame) == UpcallTaken;
    };
    bool ended = false;
    if (answer) {
      for (const Frame& f : answer->earlier) {
        if ((ended = offer(f))) break;
      }
    }
    if (ended) continue;
    if (!answer) {
      svc::OnUpcall(port.c_str(), nullptr, 0, 0, UpcallNoReply);
    } else if (answer->status != UpcallFrame) {
      svc::OnUpcall(port.c_str(), nullptr, 0, 0, answer->status);
    } else if (!offer(Frame{answer->source, answer->data})) {
      // Nothing but replies to other requests: the wait runs out.
      svc::OnUpcall(port.c_str(), nullptr, 0, 0, UpcallNoReply);
    }
  }
}

void FakeLink::StopAll() {
  std::map<std::string, std::unique_ptr<Served>> served;
  {
    std::lock_guard<std::mutex> lock(m_);
    served.swap(served_);
    for (auto& [name, s] : served) s->stop = true;
  }
  for (auto& [name, s] : served) s->thread.join();
}

std::vector<std::unique_ptr<plat::PtyEndpoint>> MakeLines(std::size_t count) {
  std::vector<std::unique_ptr<plat::PtyEndpoint>> lines;
  for (std::size_t i = 0; i < count; ++i) {
    auto line = std::make_unique<plat::PtyEndpoint>();
    if (!line->create()) return {};
    lines.push_back(std::move(line));
  }
  return lines;
}

bool WaitFor(const std::function<bool()>& ready, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    plat::sleep_ms(1);
  }
  return true;
}

}  // namespace fake
