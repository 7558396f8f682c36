// What both backends say about an adapter's latency timer in the trace.
#include "platform/adapter.h"

namespace plat {

std::string adapter_latency_text(const AdapterLatency& a) {
  switch (a.verdict) {
    case AdapterLatency::Verdict::NoTimer:
      return {};
    case AdapterLatency::Verdict::Fast:
    case AdapterLatency::Verdict::Lowered:
    case AdapterLatency::Verdict::Slow:
      break;
  }
  std::string s = "latency timer " + std::to_string(a.ms) + " ms";
  if (a.ms != a.found_ms) s += " (lowered from " + std::to_string(a.found_ms) + " ms)";
  if (a.verdict == AdapterLatency::Verdict::Slow) {
    s += ", above " + std::to_string(kAdapterLatencyMaxMs) + " ms";
  }
  return s;
}

}  // namespace plat
