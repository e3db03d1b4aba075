/*
 * Turns the configured server text of an upstream into socket addresses to connect to. Pinned
 * addresses win outright; otherwise the text is split into host and port, an IP literal is used as
 * it stands, and a name goes to the resolver as an A query. The IPv4 answers are paired with the
 * port and deduplicated in answer order. Failures travel as IoError until resolve_server_addr
 * turns them into text naming the server.
 */
#include "velt/client/upstream/server_addr.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "velt/base/text.hpp"
#include "velt/net/asio_addr.hpp"

namespace velt::client {

using asio::awaitable;
using base::IoError;
using base::IoErrorKind;

namespace {

// Takes decimal digits with at most one leading '+'; an empty text, a lone "+" or any other
// character gives nullopt. Zero is accepted.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at every digit so that v cannot overflow on long input: it is at most 65535 before
    // the next multiplication. "65536" goes from 6553 to 65536 and is refused here.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// An absent text and one that does not parse both give nullopt, so the caller cannot tell them
// apart.
std::optional<asio::ip::udp::endpoint> dns_server_endpoint(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto addr = net::parse_socket_addr(*text);
  if (!addr) return std::nullopt;
  asio::ip::address ip = net::to_asio_address(addr->ip);
  // The conversion above is given the IP alone, so the scope of an IPv6 address has to be carried
  // over separately or it would be lost.
  if (ip.is_v6() && addr->scope_id != 0) {
    auto v6 = ip.to_v6();
    v6.scope_id(addr->scope_id);
    ip = v6;
  }
  return asio::ip::udp::endpoint(ip, addr->port);
}

dns::ServerList direct_upstream_servers(const std::optional<std::string>& upstream_direct) {
  return dns::direct_upstream_list(dns_server_endpoint(upstream_direct));
}

// The clock is kept by pointer and must outlive this resolver.
DnsServerNameResolver::DnsServerNameResolver(base::Clock& clock, ServerListFor servers,
                                             std::chrono::milliseconds per_server)
    : servers_(std::move(servers)), per_server_(per_server), clock_(&clock) {}

awaitable<base::Result<std::vector<net::IpAddr>, IoError>> DnsServerNameResolver::query_a(
    std::string name, std::optional<std::string> upstream_direct) {
  // The server list is asked for anew on every query, with the direct upstream of that query. The
  // resolver lives in the coroutine frame, so it stays valid while the query is suspended.
  dns::UdpUpstreamResolver resolver(servers_(upstream_direct), *clock_, per_server_);
  auto answer = co_await resolver.make_upstream_query(std::move(name), net::kDnsTypeA);
  if (!answer.ok()) co_return base::err(std::move(answer).error());
  std::vector<net::IpAddr> out;
  // Relies on an A query answering with the IPv4 alternative; std::get would throw on another one.
  for (const auto& a : std::get<std::vector<net::Ipv4Bytes>>(answer.value())) {
    out.push_back(net::IpAddr::v4(a[0], a[1], a[2], a[3]));
  }
  co_return out;
}

// The port defaults to 443: "example.com" gives 443 and "example.com:8443" gives 8443. A text that
// starts with its last colon, or has more than one, is taken whole as the host with port 443.
// "example.com:" is an InvalidInput error, since a single colon after a host demands a valid port.
base::Result<ServerTarget, IoError> split_server_text(std::string_view server) {
  const std::string_view text = base::trim_white_space(server);
  ServerTarget target{std::string(text), 443};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return target;
  const auto before = text.substr(0, colon);
  if (before.find(':') != std::string_view::npos) return target;
  const auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return base::err(IoError::with_message(IoErrorKind::InvalidInput, "invalid server port"));
  return ServerTarget{std::string(before), *port};
}

awaitable<base::Result<std::vector<net::SocketAddr>, IoError>> resolve_server_ipv4(
    std::shared_ptr<ServerNameResolver> names, std::string server, std::optional<std::string> upstream_direct) {
  auto split = split_server_text(server);
  if (!split.ok()) co_return base::err(std::move(split).error());
  ServerTarget target = std::move(split).value();
  // A literal needs no query and skips the IPv4 filter below, which applies to resolver answers.
  if (auto literal = net::parse_ip_addr(target.host)) {
    co_return std::vector<net::SocketAddr>{net::SocketAddr{*literal, target.port, 0}};
  }

  auto answer = co_await names->query_a(target.host, std::move(upstream_direct));
  if (!answer.ok()) co_return base::err(std::move(answer).error());
  std::vector<net::SocketAddr> out;
  for (const net::IpAddr& ip : answer.value()) {
    if (!ip.is_v4()) continue;
    const net::SocketAddr addr{ip, target.port, 0};
    // Repeats are dropped while the order of the answer is kept, so the same address is not tried
    // twice.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  if (out.empty()) {
    co_return base::err(
        IoError::with_message(IoErrorKind::NotFound, fmt::format("no IPv4 address for `{}`", target.host)));
  }
  co_return out;
}

awaitable<base::Result<std::vector<net::SocketAddr>, std::string>> resolve_server_addr(
    std::shared_ptr<ServerNameResolver> names, const UpstreamConfig& upstream,
    std::optional<std::string> upstream_direct) {
  // Pinned addresses are returned without looking at the server text, so even an invalid one does
  // no harm here.
  if (!upstream.pinned_addrs.empty()) co_return upstream.pinned_addrs;
  // Copied before the first suspension: the caller's record may not outlive it.
  std::string server = upstream.server;
  auto resolved = co_await resolve_server_ipv4(std::move(names), server, std::move(upstream_direct));
  if (!resolved.ok()) {
    co_return base::err(fmt::format("server address `{}` did not resolve: {}", server, resolved.error().display()));
  }
  if (resolved.value().empty()) co_return base::err(fmt::format("server address `{}` did not resolve", server));
  co_return std::move(resolved).value();
}

}  // namespace velt::client
