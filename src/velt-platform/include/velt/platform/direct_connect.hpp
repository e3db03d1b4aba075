#pragma once
// A direct TCP connect with a bound of its own. Left to the system, a connect
// to an address that never answers waits out every SYN retransmission (over
// two minutes on Linux); a direct connection, in proxy mode as in VPN mode,
// gives up as Windows does.

#include <chrono>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/clock.hpp"

namespace velt::platform {

// How long a direct TCP connect may take: the system's own connect limit or
// 21 s, whichever is less.
std::chrono::seconds direct_connect_limit();

// Connects `socket` (opened for the target's family when it is not open) to
// `target` within direct_connect_limit() on `clock`: the connect's own error,
// or timed_out when the limit came first (the connect is then cancelled and
// has ended when this returns).
asio::awaitable<std::error_code> connect_within_limit(asio::ip::tcp::socket& socket,
                                                      const asio::ip::tcp::endpoint& target, base::Clock& clock);

}  // namespace velt::platform
