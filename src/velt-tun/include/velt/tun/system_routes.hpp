#pragma once
// System commands and IPv4 route primitives: run a system program, split a
// CIDR text into destination and mask, add and delete routes, and the guard
// of one installed host route. Every operation blocks its thread while the
// child process runs.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "velt/base/result.hpp"
#include "velt/platform/command_runner.hpp"
#include "velt/platform/system_commands.hpp"
#include "velt/tun/system_changes.hpp"
#include "velt/tun/tun_error.hpp"

namespace velt::tun {

// The runner and the command vocabulary the route code works through. Both
// must outlive every guard made with them.
struct RouteSystem {
  platform::CommandRunner& runner;
  const platform::SystemCommands& commands;
};

// The host's runner and vocabulary.
RouteSystem native_route_system();

// Runs the command with its output discarded: success on exit code 0, `Io`
// when it could not be started, else `CommandFailed` naming the command.
base::Result<void, TunError> run_command(const RouteSystem& sys, const platform::Command& command);

// "10.7.0.2/24" -> destination "10.7.0.2", mask "255.255.255.0".
base::Result<platform::Ipv4RouteTarget, TunError> parse_ipv4_cidr(std::string_view cidr);

base::Result<void, TunError> route_add(const RouteSystem& sys, std::string_view cidr, std::string_view gateway);
base::Result<void, TunError> route_delete(const RouteSystem& sys, std::string_view cidr, std::string_view gateway);

// The guard of one route through a gateway. Releasing it (explicitly, by
// destruction, or through `release_all_system_changes`) deletes the route
// once; a failed delete is dropped silently.
class HostRoute {
 public:
  HostRoute(HostRoute&& other) noexcept;
  HostRoute& operator=(HostRoute&& other) noexcept;
  HostRoute(const HostRoute&) = delete;
  HostRoute& operator=(const HostRoute&) = delete;
  ~HostRoute();

  // The CIDR exactly as added, and the gateway in dotted decimal.
  const std::string& dest() const { return dest_; }
  const std::string& gateway() const { return gateway_; }

  // Deletes the route now (nothing when it was already released).
  void release();

 private:
  friend base::Result<HostRoute, TunError> add_host_route(const RouteSystem&, std::string,
                                                          const asio::ip::address_v4&);
  HostRoute(const RouteSystem& sys, std::string dest, std::string gateway);

  std::string dest_;
  std::string gateway_;
  ChangeToken token_ = 0;
};

// Adds `cidr` through `gateway` and returns the guard that owns the route.
base::Result<HostRoute, TunError> add_host_route(const RouteSystem& sys, std::string cidr,
                                                 const asio::ip::address_v4& gateway);

}  // namespace velt::tun
