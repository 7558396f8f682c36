// CPU time of one open, idle port: station 3 alone on a virtual line at
// 38400 baud, sole master, the token circulating on its own (the layer above
// has nothing to send). Measured as the process's CPU time over 10 s, as a
// share of one core; the goal is at most 2 %.
//
// The process also runs the virtual line's relay. Its share is measured
// first, with the line carrying the same polls from a plain writer, and
// printed apart, so the port's own share can be read off. So is the cost of
// a bare 2 ms periodic timer, the link timer's period: it tells what waking
// up costs on this machine (much more in a virtual machine than on bare
// metal).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "link/include/corbuslink.h"
#include "link/link_status.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "sim/virtual_line.h"

namespace {

constexpr double kGoalPercent = 2.0;
constexpr int kSeconds = 10;

std::atomic<std::uint64_t> g_token_visits{0};

std::uint8_t on_token(const char*) {
  g_token_visits.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
std::uint8_t on_upcall(const char*, const std::uint8_t*, std::int32_t, std::int32_t,
                       std::int32_t) {
  return 0;
}

// Process CPU time and wall time over `seconds`, as a percentage of one core.
double cpu_percent_over(int seconds) {
  const std::clock_t c0 = std::clock();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::clock_t c1 = std::clock();
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu = static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(t1 - t0).count();
  return 100.0 * cpu / wall;
}

}  // namespace

int main() {
  std::random_device rd;
  const std::string tag = std::to_string(rd() % 1'000'000u);
  const std::string port = "/tmp/ktbench" + tag + "a";
  const std::string other = "/tmp/ktbench" + tag + "b";

  sim::VirtualLine line{sim::LineConfig{38400}};
  if (line.add_pty(port) == sim::kNoEndpoint || line.add_pty(other) == sim::kNoEndpoint ||
      !line.start()) {
    std::fprintf(stderr, "link_idle_cpu: the virtual line cannot be set up\n");
    return 1;
  }

  // The relay alone, carrying one 8-octet frame every 48 ms as the sole
  // master's polls do.
  double relay_percent = 0;
  {
    plat::Serial writer;
    if (writer.open(other, 38400) != plat::SerialError::None) {
      std::fprintf(stderr, "link_idle_cpu: %s does not open\n", other.c_str());
      return 1;
    }
    std::atomic<bool> stop{false};
    std::thread polls([&] {
      const std::uint8_t poll[8] = {0x55, 0xFF, 0x01, 0x05, 0x03, 0x00, 0x00, 0x7C};
      while (!stop.load()) {
        writer.write(poll, sizeof poll);
        plat::sleep_ms(48);
      }
    });
    relay_percent = cpu_percent_over(kSeconds / 2);
    stop = true;
    polls.join();
  }

  double timer_percent = 0;
  {
    plat::PeriodicTimer bare;
    bare.start(2, [] {});
    timer_percent = cpu_percent_over(kSeconds / 2);
    bare.stop();
  }

  CorbusLinkConfig config{};
  config.portName = port.c_str();
  config.baudRate = 38400;
  config.maxMaster = 15;
  config.maxInfoFrames = 1;
  config.thisStation = 3;
  config.tokenObtainedDelegate = on_token;
  config.upcallDelegate = on_upcall;
  if (CorbusLink_Init(&config) != 0) {
    std::fprintf(stderr, "link_idle_cpu: the port %s does not start\n", port.c_str());
    return 1;
  }
  // Let the station find itself alone and take the token.
  plat::sleep_ms(3000);
  lnk::LinkPortCounters before{};
  lnk::link_port_counters(port, before);
  const std::uint64_t visits_before = g_token_visits.load();

  const double total_percent = cpu_percent_over(kSeconds);

  lnk::LinkPortCounters after{};
  lnk::link_port_counters(port, after);
  const std::uint64_t visits = g_token_visits.load() - visits_before;
  CorbusLink_UnInit(port.c_str());
  line.stop();

  std::printf("link_idle_cpu: one open idle port, sole master at 38400 baud, %d s\n", kSeconds);
  std::printf("  token visits: %llu, frames sent: %llu\n",
              static_cast<unsigned long long>(visits),
              static_cast<unsigned long long>(after.frames_sent - before.frames_sent));
  std::printf("  process CPU with the port open:  %.2f %% of one core\n", total_percent);
  std::printf("  of which the virtual line relay: about %.2f %%\n", relay_percent);
  std::printf("  (a bare 2 ms timer alone costs %.2f %% on this machine)\n", timer_percent);
  std::printf("  the port alone:                  about %.2f %%\n",
              total_percent > relay_percent ? total_percent - relay_percent : 0.0);
  std::printf("  goal: at most %.1f %% -> %s\n", kGoalPercent,
              total_percent <= kGoalPercent ? "met (whole process)" : "NOT met (whole process)");
  return 0;
}
