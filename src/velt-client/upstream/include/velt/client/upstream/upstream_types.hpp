#pragma once
// What an established upstream connection looks like to the pool and to the
// stream openers: the pooled entry, the lease handed to a caller, and an
// opened tunnel stream.

#include <chrono>
#include <memory>
#include <optional>

#include "velt/base/clock.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::client {

// The canonical session of one pooled connection (session runtime and the
// native UDP owner material); shared by every lease of that connection.
struct CanonicalSession;

// One established multiplexed connection as the pool keeps it.
struct PooledDispatcher {
  veil::Caps caps;                // negotiated
  veil::MuxDispatcher dispatcher;
  std::optional<std::chrono::seconds> max_lifetime;  // absent without rotation
  std::shared_ptr<CanonicalSession> canonical;       // null without a canonical session
  base::Clock::TimePoint last_used{};
  base::Clock::TimePoint created_at{};
};

// A second handle on a pooled connection; dropping it leaves the pool as is.
struct PooledLease {
  veil::MuxDispatcher dispatcher;
  veil::Caps caps;
  std::shared_ptr<CanonicalSession> canonical;
};

// An opened tunnel stream. `dedicated` keeps a connection made for this stream
// alone alive exactly as long as the stream's owner keeps this record.
struct TunnelStream {
  veil::MuxStream stream;
  veil::Caps caps;
  std::optional<veil::MuxDispatcher> dedicated;
};

}  // namespace velt::client
