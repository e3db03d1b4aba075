#pragma once
// The control channel's server: accepts local clients on the control
// endpoint, one task per client, and answers each length-prefixed JSON
// request in turn (ping, status, set_active, set_mode, quit). Every failure
// of a connection (read, decode, write) ends it silently.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/control/protocol.hpp"
#include "velt/obs/observations.hpp"
#include "velt/platform/control_endpoint.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::client {

// The shared records the control channel reads and writes.
struct ControlHandles {
  std::shared_ptr<const UpstreamTable> upstreams;
  std::shared_ptr<const RuntimeConfig> config;
  std::shared_ptr<const routing::RuleSet> rules;
  std::shared_ptr<std::atomic<bool>> active;
  // The counters, refusals and degradation record the status document
  // reports: the start-up context's (a test's own); never null.
  obs::Observations* observations = nullptr;
  // Started by a quit request before its reply is written (the process
  // exit task in the program).
  std::function<void()> quit;
};

inline constexpr auto kInstanceRetryPause = std::chrono::seconds(1);
inline constexpr auto kQuitDelay = std::chrono::milliseconds(150);

// Serves the endpoint for the life of the process.
asio::awaitable<void> serve_control_pipe(std::shared_ptr<platform::ControlEndpoint> endpoint, ControlHandles handles,
                                         base::Clock& clock);

// The request loop of one client; returns when the client leaves or on the
// first failure.
asio::awaitable<void> handle_control_conn(platform::ControlStream& stream, const ControlHandles& handles);

// The reply to one decoded request, after acting on it.
control::Reply answer_control_request(const control::Request& request, const ControlHandles& handles);

// Starts `serve_control_pipe` on the default endpoint, detached; a quit
// request starts `task_control_exit`. Both wait on `clock`.
void start_control_pipe(const asio::any_io_executor& ex, ControlHandles handles, base::Clock& clock);

// Waits 150 ms, undoes the system changes that live guards still hold, and
// ends the process with status 0.
asio::awaitable<void> task_control_exit(base::Clock& clock);

}  // namespace velt::client
