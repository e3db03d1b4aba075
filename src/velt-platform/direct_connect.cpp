/*
 * Races a TCP connect against a deadline on the caller's clock and returns failure and expiry
 * alike as error codes.
 */
#include "velt/platform/direct_connect.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/with_deadline.hpp"
#include "velt/platform/direct_socket.hpp"

namespace velt::platform {
namespace {

// as_tuple yields a failed connect as a value; plain use_awaitable would throw.
asio::awaitable<std::error_code> connect_socket(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint target) {
  auto [ec] = co_await socket.async_connect(target, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

// On Linux, a system limit of 127 s is cut to 21 s, while 15 s (1+2+4+8) stays.
std::chrono::seconds direct_connect_limit() {
  return std::min<std::chrono::seconds>(system_connect_limit(), std::chrono::seconds(21));
}

asio::awaitable<std::error_code> connect_within_limit(asio::ip::tcp::socket& socket,
                                                      const asio::ip::tcp::endpoint& target, base::Clock& clock) {
  auto done = co_await base::with_deadline(clock, clock.now() + direct_connect_limit(), connect_socket(socket, target));
  // An empty `done` means the deadline came first; a refused connect still fills it, with its own
  // error.
  co_return done ? *done : std::error_code(asio::error::timed_out);
}

}  // namespace velt::platform
