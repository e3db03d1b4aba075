/*
 * Adds and deletes IPv4 routes by running system commands, and shares each route among its holders
 * in the process. The first hold runs the add and registers the delete as an undo; later holds
 * only raise a count, and the last release takes the undo and runs it. Commands run with the table
 * unlocked, while the entry's state makes other callers for the same route wait. Registry calls
 * that open or end work may happen under the table's mutex, so code holding the registry's mutex
 * must not lock the table.
 */
#include "velt/tun/system_routes.hpp"

#include <compare>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace velt::tun {
namespace {

TunError cidr_error(std::string message) {
  return TunError::io(base::IoError::custom(base::IoErrorKind::InvalidInput, std::move(message)));
}

}  // namespace

TunError system_changes_released_error() {
  return TunError::io(base::IoError::custom(base::IoErrorKind::Other, "system changes are being released"));
}

RouteSystem native_route_system(asio::any_io_executor workers) {
  return RouteSystem{platform::system_command_runner(), platform::native_system_commands(), std::move(workers)};
}

// Keeps two failures apart: a command that could not be run gives the runner's I/O error, one that
// ran and exited with a nonzero code gives the command line and that code.
base::Result<void, TunError> run_command(const RouteSystem& sys, const platform::Command& command) {
  auto outcome = sys.runner.run(command, platform::OutputMode::Discard);
  if (!outcome) return base::err(TunError::io(std::move(outcome).error()));
  if (outcome->exit_code != 0) return base::err(TunError::command_failed(command.joined(), outcome->exit_code));
  return {};
}

base::Result<platform::Ipv4RouteTarget, TunError> parse_ipv4_cidr(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return base::err(cidr_error(fmt::format("CIDR `{}` is missing `/prefix`", cidr)));
  std::string_view digits = cidr.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto invalid = [&] { return base::err(cidr_error(fmt::format("CIDR `{}` has invalid prefix length", cidr))); };
  if (digits.empty()) return invalid();
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 255 keeps long digit strings from overflowing. It also picks the message: 33
    // to 255 report the maximum of 32 below, 256 and up are just invalid.
    if (value > 255) return invalid();
  }
  if (value > 32) {
    return base::err(cidr_error(fmt::format("CIDR `{}` has invalid prefix length {} (max 32)", cidr, value)));
  }
  const auto prefix = static_cast<std::uint8_t>(value);
  return platform::Ipv4RouteTarget{std::string(cidr.substr(0, slash)), platform::dotted_mask(prefix), prefix};
}

base::Result<void, TunError> route_add(const RouteSystem& sys, std::string_view cidr, std::string_view gateway) {
  const auto target = VELT_TRY(parse_ipv4_cidr(cidr));
  return run_command(sys, sys.commands.route(platform::RouteChange::Add, target, gateway));
}

base::Result<void, TunError> route_delete(const RouteSystem& sys, std::string_view cidr, std::string_view gateway) {
  const auto target = VELT_TRY(parse_ipv4_cidr(cidr));
  return run_command(sys, sys.commands.route(platform::RouteChange::Delete, target, gateway));
}

