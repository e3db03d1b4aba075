/*
 * Checks the address-use option that listeners set before binding: a port held by a live TCP
 * listener or UDP socket is refused, yet a TCP port can be bound again right after a restart. Two
 * helpers open, configure and bind on loopback, and return the first error.
 */
#include "velt/platform/listener_address.hpp"

#include <gtest/gtest.h>

namespace velt::platform {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

const auto kLoopback = asio::ip::address_v4::loopback();

std::error_code bind_tcp_listener(tcp::acceptor& listener, std::uint16_t port) {
  std::error_code ec;
  listener.open(tcp::v4(), ec);
  // Must come between open and bind: the option needs an open socket and affects only a later
  // bind.
  if (!ec) set_listener_address_use(listener, ec);
  if (!ec) listener.bind(tcp::endpoint(kLoopback, port), ec);
  if (!ec) listener.listen(16, ec);
  return ec;
}

std::error_code bind_udp(udp::socket& socket, std::uint16_t port) {
  std::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) set_listener_address_use(socket, ec);
  if (!ec) socket.bind(udp::endpoint(kLoopback, port), ec);
  return ec;
}

TEST(ListenerAddress, TcpPortWithLiveListenerIsRefused) {
  asio::io_context ctx;
  tcp::acceptor first(ctx);
  // Port 0 lets the system pick a free port, which is then read back for the second bind.
  ASSERT_FALSE(bind_tcp_listener(first, 0));
  const auto port = first.local_endpoint().port();
  tcp::acceptor second(ctx);
  EXPECT_EQ(bind_tcp_listener(second, port), asio::error::address_in_use);
}

TEST(ListenerAddress, RestartBindsWhileOldConnectionsWaitOutTheirClose) {
  asio::io_context ctx;
  std::uint16_t port = 0;
  {
    tcp::acceptor listener(ctx);
    ASSERT_FALSE(bind_tcp_listener(listener, 0));
    port = listener.local_endpoint().port();
    tcp::socket client(ctx);
    client.connect(tcp::endpoint(kLoopback, port));
    tcp::socket served = listener.accept();
    // The listening side closes first, so its end of the connection stays
    // in TIME_WAIT on the listener's port.
    served.shutdown(tcp::socket::shutdown_both);
    // The blocking read returns end of file once the served side's shutdown has arrived, so the
    // client closes second.
    std::array<char, 1> byte{};
    std::error_code ec;
    (void)client.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
    served.close();
    client.close();
  }
  tcp::acceptor again(ctx);
  // Without the address-use option, the connection left in TIME_WAIT could make this bind fail on
  // Linux.
  EXPECT_FALSE(bind_tcp_listener(again, port));
}

TEST(ListenerAddress, UdpPortIsNotShared) {
  asio::io_context ctx;
  udp::socket first(ctx);
  ASSERT_FALSE(bind_udp(first, 0));
  udp::socket second(ctx);
  EXPECT_EQ(bind_udp(second, first.local_endpoint().port()), asio::error::address_in_use);
}

}  // namespace
}  // namespace velt::platform
