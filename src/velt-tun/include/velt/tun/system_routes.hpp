#pragma once
// System commands and IPv4 route primitives: run a system program, split a
// CIDR text into destination and mask, add and delete routes, and the guard
// of one installed host route. Every operation blocks its thread while the
// child process runs.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "velt/base/result.hpp"
#include "velt/platform/command_runner.hpp"
#include "velt/platform/system_commands.hpp"
#include "velt/tun/system_changes.hpp"
#include "velt/tun/tun_error.hpp"

namespace velt::tun {

// The runner and the command vocabulary the route code works through, and
// the threads asynchronous callers run route commands on. The runner and
// the vocabulary must outlive every guard made with them; a route command
// run by a thread acts on that thread's network namespace. `workers` runs
// route commands only, so a route command never waits behind a connect or
// a name query (empty for callers that run none asynchronously).
struct RouteSystem {
  platform::CommandRunner& runner;
  const platform::SystemCommands& commands;
  asio::any_io_executor workers = {};
};

// The host's runner and vocabulary, route commands run on `workers`.
RouteSystem native_route_system(asio::any_io_executor workers);

// The refusal of an install once the process has begun to release its
// system changes.
TunError system_changes_released_error();

// Runs the command with its output discarded: success on exit code 0, `Io`
// when it could not be started, else `CommandFailed` naming the command.
base::Result<void, TunError> run_command(const RouteSystem& sys, const platform::Command& command);

// "10.7.0.2/24" -> destination "10.7.0.2", mask "255.255.255.0".
base::Result<platform::Ipv4RouteTarget, TunError> parse_ipv4_cidr(std::string_view cidr);

base::Result<void, TunError> route_add(const RouteSystem& sys, std::string_view cidr, std::string_view gateway);
base::Result<void, TunError> route_delete(const RouteSystem& sys, std::string_view cidr, std::string_view gateway);

// A hold on a route through a gateway. Routes are shared per (destination,
// gateway): the first hold adds the route, later ones only count, and the
// last to let go deletes it (a failed delete is dropped silently). Holders
// that ask while the route is being added or deleted wait for that command
// to end. Releasing a hold (explicitly or by destruction) may therefore run
// the delete on the releasing thread; `release_all_system_changes` deletes
// every route at once.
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

  // Lets go of the route now (nothing when it was already released); the
  // last holder deletes it.
  void release();

 private:
  friend base::Result<HostRoute, TunError> add_host_route(const RouteSystem&, std::string,
                                                          const asio::ip::address_v4&);
  HostRoute(const RouteSystem& sys, std::string dest, std::string gateway);

  platform::CommandRunner* runner_ = nullptr;
  const platform::SystemCommands* commands_ = nullptr;
  std::string dest_;
  std::string gateway_;
  bool held_ = false;
};

// Holds the route of `cidr` through `gateway`, adding it when nobody holds
// it yet. Fails with the add's error, or without running anything once the
// process has begun to release its system changes.
base::Result<HostRoute, TunError> add_host_route(const RouteSystem& sys, std::string cidr,
                                                 const asio::ip::address_v4& gateway);

// How many holds the route of `cidr` through `gateway` has (0: not there).
std::size_t host_route_holders(const RouteSystem& sys, std::string_view cidr, std::string_view gateway);

}  // namespace velt::tun
