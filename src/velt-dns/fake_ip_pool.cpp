/*
 * Keeps names and fake IPv4 addresses mapped both ways, with two hash maps and a queue changed
 * together under one mutex, so a name added or evicted changes all three.
 */
#include "velt/dns/fake_ip_pool.hpp"

#include <algorithm>

namespace velt::dns {

FakeIpPool::FakeIpPool(std::size_t capacity, std::uint32_t ttl_secs)
    : capacity_(std::min(capacity, kRangeSize)), ttl_secs_(ttl_secs) {}

asio::ip::address_v4 FakeIpPool::assign(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });

  std::lock_guard lock(mutex_);
  if (auto it = by_name_.find(key); it != by_name_.end()) {
    // A known name keeps its address and its place in the queue, so asking again does not delay
    // its eviction.
    return asio::ip::address_v4(it->second);
  }
  if (!fifo_.empty() && fifo_.size() >= capacity_) {
    std::uint32_t oldest = fifo_.front();
    fifo_.pop_front();
    if (auto it = by_ip_.find(oldest); it != by_ip_.end()) {
      by_name_.erase(it->second);
      by_ip_.erase(it);
    }
  }
  std::uint32_t address = next_address_;
  next_address_ = address + 1 < kEndAddress ? address + 1 : kFirstAddress;

  by_ip_[address] = key;
  by_name_.emplace(std::move(key), address);
  fifo_.push_back(address);
  return asio::ip::address_v4(address);
}

std::optional<std::string> FakeIpPool::lookup(asio::ip::address_v4 address) const {
  std::lock_guard lock(mutex_);
  if (auto it = by_ip_.find(address.to_uint()); it != by_ip_.end()) return it->second;
  return std::nullopt;
}

std::size_t FakeIpPool::size() const {
  std::lock_guard lock(mutex_);
  return by_name_.size();
}

}  // namespace velt::dns
