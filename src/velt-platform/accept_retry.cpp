#include "velt/platform/accept_retry.hpp"

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/io_error.hpp"
#include "velt/base/output.hpp"

namespace velt::platform {

bool transient_accept_error(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != asio::error::get_system_category()) return false;
  // Asio's names carry each system's own numbers (errno values, Winsock codes).
  switch (ec.value()) {
    case asio::error::no_descriptors:
    case asio::error::no_buffer_space:
    case asio::error::no_memory:
    case asio::error::connection_aborted:
    // Errors pending on the new connection that accept reports in its place:
    // they end that connection, not the listener.
    case asio::error::network_down:
    case asio::error::no_protocol_option:
    case asio::error::host_unreachable:
    case asio::error::operation_not_supported:
    case asio::error::network_unreachable:
#ifdef _WIN32
    // A connection the peer reset before it was accepted.
    case asio::error::connection_reset:
#else
    case ENFILE:
    case EPROTO:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
#endif
      return true;
    default: return false;
  }
}

asio::awaitable<base::Result<asio::ip::tcp::socket, std::error_code>> accept_retrying(
    asio::ip::tcp::acceptor& listener, const asio::any_io_executor& home, base::Clock& clock, std::string_view what) {
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(home, use_tuple);
    if (!ec) co_return std::move(socket);
    if (!transient_accept_error(ec)) co_return base::err(ec);
    base::err_fmt("warn: {} accept failed ({}); retrying in {} ms", what, base::IoError::from_error_code(ec).display(),
                  kAcceptRetryPause.count());
    co_await clock.sleep_for(kAcceptRetryPause);
  }
}

}  // namespace velt::platform
