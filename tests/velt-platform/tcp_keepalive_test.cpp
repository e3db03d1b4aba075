/*
 * Sets keepalive times on real TCP sockets and reads them back from the kernel, which shows how
 * milliseconds become whole seconds.
 */
#include "velt/platform/tcp_keepalive.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velt::platform {
namespace {

using namespace std::chrono_literals;

// Gives -1 when the option cannot be read, a value that no expected time equals.
int read_option(asio::ip::tcp::socket& s, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, name, &value, &len) != 0) return -1;
  return value;
}

TEST(TcpKeepalive, IdleTimeInWholeSecondsAndZeroIntervalLeftAlone) {
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx, asio::ip::tcp::v4());
  s.set_option(asio::socket_base::keep_alive(true));
  // Read first, so the test need not assume the system's default interval.
  const int interval_before = read_option(s, TCP_KEEPINTVL);
  ASSERT_TRUE(set_tcp_keepalive_timing(s, 25000ms, 0ms));
  EXPECT_EQ(read_option(s, TCP_KEEPIDLE), 25);
  EXPECT_EQ(read_option(s, TCP_KEEPINTVL), interval_before);

  ASSERT_TRUE(set_tcp_keepalive_timing(s, 1500ms, 3000ms));
  EXPECT_EQ(read_option(s, TCP_KEEPIDLE), 2);  // rounded up
  EXPECT_EQ(read_option(s, TCP_KEEPINTVL), 3);
  ASSERT_TRUE(set_tcp_keepalive_timing(s, 0ms, 0ms));
  EXPECT_EQ(read_option(s, TCP_KEEPIDLE), 1);  // at least a second
}

TEST(TcpKeepalive, ClosedSocketIsRefused) {
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx);
  // A socket built without a protocol has not been opened, so there is no descriptor to set
  // options on.
  EXPECT_FALSE(set_tcp_keepalive_timing(s, 25000ms, 0ms));
}

}  // namespace
}  // namespace velt::platform
