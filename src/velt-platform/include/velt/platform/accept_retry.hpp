#pragma once
// Accepting on a listener that outlives passing shortages: an accept that
// fails for want of descriptors, buffers or memory, or because one incoming
// connection went wrong before it was taken, says nothing about the listener
// itself, so the listener waits a moment and accepts again instead of ending.

#include <chrono>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/result.hpp"

namespace velt::platform {

// Accept errors that say nothing about the listener itself (out of
// descriptors or buffers, a connection aborted before it was taken).
bool transient_accept_error(const std::error_code& ec);
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The next connection on `listener`, its socket made on `home`. After a
// transient error prints "warn: {what} accept failed ({error}); retrying in
// 100 ms" and accepts again once `clock` has moved on by kAcceptRetryPause;
// returns any other error.
asio::awaitable<base::Result<asio::ip::tcp::socket, std::error_code>> accept_retrying(
    asio::ip::tcp::acceptor& listener, const asio::any_io_executor& home, base::Clock& clock, std::string_view what);

}  // namespace velt::platform
