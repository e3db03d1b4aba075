// The physical-side sockets of the direct UDP flows: the application's own
// port when it is free, an ephemeral one with a throttled warning when it is
// taken, and a throttled warning when the host will not tie the socket to the
// gateway's interface (the socket is still used).

#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "vpn/direct_udp_flow.hpp"

namespace velt::client {
namespace {

using asio::ip::udp;

const asio::ip::address_v4 kGateway = asio::ip::make_address_v4("192.0.2.1");

int refused_ties = 0;
bool refuse_tie(platform::NativeSocket, const asio::ip::address_v4&) {
  ++refused_ties;
  errno = EPERM;
  return false;
}

TEST(DirectUdpSocket, TakenAppPortFallsBackToAnEphemeralPortWarningOncePerTenSeconds) {
  asio::io_context io;
  base::ManualClock clock;
  base::ThrottledWarnings warnings(clock);
  udp::socket holder(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  velt::testing::CapturedOutput capture;
  for (int i = 0; i < 3; ++i) {
    auto socket = open_direct_udp_socket(io.get_executor(), warnings, std::nullopt, taken);
    ASSERT_TRUE(socket.ok()) << socket.error().display();
    EXPECT_NE((*socket)->local_endpoint().port(), taken);
  }
  EXPECT_EQ(capture.err(), "tun-udp: direct UDP could not bind app source port " + std::to_string(taken) +
                               " (Address already in use (os error 98)); using an ephemeral physical UDP port\n");
  auto own = open_direct_udp_socket(io.get_executor(), warnings, std::nullopt, 0);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(capture.err(), "");
}

TEST(DirectUdpSocket, RefusedInterfaceTieIsReportedOncePerTenSecondsAndTheSocketIsUsed) {
  asio::io_context io;
  base::ManualClock clock;
  base::ThrottledWarnings warnings(clock);
  velt::testing::CapturedOutput capture;
  refused_ties = 0;
  for (int i = 0; i < 3; ++i) {
    auto socket = open_direct_udp_socket(io.get_executor(), warnings, kGateway, 0, &refuse_tie);
    ASSERT_TRUE(socket.ok()) << socket.error().display();
    EXPECT_TRUE((*socket)->is_open());
    EXPECT_NE((*socket)->local_endpoint().port(), 0);
  }
  EXPECT_EQ(refused_ties, 3);
  EXPECT_EQ(capture.err(),
            "tun-udp: direct UDP socket could not be tied to the interface of gateway 192.0.2.1 (Operation not "
            "permitted (os error 1)); its datagrams follow the routing table\n");
  // Without a gateway there is nothing to tie to.
  auto plain = open_direct_udp_socket(io.get_executor(), warnings, std::nullopt, 0, &refuse_tie);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(refused_ties, 3);
}

}  // namespace
}  // namespace velt::client
