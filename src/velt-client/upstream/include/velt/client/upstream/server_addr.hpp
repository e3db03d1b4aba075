#pragma once
// Turning an upstream's `server` text (host or host:port) into the socket
// addresses its connection attempts use. Names are looked up through the
// server-name resolver below, never through the system resolver, and only
// IPv4 answers are kept.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/dns/upstream_resolver.hpp"
#include "velt/net/ip_text.hpp"

namespace velt::client {

// How server names are looked up: one A question, IPv4 answers in answer
// order (repeats kept). The program's is the start-up context's (the default
// below, on the context's clock), handed to every lookup.
class ServerNameResolver {
 public:
  virtual ~ServerNameResolver() = default;
  // `upstream_direct` is the `[dns]` key of that name, unchanged (absent
  // without the section or key); it selects the DNS servers asked.
  virtual asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(
      std::string name, std::optional<std::string> upstream_direct) = 0;
};

// The DNS servers of direct lookups: `upstream_direct` read as a socket
// address ("1.2.3.4:53", "[2001:db8::1]:53"; the port is required), or the
// built-in general public resolver on port 53 when it is absent or does not
// read; then the three further built-in resolvers on port 53, each only when
// not already listed.
dns::ServerList direct_upstream_servers(const std::optional<std::string>& upstream_direct);
// `[dns]` server texts as the DNS client takes them; nothing when the text is
// not a socket address.
std::optional<asio::ip::udp::endpoint> dns_server_endpoint(const std::optional<std::string>& text);

// The default resolver: the program's DNS client (dns::UdpUpstreamResolver)
// over the servers `servers` gives for the `upstream_direct` setting, asked
// for A records; each server at most `per_server` long.
class DnsServerNameResolver final : public ServerNameResolver {
 public:
  using ServerListFor = std::function<dns::ServerList(const std::optional<std::string>&)>;

  // `clock` times each server's limit.
  explicit DnsServerNameResolver(base::Clock& clock, ServerListFor servers = direct_upstream_servers,
                                 std::chrono::milliseconds per_server = std::chrono::seconds(2));

  asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(
      std::string name, std::optional<std::string> upstream_direct) override;

 private:
  ServerListFor servers_;
  std::chrono::milliseconds per_server_;
  base::Clock* clock_;
};

// The server text's addresses: a literal gives itself, a name is looked up
// through `names` (not null). Errors: "invalid server port" (kind invalid
// input), "no IPv4 address for `host`" (kind not found), or the resolver's
// error unchanged.
asio::awaitable<base::Result<std::vector<net::SocketAddr>, base::IoError>> resolve_server_ipv4(
    std::shared_ptr<ServerNameResolver> names, std::string server, std::optional<std::string> upstream_direct);

// The pinned addresses when there are any, else resolve_server_ipv4 with the
// error worded "server address `{}` did not resolve: {}".
asio::awaitable<base::Result<std::vector<net::SocketAddr>, std::string>> resolve_server_addr(
    std::shared_ptr<ServerNameResolver> names, const UpstreamConfig& upstream,
    std::optional<std::string> upstream_direct);

// The host and port of a server text (step shared by the lookups above).
struct ServerTarget {
  std::string host;
  std::uint16_t port = 443;
  bool operator==(const ServerTarget&) const = default;
};
base::Result<ServerTarget, base::IoError> split_server_text(std::string_view server);

}  // namespace velt::client
