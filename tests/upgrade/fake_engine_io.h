// A scripted world for the engine core: a controller that answers each
// request as the case says, a fake clock, the three semaphores as counters,
// the searches, and a console that keeps what was printed where.
//
// Replies to queued requests wait in `pending` and reach the engine's
// callbacks when the engine would wait for them in the real world (for a
// step reply, a credit, or between passes), or at once inside PostRequest
// when `immediate` is set: the link that completes a request before the
// queueing call returns.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "upgrade/engine.h"

namespace upgtest {

using Octets = std::vector<std::uint8_t>;

struct Sent {
  std::uint8_t address = 0;
  Octets bytes;
  upg::ReplyTo to = upg::ReplyTo::None;
  std::uint32_t generation = 0;
  std::uint32_t atMs = 0;
  std::string step;  // the engine's step when it went out
};

// What the line gives back: a reply (status 0) or a link failure status.
struct Reply {
  std::uint8_t status = 0;
  Octets bytes;
};

// Every request answered as it should be, at any address.
inline Reply Answer(const Sent& s) {
  const Octets& b = s.bytes;
  switch (b.size() > 1 ? b[1] : 0) {
    case 0xEC: return {0, {0x01, 0xEC}};
    case 0xEE: return {0, {0x01, 0xED}};
    case 0xED: return {0, {0x01, 0xED, b[2], b[3], b[4], b[5]}};
    case 0xEF: return {0, {0x01, 0xEF}};
    case 0x01: return {0, {0x01, 0x01, 0x00, 0x01}};  // the application's ping reply
    case 0x04: return {0, b};                          // a member write, echoed
    default: return {1, {}};
  }
}

class FakeIo : public upg::EngineIo {
 public:
  FakeIo(upg::LoaderJob& job, const fw::ImageCatalogue& catalogue) : job_(job), catalogue_(catalogue) {
    controller = [this](const Sent& s) { return Controller(s); };
  }

  // One controller as it behaves: its loader answers at loaderAddress until
  // it is told to leave, then its application answers at
  // applicationAddress.
  Reply Controller(const Sent& s) {
    const std::uint8_t service = s.bytes.size() > 1 ? s.bytes[1] : 0;
    if (inLoader) {
      if (s.address != loaderAddress) return {1, {}};
      if (service == 0x01) return {0, {0x01, 0x01, 0x00}};  // a loader's ping reply
      const Reply r = Answer(s);
      if (service == 0xEF) inLoader = false;
      return r;
    }
    if (s.address != applicationAddress || !applicationAnswers) return {1, {}};
    if (service == 0x01 || service == 0x04) return Answer(s);
    return {0, {0x01, static_cast<std::uint8_t>(service | 0x80)}};  // refused
  }

  // --- What the case sets. ---
  std::function<Reply(const Sent&)> controller;
  bool inLoader = true;       // the controller model's state
  bool immediate = false;     // replies complete inside PostRequest
  bool lazy = false;          // replies come only when the engine must wait for one
  int refusePosts = 0;        // this many next requests are refused by the queue
  bool portOpens = true;
  // The loader answers here (255: nowhere), the application there.
  std::uint8_t loaderAddress = 16;
  std::uint8_t applicationAddress = 20;
  bool applicationAnswers = true;
  std::int32_t hardwareId = 28;
  bool someoneAt16 = false;   // another controller answers a read at address 16
  // Another station that a scan of its address lists (a controller left in
  // its loader, say), for the next `strayScans` scans that cover it.
  std::optional<svc::DeviceRecord> stray;
  int strayScans = 1000000;
  std::deque<int> keys;       // keys the technician presses (-1: input has ended)

  // --- What the case checks. ---
  std::vector<Sent> sent;
  std::vector<std::string> calls;  // searches and port operations, in order
  std::map<int, std::string> screen;  // row -> text written there
  plat::ConsolePos cursor{10, 5};
  int inFlight = 0;
  int maxInFlight = 0;
  int creditErrors = 0;  // credits given back beyond the window
  int jobEnds = 0;
  bool endedWhileBusy = false;  // "FLESem" released before the engine was idle
  std::uint32_t now = 0;

