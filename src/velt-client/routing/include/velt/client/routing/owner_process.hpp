#pragma once
// Finds the local process that owns a socket (for rules on process names),
// caching owners per flow and names per process id. This cache is the only
// one of owners: every asker reads through it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/any_io_executor.hpp>

#include "velt/base/clock.hpp"
#include "velt/platform/owner_tables.hpp"

namespace velt::client {

// The name of the process that owns a flow's local socket (ASCII-lowercased),
// when it was found: the one name of that fact in every room.
using OwnerName = std::optional<std::string>;

struct OwnerInfo {
  std::string name;  // ASCII-lowercased; may be empty
  std::uint32_t pid = 0;
  bool operator==(const OwnerInfo&) const = default;
};

// The local socket address of a flow. TCP and UDP sockets on the same local
// address and port share one cache entry.
using SocketAddress = asio::ip::udp::endpoint;

// An answer already cached: the owner, or that none was found.
struct CachedOwner {
  std::optional<OwnerInfo> owner;
};

class OwnerProcessResolver {
 public:
  // How long an answer of no owner is kept unless the asker says otherwise:
  // a new flow's socket may not be in the tables yet when its first packet
  // is seen, and the flow asks again 60 ms later.
  static constexpr auto kMissTtl = std::chrono::milliseconds(50);

  virtual ~OwnerProcessResolver() = default;
  // The owner of the local socket `key`. `peer` is the address that socket
  // talks to, when known: with it, sockets that share one local address and
  // port each find their own owner. An answer of no owner is kept for
  // `miss_ttl`. Synchronous: a cache miss reads the owner tables on the
  // calling thread (see lookup_owner_off_io).
  virtual std::optional<OwnerInfo> lookup(const SocketAddress& key, const std::optional<SocketAddress>& peer,
                                          base::Clock::Duration miss_ttl) = 0;
  std::optional<OwnerInfo> lookup(const SocketAddress& key, const std::optional<SocketAddress>& peer) {
    return lookup(key, peer, kMissTtl);
  }
  std::optional<OwnerInfo> lookup(const SocketAddress& key) { return lookup(key, std::nullopt); }
  // The answer held for `key` and `peer` while it is fresh, without reading
  // any table; nothing when a lookup would read them.
  virtual std::optional<CachedOwner> cached(const SocketAddress& key, const std::optional<SocketAddress>& peer) {
    (void)key;
    (void)peer;
    return std::nullopt;
  }
};

class CachingOwnerResolver final : public OwnerProcessResolver {
 public:
  using TimePoint = base::Clock::TimePoint;

  static constexpr auto kPidNameTtl = std::chrono::seconds(5);
  static constexpr auto kOwnerTtl = std::chrono::seconds(8);
  // Above this many flows a new entry first sweeps the expired ones and,
  // when that frees none, drops the one that expires soonest.
  static constexpr std::size_t kSweepAbove = 4096;

  CachingOwnerResolver(std::shared_ptr<platform::OwnerTables> tables, base::Clock& clock)
      : tables_(std::move(tables)), clock_(clock) {}

  using OwnerProcessResolver::lookup;
  std::optional<OwnerInfo> lookup(const SocketAddress& key, const std::optional<SocketAddress>& peer,
                                  base::Clock::Duration miss_ttl) override;
  std::optional<CachedOwner> cached(const SocketAddress& key, const std::optional<SocketAddress>& peer) override;

  std::size_t cached_flows() const;

 private:
  struct FlowEntry {
    std::optional<OwnerInfo> owner;
    TimePoint expires;
  };
  struct NameEntry {
    std::string name;
    TimePoint expires;
  };
  // A flow: the local socket address and, when the caller knows it, the peer.
  struct FlowKey {
    SocketAddress local;
    std::optional<SocketAddress> peer;
    bool operator==(const FlowKey&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const SocketAddress& a) const;
    std::size_t operator()(const FlowKey& k) const;
  };

  std::optional<OwnerInfo> read_owner(const FlowKey& key, TimePoint now);
  // Makes room for the entry of `key`; under flow_mutex_.
  void make_room(const FlowKey& key, TimePoint now);

  std::shared_ptr<platform::OwnerTables> tables_;
  base::Clock& clock_;
  mutable std::mutex flow_mutex_;
  std::unordered_map<FlowKey, FlowEntry, KeyHash> flow_cache_;
  std::mutex name_mutex_;
  std::unordered_map<std::uint32_t, NameEntry> pid_names_;
};

// The lookup run on `lookups` (threads kept for owner lookups), so that a
// cache miss never holds up the caller's I/O thread; the caller resumes on
// its own executor.
asio::awaitable<std::optional<OwnerInfo>> lookup_owner_off_io(
    asio::any_io_executor lookups, std::shared_ptr<OwnerProcessResolver> resolver, SocketAddress key,
    std::optional<SocketAddress> peer, base::Clock::Duration miss_ttl = OwnerProcessResolver::kMissTtl);

// A resolver over the running system's tables, with empty caches timed on
// `clock`.
std::shared_ptr<OwnerProcessResolver> new_owner_process_resolver(base::Clock& clock);

}  // namespace velt::client
