/*
 * Counts inbound errors per IPv4 /24 network and refuses that network for a while once they pass a
 * threshold within a window. Callers get a key from source_key, ask check before serving and
 * report failures to record_error. Both skip their work when the mutex is busy, so the table never
 * holds up a connection.
 */
#include "velt/client/inbound/backoff.hpp"

#include "velt/base/output.hpp"

namespace velt::client {

std::optional<SourceKey> source_key(const asio::ip::address& peer) {
  if (!peer.is_v4()) return std::nullopt;
  auto b = peer.to_v4().to_bytes();
  // Loopback peers get no key, so local programs are never backed off; neither are IPv6 peers.
  if (b[0] == 127) return std::nullopt;
  return SourceKey{b[0], b[1], b[2]};
}

InboundBackoffTable::Verdict InboundBackoffTable::check(const SourceKey& key, base::Clock::TimePoint now) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return Verdict::Pass;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.backoff_until && now < *it->second.backoff_until) return Verdict::Refuse;
  return Verdict::Pass;
}

bool InboundBackoffTable::record_error(const SourceKey& key, base::Clock::TimePoint now) {
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto [it, inserted] = entries_.try_emplace(key, Entry{now, std::nullopt, 0});
    Entry& e = it->second;
    if (now - e.window_start > kWindow) e = Entry{now, std::nullopt, 0};
    if (e.count != UINT32_MAX) ++e.count;
    // Returns true just once per engagement: the error after kThreshold sets the backoff, and
    // later ones stop here without extending it.
    if (e.count <= kThreshold || e.backoff_until) return false;
    e.backoff_until = now + kBackoff;
  }
  base::err_fmt("warn: per-/24 mixed-inbound backoff engaged for {}.{}.{}.0/24 ({} classifying errors in {} s window)",
                key[0], key[1], key[2], kThreshold, kWindow.count());
  return true;
}

}  // namespace velt::client
