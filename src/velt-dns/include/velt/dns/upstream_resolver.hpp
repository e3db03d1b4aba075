#pragma once
// The program's one DNS client: resolves one name for one record type by
// asking a fixed, ordered list of DNS servers over UDP, one after another,
// until one gives a usable answer. The split-DNS server resolves direct names
// through it, and so does the lookup of upstream server names.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/dns/wire.hpp"

namespace velt::dns {

using ServerList = std::vector<asio::ip::udp::endpoint>;

// The handle the split-DNS server and other callers share: one operation.
class UpstreamResolver {
 public:
  virtual ~UpstreamResolver() = default;
  // The addresses of the asked type (IPv4 for 1, IPv6 for 28) of the first
  // usable answer, in answer order with repeats kept, or the error of the
  // last server asked. The name and everything else are copied, so the
  // query borrows nothing from its caller.
  virtual asio::awaitable<base::Result<net::DnsAddressList, base::IoError>> make_upstream_query(std::string name,
                                                                                       std::uint16_t qtype) = 0;
};

// The UDP client over a server list.
//
// Each attempt binds a new socket on 0.0.0.0, sends one query with a random
// id and waits at most `attempt_limit` for its answer. Only a datagram from
// the address the query went to that carries the query's id and question is
// taken as the answer; anything else is ignored. Outcomes of an attempt:
// addresses (the query ends), "entity not found" (an answer without
// addresses of the asked type), "invalid data" (an answer that does not
// parse), "timed out", or the system's error (bind, send, receive, a datagram
// over 1500 bytes). An empty list fails at once with "no upstream DNS
// answered"; a name that cannot be written as a question fails at once with
// "name is not a valid DNS name" (kind invalid input).
class UdpUpstreamResolver final : public UpstreamResolver {
 public:
  static constexpr auto kAttemptLimit = std::chrono::seconds(2);
  static constexpr std::size_t kReceiveBufferLen = 1500;

  // `clock` times each attempt's limit.
  UdpUpstreamResolver(ServerList servers, base::Clock& clock, base::Clock::Duration attempt_limit = kAttemptLimit);

  asio::awaitable<base::Result<net::DnsAddressList, base::IoError>> make_upstream_query(std::string name,
                                                                               std::uint16_t qtype) override;

  const ServerList& servers() const { return servers_; }

 private:
  ServerList servers_;
  base::Clock* clock_;
  base::Clock::Duration attempt_limit_;
};

// The built-in public resolvers, always asked on port 53: the general one
// stands in for a missing or unreadable `upstream_direct`; the three further
// ones complete both lists.
struct BuiltinResolvers {
  asio::ip::address_v4 general;
  std::array<asio::ip::address_v4, 3> further;
};
const BuiltinResolvers& builtin_resolvers();

// The servers of direct lookups: the configured server (`upstream_direct`
// read as a socket address by the caller) or the general public resolver,
// then each further public resolver not already listed.
ServerList direct_upstream_list(const std::optional<asio::ip::udp::endpoint>& configured);
// The servers of geo-local lookups: the configured server when there is one,
// then each further public resolver not already listed.
ServerList geo_local_upstream_list(const std::optional<asio::ip::udp::endpoint>& configured);

}  // namespace velt::dns
