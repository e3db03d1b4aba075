#pragma once
// The heartbeat of one pooled upstream connection: while the connection
// carries no streams it sends a ping every interval and retires the
// connection (clears its alive flag) when no matching pong comes back in
// time. A busy connection is pinged only once it has heard nothing from the
// server for a while (its reader waiting for bytes all along); when that
// ping goes unanswered too and the connection still hears nothing, the
// connection is ended at once and every stream on it is reset. A busy
// connection that keeps receiving is never pinged.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

struct HeartbeatSettings {
  base::Clock::Duration interval = std::chrono::seconds(10);
  base::Clock::Duration pong_wait = std::chrono::seconds(20);
  // How long a busy connection may hear nothing before it is pinged.
  base::Clock::Duration busy_silence = std::chrono::seconds(20);
  // Streams that do not make the connection busy (the canonical session's
  // own substream while it is open); none when empty.
  std::function<std::size_t()> uncounted_streams;
  // Called at every tick, before the connection is looked at (the pool
  // drops its expired connections here, so that they go without a request).
  std::function<void()> on_tick;
  // Called each time the heartbeat goes to sleep until its next tick or
  // silence check (for tests that drive a manual clock).
  std::function<void()> on_sleep;
};

// The line printed when an idle connection is retired.
std::string heartbeat_timeout_line(std::string_view upstream_id);

// The heartbeat with the standard timing (10 s interval, 20 s pong wait).
asio::awaitable<void> run_heartbeat(veil::MuxDispatcher dispatcher, std::string upstream_id, base::Clock& clock);

// The heartbeat loop. It keeps only a weak hold on the connection between
// ticks, so a connection that everyone else has let go of closes, and the
// heartbeat ends with it then rather than at its next tick. It waits on
// `clock`, which must be the connection's own (its silence is timed on it).
asio::awaitable<void> run_heartbeat_with(veil::MuxDispatcher dispatcher, std::string upstream_id, base::Clock& clock,
                                         HeartbeatSettings settings);

}  // namespace velt::client
