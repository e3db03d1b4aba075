#pragma once
// Per-/24 backoff of the mixed inbound listener: a source network whose
// connections keep failing to classify (garbage first byte, silence) is
// refused for a while. The table is only ever try-locked: a busy table lets a
// connection pass uncounted rather than making it wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/ip/address.hpp>

#include "velt/base/clock.hpp"

namespace velt::client {

using SourceKey = std::array<std::uint8_t, 3>;

// The /24 of an IPv4 peer; none for IPv6 and loopback (127/8) peers.
std::optional<SourceKey> source_key(const asio::ip::address& peer);

class InboundBackoffTable {
 public:
  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr auto kBackoff = std::chrono::seconds(60);
  static constexpr std::uint32_t kThreshold = 20;  // backoff starts above this

  enum class Verdict : std::uint8_t { Pass, Refuse };

  // Step before classification: refuse while the key's backoff runs.
  Verdict check(const SourceKey& key, base::Clock::TimePoint now);
  // Counts one classifying error; prints the warning line when the backoff
  // engages. Returns true when the backoff engaged with this error.
  bool record_error(const SourceKey& key, base::Clock::TimePoint now);

  // Exposed so tests can hold the table busy.
  std::mutex& mutex() { return mutex_; }

 private:
  struct Entry {
    base::Clock::TimePoint window_start;
    std::optional<base::Clock::TimePoint> backoff_until;
    std::uint32_t count = 0;
  };
  struct KeyHash {
    std::size_t operator()(const SourceKey& k) const { return (std::size_t{k[0]} << 16) | (k[1] << 8) | k[2]; }
  };

  std::mutex mutex_;
  std::unordered_map<SourceKey, Entry, KeyHash> entries_;
};

}  // namespace velt::client
