#pragma once
// What the running client records about itself for the status document: the
// transport counters, the refusals of game UDP and the degradation record.
// The program's start-up context owns the one instance and hands each part
// to whatever counts or reads it; a test makes its own, so no test sees
// another's counts.

#include <atomic>
#include <cstdint>

#include "velt/obs/degradation.hpp"
#include "velt/obs/transport_counters.hpp"

namespace velt::obs {

struct Observations {
  TransportCounters counters;
  // Refusals of game UDP; drives the status document's warning only.
  std::atomic<std::uint64_t> game_udp_refusals{0};
  // Sampled once a minute from `counters`.
  DegradationState degradation;
};

}  // namespace velt::obs
