#pragma once
// StartupContext: what the running client takes from the process, made once
// by the program's entry before anything starts and handed by reference to
// whatever needs a part of it. Below start-up nothing reaches for the system
// clock, a thread pool, the worker threads, a process-wide throttle, the
// server-name resolver or a process-wide record of counts of its own: each
// gets the context's at construction (the workers through the executor a
// task runs on), so a test builds the same objects on a manual clock,
// threads, a resolver and counters it owns.

#include <memory>

#include <asio/thread_pool.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/warn_throttled.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/obs/observations.hpp"
#include "velt/tun/system_routes.hpp"

namespace velt::platform {
class VpnModeClaim;
}

namespace velt::client {

class StartupContext {
 public:
  // The program's: its waits are timed by the context's own system clock,
  // and it owns the program's `workers` worker threads (at least 1).
  explicit StartupContext(std::size_t workers);
  // `clock` times every wait (a manual one in tests).
  explicit StartupContext(base::Clock& clock);
  StartupContext(const StartupContext&) = delete;
  StartupContext& operator=(const StartupContext&) = delete;
  // Stops the threads first (a job already running finishes; queued ones
  // are dropped), then lets go of the rest.
  ~StartupContext();

  base::Clock& clock() const { return clock_; }

  // The program's worker threads; null for a context made on a given clock
  // (a test's), whose tasks run where the test puts them.
  base::WorkerThreads* workers() { return workers_.get(); }

  // The threads of route commands: host-route adds and deletes, the route
  // plan, gateway lookups. Two, so a delete and an add of different routes
  // never wait for each other.
  asio::any_io_executor route_commands() { return route_commands_.get_executor(); }
  // The threads of VPN mode's direct name queries, apart from the route
  // commands: a silent direct DNS server never holds up a route command,
  // nor a slow route command a name query.
  asio::any_io_executor direct_dns() { return direct_dns_.get_executor(); }
  // The threads of owner-process lookups, which must not block an I/O thread.
  asio::any_io_executor owner_lookups() { return owner_lookups_.get_executor(); }

  // The host's command runner and route vocabulary, its route commands on
  // route_commands().
  tun::RouteSystem route_system() { return tun::native_route_system(route_commands()); }

  // The keyed warnings of VPN mode (one line per key per 10 s).
  base::ThrottledWarnings& warnings() { return warnings_; }

  // How server names are looked up: the program's DNS client on the
  // context's clock (DnsServerNameResolver).
  const std::shared_ptr<ServerNameResolver>& server_names() const { return server_names_; }

  // The transport counters, the game-UDP refusals and the degradation
  // record the status document reports.
  obs::Observations& observations() { return observations_; }

  // Keeps the claim of the VPN-mode role until the context goes, after the
  // runtime and so after every guard that undoes a change of the system.
  void hold_vpn_mode_claim(std::unique_ptr<platform::VpnModeClaim> claim);

 private:
  // First, so it goes last.
  std::unique_ptr<platform::VpnModeClaim> vpn_mode_claim_;
  // The real clock, made with the context; `clock_` names it unless the
  // context was given another.
  base::SystemClock system_clock_;
  base::Clock& clock_;
  base::ThrottledWarnings warnings_;
  std::shared_ptr<ServerNameResolver> server_names_;
  obs::Observations observations_;
  // Last, so they go first.
  asio::thread_pool route_commands_{2};
  asio::thread_pool direct_dns_{2};
  asio::thread_pool owner_lookups_{2};
  // The very last: every task still pending on a worker is dropped before
  // anything else of the context goes.
  std::unique_ptr<base::WorkerThreads> workers_;
};

}  // namespace velt::client
