#include "velt/obs/transport_counters.hpp"

namespace velt::obs {
namespace {

constexpr std::array<std::string_view, kCounterCount> kNames = {
    "reality_handshakes_ok",    "reality_handshakes_failed", "reality_replays_rejected",
    "pq_handshakes_ok",         "pq_handshakes_failed",      "ech_handshakes_ok",
    "ech_fallbacks_to_reality", "fastpath_triggered",        "fastpath_skipped_non_tls",
    "shaping_reprofiles",       "quic_handshakes_ok",        "quic_handshakes_failed",
    "rekey_events",             "cover_traffic_bytes",       "key_rotations",
    "pmtu_blackholes_detected", "pmtu_mss_clamp_applied",    "reconnect_attempts",
    "reconnect_success",        "reconnect_failed",          "resume_attempts",
    "resume_success",           "resume_failed",             "tun_udp_flows_opened",
    "tun_udp_replies_sent",     "tun_udp_replies_dropped",   "tun_udp_ingress_dropped",
    "data_bytes_sent",          "data_bytes_received",
};

// Counters of the outcomes of another counter's events, each added after
// its event was: a snapshot reads them before every other counter, so that
// it never shows more outcomes than events (reconnect_success +
// reconnect_failed <= reconnect_attempts, and the same for resumes).
constexpr std::array kOutcomeCounters = {Counter::reconnect_success, Counter::reconnect_failed,
                                         Counter::resume_success, Counter::resume_failed};

constexpr bool is_outcome(std::size_t i) {
  for (const Counter c : kOutcomeCounters) {
    if (static_cast<std::size_t>(c) == i) return true;
  }
  return false;
}

}  // namespace

std::string_view counter_name(Counter c) { return kNames[static_cast<std::size_t>(c)]; }

CountersSnapshot TransportCounters::snapshot() const {
  CountersSnapshot s;
  // Acquire: an event counted before an outcome that is read here is read
  // below as well.
  for (const Counter c : kOutcomeCounters) {
    const auto i = static_cast<std::size_t>(c);
    s.values[i] = values_[i].load(std::memory_order_acquire);
  }
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    if (!is_outcome(i)) s.values[i] = values_[i].load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace velt::obs
