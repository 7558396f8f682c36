// mstp_peer: a standard MS/TP master station on a serial line, printing one
// JSON line per event, for testing other stations against. See README.md.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "tests/peer/peer_run.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  peer::PeerOptions options;
  std::string message;
  switch (peer::parse_peer_args(args, options, message)) {
    case peer::ParseOutcome::Help:
      std::fputs(peer::usage_text().c_str(), stdout);
      return peer::kExitOk;
    case peer::ParseOutcome::Error:
      std::fprintf(stderr, "mstp_peer: %s\n%s", message.c_str(), peer::usage_text().c_str());
      return peer::kExitUsage;
    case peer::ParseOutcome::Run:
      break;
  }

  const std::uint8_t station = options.node.station;
  const std::uint64_t start_us = plat::monotonic_us();
  std::printf("{\"t_ms\":0.000,\"station\":%u,\"event\":\"started\",\"max_master\":%u,\"port\":\"%s\"}\n",
              static_cast<unsigned>(station), static_cast<unsigned>(options.node.max_master),
              peer::json_escape(options.port).c_str());
  std::fflush(stdout);

  auto sink = [&](const peer::Event& e) {
    const std::string line = peer::event_json(station, e, start_us);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  peer::RunSummary summary;
  std::string error;
  const int status = peer::run_peer(options, sink, nullptr, &summary, &error);
  if (status != peer::kExitOk) {
    std::fprintf(stderr, "mstp_peer: %s\n", error.c_str());
  }
  const double t_ms = static_cast<double>(plat::monotonic_us() - start_us) / 1000.0;
  std::printf("{\"t_ms\":%.3f,\"station\":%u,\"event\":\"stopped\",\"status\":%d,\"state\":\"%s\","
              "\"token_visits\":%llu,\"bad_frames\":%u}\n",
              t_ms, static_cast<unsigned>(station), status, peer::master_state_name(summary.state),
              static_cast<unsigned long long>(summary.token_visits), summary.bad_frames);
  std::fflush(stdout);
  return status;
}
