#pragma once
// The shared fake-IP table behind the split-DNS server's fake answers: names
// routed to a tunnel get an address from 198.18.0.0/15, and connections to
// that address are turned back into the name.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/ip/address_v4.hpp>

#include "velt/base/keyed_hash.hpp"

namespace velt::dns {

class FakeIpPool {
 public:
  // 198.18.0.2 .. 198.19.255.254: the addresses ever handed out.
  static constexpr std::uint32_t kFirstAddress = (198u << 24) | (18u << 16) | 2u;
  static constexpr std::uint32_t kEndAddress = (198u << 24) | (19u << 16) | 0xffffu;  // exclusive
  static constexpr std::size_t kRangeSize = kEndAddress - kFirstAddress;            // 131069
  static constexpr std::size_t kDefaultCapacity = 65536;
  static constexpr std::uint32_t kDefaultTtlSecs = 30;

  // A capacity above the range would let the address counter wrap onto an
  // address that is still held, mapping one name's address to another name,
  // so it is limited to the size of the range.
  FakeIpPool(std::size_t capacity, std::uint32_t ttl_secs);
  static FakeIpPool new_default() { return FakeIpPool(kDefaultCapacity, kDefaultTtlSecs); }

  // The address for the name (ASCII-lowercased), allocating one when the name
  // has none; the oldest assignment is evicted once `capacity` names are held.
  asio::ip::address_v4 assign(std::string_view name);
  // The name recorded for the address, if any.
  std::optional<std::string> lookup(asio::ip::address_v4 address) const;

  std::uint32_t ttl_secs() const { return ttl_secs_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Keyed with the process's random key: names come from the network and
  // from local programs, which must not be able to make them collide.
  std::unordered_map<std::string, std::uint32_t, base::KeyedHash, std::equal_to<>> by_name_;
  std::unordered_map<std::uint32_t, std::string, base::KeyedHash> by_ip_;
  std::deque<std::uint32_t> fifo_;
  std::uint32_t next_address_ = kFirstAddress;
  std::size_t capacity_;
  std::uint32_t ttl_secs_;
};

}  // namespace velt::dns