  std::vector<Sent> Requests(std::uint8_t service) const {
    std::vector<Sent> out;
    for (const Sent& s : sent) {
      if (s.bytes.size() > 1 && s.bytes[1] == service) out.push_back(s);
    }
    return out;
  }
  std::string Printed() const {
    std::string all;
    for (const auto& [row, text] : screen) all += text;
    return all;
  }

  // Hands the oldest waiting reply to the engine's callback.
  bool DeliverOne() {
    if (pending_.empty()) return false;
    auto [s, r] = pending_.front();
    pending_.pop_front();
    Complete(s, r);
    return true;
  }
  void DeliverAll() {
    while (DeliverOne()) {
    }
  }
  std::size_t Pending() const { return pending_.size(); }

  // --- EngineIo. ---
  int OpenPort(std::string_view) override {
    calls.push_back("open");
    return portOpens ? 0 : -5;
  }
  int ClosePort(std::string_view) override {
    calls.push_back("close");
    // Requests still queued are completed as unanswered.
    while (!pending_.empty()) {
      auto [s, r] = pending_.front();
      pending_.pop_front();
      Complete(s, Reply{1, {}});
    }
    return 0;
  }
  int PostRequest(std::string_view, std::uint8_t address, std::span<const std::uint8_t> request,
                  upg::ReplyTo to, std::uint32_t generation) override {
    if (refusePosts > 0) {
      --refusePosts;
      return -3;
    }
    Sent s{address, Octets(request.begin(), request.end()), to, generation, now,
           upg::StepName(static_cast<upg::EngineStep>(job_.step.load()))};
    sent.push_back(s);
    if (to == upg::ReplyTo::None) return 0;
    if (to == upg::ReplyTo::Block) {
      maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    const Reply r = controller(s);
    if (immediate) {
      Complete(s, r);
    } else {
      pending_.emplace_back(s, r);
    }
    return 0;
  }
  int ReadMember(std::string_view, std::uint8_t address, std::uint8_t cls, std::uint8_t member,
                 std::uint8_t instance, svc::Value&) override {
    calls.push_back("read " + std::to_string(address) + " " + std::to_string(cls) + "/" +
                    std::to_string(member) + "/" + std::to_string(instance));
    return (address == 16 && someoneAt16) ? 0 : 1;
  }
  std::uint16_t ScanDevices(std::string_view, std::uint8_t first, std::uint8_t last,
                            std::span<svc::DeviceRecord> list, svc::ScanStats*) override {
    calls.push_back("scan " + std::to_string(first) + ".." + std::to_string(last));
    if (stray && strayScans > 0 && stray->address >= first && stray->address <= last &&
        !list.empty()) {
      --strayScans;
      list[0] = *stray;
      return 1;
    }
    if (inLoader || !applicationAnswers || applicationAddress < first || applicationAddress > last ||
        list.empty()) {
      now += 125u * (last - first + 1u);
      return 0;
    }
    list[0] = svc::DeviceRecord{};
    list[0].address = applicationAddress;
    list[0].hardwareId = hardwareId;
    return 1;
  }
  std::uint8_t FindLoader(std::string_view, std::uint8_t first, std::uint8_t last,
                          std::int32_t) override {
    calls.push_back("loader " + std::to_string(first) + ".." + std::to_string(last));
    now += 125u * (last - first + 1u);
    return (inLoader && loaderAddress >= first && loaderAddress <= last) ? loaderAddress
                                                                         : svc::kNotFound;
  }
  void RememberLoaderAt(const svc::DeviceRecord& device, std::uint8_t address) override {
    calls.push_back("remember " + std::to_string(device.serialNumber) + " at " +
                    std::to_string(address));
  }
  std::uint8_t WaitForDevice(std::string_view, std::uint8_t first, std::uint8_t last,
                             std::uint16_t, std::string_view, std::int32_t,
                             std::uint8_t home) override {
    calls.push_back("wait " + std::to_string(first) + ".." + std::to_string(last) + " home " +
                    std::to_string(home));
    if (!inLoader && applicationAnswers) return applicationAddress;
    now += 60000;
    return svc::kNotFound;
  }

  void WaitStepReply() override {
    while (resSem_ == 0) {
      if (!DeliverOne()) {
        ADD_FAILURE() << "the engine waits for a step reply that will never come";
        job_.waitingForReply.store(0);  // let the case end instead of hanging
        return;
      }
    }
    --resSem_;
  }
  void SignalStepReply() override { resSem_ = 1; }
  void ClearStepReplies() override { resSem_ = 0; }
  bool TakeCredit(std::uint32_t waitMs) override {
    while (credits_ == 0 && DeliverOne()) {
    }
    if (credits_ == 0) {
      now += waitMs;
      return false;
    }
    --credits_;
    return true;
  }
  void GiveCredit() override {
    if (++credits_ > upg::kWindow) {
      ++creditErrors;
      credits_ = upg::kWindow;
    }
  }
  void ResetCredits(unsigned count) override { credits_ = count; }
  unsigned Credits() const { return credits_; }
  void SignalJobEnd() override {
    ++jobEnds;
    if (job_.step.load() != 0) endedWhileBusy = true;
  }

  void Print(std::string_view text) override {
    for (const char c : text) {
      if (c == '\n') {
        ++cursor.row;
        cursor.col = 0;
        continue;
      }
      if (c == '\r') {
        cursor.col = 0;
        continue;
      }
      std::string& line = screen[cursor.row];
      if (line.size() <= static_cast<std::size_t>(cursor.col)) line.resize(cursor.col + 1u, ' ');
      line[static_cast<std::size_t>(cursor.col)] = c;
      ++cursor.col;
    }
  }
  plat::ConsolePos GetCursor() override { return cursor; }
  void SetCursor(plat::ConsolePos pos) override { cursor = pos; }
  void ClearRow(std::int16_t row) override { screen.erase(row); }
  int GetKey() override {
    if (keys.empty()) return -1;
    const int k = keys.front();
    keys.pop_front();
    calls.push_back("key");
    return k;
  }
  void LockConsole() override { ++consoleLocks_; }
  void UnlockConsole() override { --consoleLocks_; }
  int ConsoleLocks() const { return consoleLocks_; }

  std::uint32_t NowMs() override { return now; }
  void SleepMs(std::uint32_t ms) override {
    now += ms;
    // A slow line: while blocks are still to be sent, their replies come
    // only when the engine has to wait for a credit.
    const bool sending = static_cast<upg::EngineStep>(job_.step.load()) == upg::EngineStep::WriteBlocks &&
                         job_.blocksSent.load() < job_.blocksTotal.load();
    if (!lazy || !sending) DeliverAll();
  }

 private:
  void Complete(const Sent& s, const Reply& r) {
    const std::span<const std::uint8_t> bytes =
        r.status == 0 ? std::span<const std::uint8_t>(r.bytes) : std::span<const std::uint8_t>{};
    if (s.to == upg::ReplyTo::Block) {
      --inFlight;
      upg::OnBlockReply(job_, *this, catalogue_, s.generation, bytes, r.status);
    } else {
      upg::OnStepReply(job_, *this, s.generation, bytes, r.status);
    }
  }

  upg::LoaderJob& job_;
  const fw::ImageCatalogue& catalogue_;
  std::deque<std::pair<Sent, Reply>> pending_;
  unsigned resSem_ = 0;
  unsigned credits_ = upg::kWindow;
  int consoleLocks_ = 0;
};

}  // namespace upgtest