namespace {

// The shared routes of the process. A route is in the table from the start
// of its add to the end of its delete; while either command runs, other
// holders wait for it.
struct RouteKey {
  // Runner and commands are compared by address, so callers share a route only when they use the
  // same two objects. Destination and gateway are compared as text: `/8` and `/+8` make different
  // keys.
  const void* runner;
  const void* commands;
  std::string dest;
  std::string gateway;
  auto operator<=>(const RouteKey&) const = default;
};

struct SharedRoute {
  enum class State : std::uint8_t { Adding, Present, Deleting };
  State state = State::Adding;
  std::size_t holders = 0;
  ChangeToken token = 0;
};

struct RouteTable {
  std::mutex mu;
  std::condition_variable settled;  // a command on some route has ended
  std::map<RouteKey, SharedRoute> routes;
};

RouteTable& route_table() {
  static RouteTable t;
  return t;
}

RouteKey key_of(const RouteSystem& sys, std::string_view dest, std::string_view gateway) {
  return RouteKey{&sys.runner, &sys.commands, std::string(dest), std::string(gateway)};
}

base::Result<void, TunError> hold_route(const RouteSystem& sys, const std::string& dest, const std::string& gateway) {
  auto& t = route_table();
  const RouteKey key = key_of(sys, dest, gateway);
  std::unique_lock lock(t.mu);
  // The lookup is repeated after every wake because the entry may be gone: when another caller's
  // add failed or its delete ended, this caller leaves the loop and runs the add itself.
  for (;;) {
    const auto it = t.routes.find(key);
    if (it == t.routes.end()) break;
    if (it->second.state == SharedRoute::State::Present) {
      ++it->second.holders;
      return {};
    }
    t.settled.wait(lock);
  }
  // Held until the function returns, so a release waits, within its patience, for both the command
  // and the registration of its undo.
  auto work = begin_system_change_install();
  if (!work) return base::err(system_changes_released_error());
  // Entered before unlocking, so that a second caller finds the route being added and waits
  // instead of running the same command.
  t.routes[key] = SharedRoute{SharedRoute::State::Adding, 1, 0};
  lock.unlock();
  auto added = route_add(sys, dest, gateway);
  ChangeToken token = 0;
  if (added) {
    // The undo owns copies of its strings, since it may run long after this call. A failed delete
    // is ignored there.
    token = register_system_change([sys, dest, gateway] { (void)route_delete(sys, dest, gateway); });
  }
  lock.lock();
  if (added) {
    auto& route = t.routes[key];
    route.state = SharedRoute::State::Present;
    route.token = token;
  } else {
    t.routes.erase(key);
  }
  t.settled.notify_all();
  return added;
}

// With two holders the first call lowers the count to 1 and returns; the second reaches 0 and
// deletes the route.
void let_go(const RouteSystem& sys, const std::string& dest, const std::string& gateway) {
  auto& t = route_table();
  const RouteKey key = key_of(sys, dest, gateway);
  std::unique_lock lock(t.mu);
  const auto it = t.routes.find(key);
  if (it == t.routes.end() || --it->second.holders > 0) return;
  // The entry stays in the table during the delete, so a new hold waits for it; otherwise its add
  // could run first and the old delete would remove the new route.
  it->second.state = SharedRoute::State::Deleting;
  const ChangeToken token = it->second.token;
  auto work = begin_system_change_removal();
  lock.unlock();
  // Nothing when the exit path took it first.
  if (auto undo = take_system_change(token)) undo();
  lock.lock();
  t.routes.erase(key);
  t.settled.notify_all();
}

}  // namespace

HostRoute::HostRoute(const RouteSystem& sys, std::string dest, std::string gateway)
    : runner_(&sys.runner), commands_(&sys.commands), dest_(std::move(dest)), gateway_(std::move(gateway)),
      held_(true) {}

HostRoute::HostRoute(HostRoute&& other) noexcept
    : runner_(other.runner_),
      commands_(other.commands_),
      dest_(std::move(other.dest_)),
      gateway_(std::move(other.gateway_)),
      held_(other.held_) {
  other.held_ = false;
}

HostRoute& HostRoute::operator=(HostRoute&& other) noexcept {
  if (this != &other) {
    // The hold this object already has must be given up before its fields are overwritten, or its
    // route would keep a holder forever.
    release();
    runner_ = other.runner_;
    commands_ = other.commands_;
    dest_ = std::move(other.dest_);
    gateway_ = std::move(other.gateway_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

HostRoute::~HostRoute() { release(); }

void HostRoute::release() {
  if (!held_) return;
  held_ = false;
  // The executor can stay empty because `let_go` uses the system only to form the key; the
  // registered undo carries its own copy.
  let_go(RouteSystem{*runner_, *commands_, {}}, dest_, gateway_);
}

base::Result<HostRoute, TunError> add_host_route(const RouteSystem& sys, std::string cidr,
                                                 const asio::ip::address_v4& gateway) {
  std::string gw = gateway.to_string();
  // A failed hold returns here, before a HostRoute exists, so no destructor lowers a count that
  // was never raised.
  VELT_TRY(hold_route(sys, cidr, gw));
  return HostRoute(sys, std::move(cidr), std::move(gw));
}

// A route still being added already counts its first holder; one being deleted counts 0, as does
// an unknown one.
std::size_t host_route_holders(const RouteSystem& sys, std::string_view cidr, std::string_view gateway) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  const auto it = t.routes.find(key_of(sys, cidr, gateway));
  return it == t.routes.end() ? 0 : it->second.holders;
}

}  // namespace velt::tun
