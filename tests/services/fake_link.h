// A scripted link under the service ports, and serial lines for their probe.
//
// The fake takes the place of CorbusLink_Init / _UnInit / _SendFrame. It
// records what the ports hand it and, when a responder is set, runs one
// "master thread" per open port, as the link does: it offers the token
// (OnTokenObtained) and hands up the responder's answer to each frame that
// expects one (OnUpcall). Without a responder no thread runs, and the test
// itself calls the delegates in the order it wants to check.
//
// The probe of OpenPort still listens to a real line: each port name is
// the path of a pseudo-terminal that stays silent unless the test writes
// to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/include/corbuslink.h"
#include "platform/pty.h"

namespace fake {

struct SentFrame {
  std::string port;
  std::uint8_t destination = 0;
  std::vector<std::uint8_t> data;
  std::uint8_t expectingReply = 0;
};

// A frame that reaches the station while it waits for a reply.
struct Frame {
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;
};

// What the line gives back for one request: a frame (status 0) from
// `source`, or one of the link's failure statuses. `earlier` frames come
// first (late answers to earlier requests, say). As the link does, the fake
// goes on waiting after a frame the ports set aside as not the reply, and a
// wait that sees only such frames ends as no reply (its time-out).
struct Answer {
  Answer() = default;
  Answer(std::int32_t s, std::uint8_t from, std::vector<std::uint8_t> octets,
         std::vector<Frame> before = {})
      : status(s), source(from), data(std::move(octets)), earlier(std::move(before)) {}

  std::int32_t status = UpcallFrame;
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;
  std::vector<Frame> earlier;
};

// Called on the port's fake master thread for each frame that expects a
// reply; no answer at all stands for a silent station (UpcallNoReply).
using Responder = std::function<std::optional<Answer>(const SentFrame&)>;

struct InitRecord {
  std::string portName;
  std::int32_t baudRate = 0;
  std::int32_t maxMaster = 0;
  std::int32_t maxInfoFrames = 0;
  std::int32_t thisStation = 0;
  TokenObtainedDelegate tokenObtained = nullptr;
  UpcallDelegate upcall = nullptr;
};

class FakeLink {
 public:
  // Puts the fake under the ports (and clears what it recorded).
  static FakeLink& Install();
  // Stops any port still served and puts the real link back.
  static void Uninstall();

  void SetResponder(Responder responder);
  void SetInitResult(std::uint8_t r);
  void SetUninitResult(std::uint8_t r);
  // Result of the next `count` sends (then 0 again).
  void RefuseSends(int count);

  std::vector<InitRecord> Inits();
  int Uninits();
  std::vector<SentFrame> Sent();
  // Waits until at least n frames were handed to the fake.
  bool WaitSent(std::size_t n, int timeoutMs = 10000);

 private:
  friend struct Calls;
  struct Served {
    std::thread thread;
    bool stop = false;
  };

  std::uint8_t Init(const CorbusLinkConfig* config);
  std::uint8_t Uninit(const char* portName);
  std::uint8_t Send(const char* portName, std::uint8_t destination, const std::uint8_t* data,
                    std::uint16_t length, std::uint8_t expectingReply);
  void Serve(const std::string& port, Served* served);
  void StopAll();

  std::mutex m_;
  std::condition_variable cv_;
  Responder responder_;
  std::uint8_t initResult_ = 0;
  std::uint8_t uninitResult_ = 0;
  int refuseSends_ = 0;
  std::vector<InitRecord> inits_;
  int uninits_ = 0;
  std::vector<SentFrame> sent_;
  std::map<std::string, std::unique_ptr<Served>> served_;
};

// `count` silent lines whose paths serve as port names.
std::vector<std::unique_ptr<plat::PtyEndpoint>> MakeLines(std::size_t count);

// Polls `ready` until it holds or the time is up (generous on a loaded
// machine); true when it held.
bool WaitFor(const std::function<bool()>& ready, int timeoutMs = 10000);

}  // namespace fake
