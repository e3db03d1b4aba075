#pragma once
// The transport counters: event and byte counts that only ever grow,
// reported by the status document and differenced by the sampler. The
// program's one record belongs to its start-up context (see
// observations.hpp), which hands it to whatever counts.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velt::obs {

// In report order.
enum class Counter : std::uint8_t {
  reality_handshakes_ok,
  reality_handshakes_failed,
  reality_replays_rejected,
  pq_handshakes_ok,
  pq_handshakes_failed,
  ech_handshakes_ok,
  ech_fallbacks_to_reality,
  fastpath_triggered,
  fastpath_skipped_non_tls,
  shaping_reprofiles,
  quic_handshakes_ok,
  quic_handshakes_failed,
  rekey_events,
  cover_traffic_bytes,
  key_rotations,
  pmtu_blackholes_detected,
  pmtu_mss_clamp_applied,
  reconnect_attempts,
  reconnect_success,
  reconnect_failed,
  resume_attempts,
  resume_success,
  resume_failed,
  tun_udp_flows_opened,
  tun_udp_replies_sent,
  tun_udp_replies_dropped,
  tun_udp_ingress_dropped,
  data_bytes_sent,
  data_bytes_received,
};

inline constexpr std::size_t kCounterCount = 29;

// The counter's key in reports ("reality_handshakes_ok", ...).
std::string_view counter_name(Counter c);

struct CountersSnapshot {
  std::array<std::uint64_t, kCounterCount> values{};
  std::uint64_t operator[](Counter c) const { return values[static_cast<std::size_t>(c)]; }
};

class TransportCounters {
 public:
  // Release: whoever reads this addition also sees every earlier one of
  // this thread (snapshot relies on it).
  void add(Counter c, std::uint64_t n = 1) {
    values_[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_release);
  }
  std::uint64_t get(Counter c) const { return values_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed); }
  // Reads the counters one by one, not all at one instant; but the outcome
  // counts (reconnect_success and _failed, resume_success and _failed) are
  // read before the attempts they count, so a snapshot never shows more
  // outcomes than attempts.
  CountersSnapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kCounterCount> values_{};
};

}  // namespace velt::obs
