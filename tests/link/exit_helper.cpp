// A program that opens a port and returns from main without closing it, as
// ktflash does, while the port's delegates use an object that the end of
// the program destroys. Exit status 0: no delegate ran after the object was
// gone; 3: one did; 1: the port did not start or never got the token.
//   link_exit_helper PORT
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "link/include/corbuslink.h"
#include "platform/sync.h"

namespace {

// Stands for the program's own tables, torn down at the end of the process.
// Its teardown takes a while, as a real one may.
struct Witness {
  std::atomic<bool> alive{true};
  ~Witness() {
    alive.store(false);
    plat::sleep_ms(200);
  }
};
Witness g_tables;
std::atomic<int> g_visits{0};

std::uint8_t on_token(const char*) {
  if (!g_tables.alive.load()) std::_Exit(3);
  g_visits.fetch_add(1);
  return 0;
}

std::uint8_t on_upcall(const char*, const std::uint8_t*, std::int32_t, std::int32_t,
                       std::int32_t) {
  if (!g_tables.alive.load()) std::_Exit(3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CorbusLinkConfig c{};
  c.portName = argv[1];
  c.baudRate = 38400;
  c.maxMaster = 15;
  c.maxInfoFrames = 1;
  c.thisStation = 3;
  c.tokenObtainedDelegate = on_token;
  c.upcallDelegate = on_upcall;
  if (CorbusLink_Init(&c) != 0) return 1;
  // Alone on its line the station takes the token and keeps it.
  const std::uint64_t deadline = plat::monotonic_ms() + 30'000;
  while (g_visits.load() < 5 && plat::monotonic_ms() < deadline) plat::sleep_ms(10);
  if (g_visits.load() < 5) return 1;
  std::puts("leaving with the port open");
  return 0;
}
