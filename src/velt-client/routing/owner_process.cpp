/*
 * Finds the process that owns a local socket and remembers the answer. A lookup tries a cache
 * keyed by flow, then the platform's owner tables for a process id, then a second cache from
 * process id to name. Each cache has its own mutex, and neither is held while the tables are read.
 * The coroutine at the end runs the lookup on another executor, so its caller is suspended, not
 * blocked.
 */
#include "velt/client/routing/owner_process.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/text.hpp"

namespace velt::client {

std::size_t CachingOwnerResolver::KeyHash::operator()(const SocketAddress& a) const {
  std::size_t h = std::hash<unsigned short>()(a.port());
  if (a.address().is_v4()) {
    h ^= std::hash<std::uint32_t>()(a.address().to_v4().to_uint()) * 31;
  } else {
    auto v6 = a.address().to_v6();
    auto bytes = v6.to_bytes();
    h ^= std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) * 31;
    h ^= std::hash<unsigned long>()(v6.scope_id());
  }
  return h;
}

// The factor keeps the two ends from cancelling out: without it, a flow whose local and peer
// addresses are equal would hash to 0.
std::size_t CachingOwnerResolver::KeyHash::operator()(const FlowKey& k) const {
  std::size_t h = (*this)(k.local);
  if (k.peer) h ^= (*this)(*k.peer) * 1000003u;
  return h;
}

// An empty result means no live entry. A remembered miss comes back as a CachedOwner whose owner
// is empty, so callers can tell "not known yet" from "looked up, none found".
std::optional<CachedOwner> CachingOwnerResolver::cached(const SocketAddress& local,
                                                        const std::optional<SocketAddress>& peer) {
  const FlowKey key{local, peer};
  const auto now = clock_.now();
  std::lock_guard lock(flow_mutex_);
  if (auto it = flow_cache_.find(key); it != flow_cache_.end() && now < it->second.expires) {
    return CachedOwner{it->second.owner};
  }
  return std::nullopt;
}

// The caller must hold `flow_mutex_` and insert `key` afterwards. Expired entries go first; if the
// map is still too large and the key is new, the entry nearest its expiry goes too. The map
// therefore levels off at kSweepAbove + 1 entries.
void CachingOwnerResolver::make_room(const FlowKey& key, TimePoint now) {
  if (flow_cache_.size() <= kSweepAbove) return;
  std::erase_if(flow_cache_, [now](const auto& kv) { return kv.second.expires <= now; });
  if (flow_cache_.size() <= kSweepAbove || flow_cache_.contains(key)) return;
  auto soonest = flow_cache_.begin();
  for (auto it = flow_cache_.begin(); it != flow_cache_.end(); ++it) {
    if (it->second.expires < soonest->second.expires) soonest = it;
  }
  flow_cache_.erase(soonest);
}

std::optional<OwnerInfo> CachingOwnerResolver::lookup(const SocketAddress& local,
                                                      const std::optional<SocketAddress>& peer,
                                                      base::Clock::Duration miss_ttl) {
  const FlowKey key{local, peer};
  const auto now = clock_.now();
  {
    std::lock_guard lock(flow_mutex_);
    if (auto it = flow_cache_.find(key); it != flow_cache_.end() && now < it->second.expires) {
      return it->second.owner;
    }
  }

  // Read without the lock, so a slow table read does not hold up other flows. Two callers missing
  // on the same flow may both read, and the later one overwrites the entry.
  std::optional<OwnerInfo> result = read_owner(key, now);

  std::lock_guard lock(flow_mutex_);
  make_room(key, now);
  // Misses are stored too, for the time the caller chose. Both lifetimes count from before the
  // table read.
  flow_cache_[key] = FlowEntry{result, now + (result ? base::Clock::Duration(kOwnerTtl) : miss_ttl)};
  return result;
}

std::optional<OwnerInfo> CachingOwnerResolver::read_owner(const FlowKey& key, TimePoint now) {
  std::optional<platform::SocketEnd> remote;
  if (key.peer) remote = platform::SocketEnd{key.peer->address(), key.peer->port()};
  auto found = tables_->find_owner(key.local.address(), key.local.port(), remote);
  // A failed read and a socket without an owner look the same from here on: lookup() caches either
  // as a miss.
  if (!found.ok() || !*found) return std::nullopt;
  const std::uint32_t pid = **found;

  {
    std::lock_guard lock(name_mutex_);
    if (auto it = pid_names_.find(pid); it != pid_names_.end() && now < it->second.expires) {
      return OwnerInfo{it->second.name, pid};
    }
  }
  auto raw = tables_->process_name(pid);
  // An unreadable name becomes an empty string and is cached like any other; the owner is still
  // reported, with its process id.
  std::string name = raw ? base::ascii_lowercase(base::utf8_lossy(*raw)) : std::string();
  {
    std::lock_guard lock(name_mutex_);
    pid_names_[pid] = NameEntry{name, now + kPidNameTtl};
  }
  return OwnerInfo{std::move(name), pid};
}

std::size_t CachingOwnerResolver::cached_flows() const {
  std::lock_guard lock(flow_mutex_);
  return flow_cache_.size();
}

asio::awaitable<std::optional<OwnerInfo>> lookup_owner_off_io(asio::any_io_executor lookups,
                                                              std::shared_ptr<OwnerProcessResolver> resolver,
                                                              SocketAddress key, std::optional<SocketAddress> peer,
                                                              base::Clock::Duration miss_ttl) {
  if (!resolver) co_return std::nullopt;
  // The closure must stay in a local variable: its coroutine reads the captures through it, and
  // this frame keeps it alive until the await ends.
  auto lookup = [resolver, key, peer, miss_ttl]() -> asio::awaitable<std::optional<OwnerInfo>> {
    co_return resolver->lookup(key, peer, miss_ttl);
  };
  co_return co_await asio::co_spawn(lookups, lookup(), asio::use_awaitable);
}

std::shared_ptr<OwnerProcessResolver> new_owner_process_resolver(base::Clock& clock) {
  return std::make_shared<CachingOwnerResolver>(platform::system_owner_tables(), clock);
}

}  // namespace velt::client
