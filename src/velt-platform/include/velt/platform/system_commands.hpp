#pragma once
// The vocabulary of system operations the adapter's route code needs (add or
// delete a route, set an address or DNS server, black-hole IPv6, list routes
// and interfaces, find the gateway) as argument vectors, with the parsers of
// the listings. Both backends are pure text and compiled on every host, so
// the Windows command lines are checked byte for byte anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "velt/platform/command_runner.hpp"

namespace velt::platform {

enum class RouteChange : std::uint8_t { Add, Delete };

// A parsed IPv4 CIDR: the destination text as written, its dotted mask and
// the prefix length.
struct Ipv4RouteTarget {
  std::string dest;
  std::string mask;
  std::uint8_t prefix_len = 0;
};

// An interface as found in the interface listing. `index` is kept as text,
// exactly as listed.
struct InterfaceRef {
  std::string index;
  std::string alias;
  bool operator==(const InterfaceRef&) const = default;
};

// A half-default route left behind by an earlier run.
struct StaleRoute {
  std::string prefix;   // "0.0.0.0/1" or "128.0.0.0/1"; on Linux also a route of its own protocol
  std::string gateway;  // the gateway, "0.0.0.0" for an on-link route
  bool operator==(const StaleRoute&) const = default;
};

class SystemCommands {
 public:
  virtual ~SystemCommands() = default;

  // A route through a gateway (metric 1 when added).
  virtual Command route(RouteChange change, const Ipv4RouteTarget& target, std::string_view gateway) const = 0;
  // The interface text on-link routes name for `ref`.
  virtual std::string route_interface(const InterfaceRef& ref) const = 0;
  // An on-link route of `prefix` on `interface`.
  virtual Command onlink_route(RouteChange change, std::string_view prefix, std::string_view interface) const = 0;
  // The adapter's address; `by_alias` names the interface by its alias instead of its index.
  virtual Command set_address(const InterfaceRef& ref, bool by_alias, const asio::ip::address_v4& address,
                              std::uint8_t prefix_len) const = 0;
  // A DNS server of the adapter; none where the backend leaves DNS alone.
  virtual std::optional<Command> set_dns(const InterfaceRef& ref, bool by_alias, const asio::ip::address& server,
                                         bool primary) const = 0;
  // The network-profile step; none where the backend has no such thing.
  virtual std::optional<Command> network_profile(const InterfaceRef& ref) const = 0;
  // One half of the IPv6 black hole ("::/1" or "8000::/1").
  virtual Command ipv6_blackhole(RouteChange change, std::string_view prefix) const = 0;

  // The interface listing and the first interface in it that matches `name`.
  virtual Command list_interfaces() const = 0;
  virtual std::optional<InterfaceRef> find_interface(std::string_view listing, std::string_view name) const = 0;
  // The default-route listing and the physical gateway in it.
  virtual Command list_default_routes() const = 0;
  virtual std::optional<asio::ip::address_v4> find_gateway(std::string_view listing) const = 0;
  // The IPv4 route listing and the half-default routes in it that point at
  // the adapter (`adapter_address`, or the interface `interface_name`); the
  // Linux backend adds every route through a gateway that carries the
  // client's own route protocol (what a killed run left).
  virtual Command list_routes() const = 0;
  virtual std::vector<StaleRoute> find_stale_routes(std::string_view listing,
                                                    const asio::ip::address_v4& adapter_address,
                                                    std::string_view interface_name) const = 0;
  // The IPv6 route listing, none where the black holes cannot outlive the
  // process, and the halves of the IPv6 black hole in it that the client
  // made (Linux: its own route protocol; Windows: the halves routed into the
  // loopback interface).
  virtual std::optional<Command> list_ipv6_routes() const = 0;
  virtual std::vector<std::string> find_stale_ipv6_blackholes(std::string_view listing) const = 0;
};

// route.exe, netsh.exe and powershell.exe.
const SystemCommands& windows_commands();
// iproute2.
const SystemCommands& linux_commands();
// The vocabulary of the host this program was built for.
const SystemCommands& native_system_commands();

// A dotted mask with the top `prefix_len` bits set (0 gives "0.0.0.0").
std::string dotted_mask(std::uint8_t prefix_len);
// A strict dotted-decimal IPv4 address (four decimal numbers up to 255).
std::optional<asio::ip::address_v4> parse_dotted_ipv4(std::string_view text);

}  // namespace velt::platform
