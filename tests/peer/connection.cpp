#include "connection.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "upstream_server.hpp"

namespace velt::peer {

asio::awaitable<void> serve_authenticated(TestUpstream& /*server*/, ConnectionShared& /*shared*/,
                                          std::unique_ptr<TlsStream> stream, base::Bytes /*exporter*/) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void start_side_services(TestUpstream& /*server*/, asio::io_context& /*ioc*/, ConnectionShared& /*shared*/) {}

}  // namespace velt::peer
