#include "velt/platform/socket_splice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace velt::platform {
namespace {

using asio::ip::tcp;

// Two connected loopback sockets.
struct Connected {
  tcp::socket here;
  tcp::socket away;
};
Connected connected(asio::io_context& ctx) {
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket here(ctx);
  here.connect(acceptor.local_endpoint());
  tcp::socket away = acceptor.accept();
  return {std::move(here), std::move(away)};
}

// Bytes go in at `in.here`, into the path from `in.away`, from the path to
// `out.here` and come out at `out.away`.
struct SocketSpliceTest : ::testing::Test {
  void SetUp() override {
    in.away.native_non_blocking(true);
    out.here.native_non_blocking(true);
    ASSERT_TRUE(path.has_value());
  }
  asio::io_context ctx;
  Connected in = connected(ctx);
  Connected out = connected(ctx);
  std::optional<SocketSplice> path = SocketSplice::open();
};

std::string read_exactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

TEST_F(SocketSpliceTest, CarriesBytesFromOneSocketToAnotherUntilTheEnd) {

  // Nothing there yet: nothing moves.
  auto got = path->take_from(in.away, 65536);
  EXPECT_EQ(got.error, asio::error::would_block);
  EXPECT_EQ(path->held(), 0u);

  asio::write(in.here, asio::buffer(std::string("first ")));
  asio::write(in.here, asio::buffer(std::string("second")));
  std::size_t taken = 0;
  for (int i = 0; i < 1000 && taken < 12; ++i) {  // the bytes may come in two steps
    got = path->take_from(in.away, 65536);
    if (got.error == asio::error::would_block) {
      in.away.wait(tcp::socket::wait_read);
      continue;
    }
    ASSERT_FALSE(got.error) << got.error.message();
    taken += got.bytes;
  }
  EXPECT_EQ(taken, 12u);
  EXPECT_EQ(path->held(), 12u);

  auto put = path->give_to(out.here);
  ASSERT_FALSE(put.error) << put.error.message();
  EXPECT_EQ(put.bytes, 12u);
  EXPECT_EQ(path->held(), 0u);
  EXPECT_EQ(read_exactly(out.away, 12), "first second");

  // The end of the input: no bytes and no error.
  in.here.shutdown(tcp::socket::shutdown_send);
  in.away.wait(tcp::socket::wait_read);
  got = path->take_from(in.away, 65536);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.bytes, 0u);
}

TEST_F(SocketSpliceTest, TakesNoMoreThanAskedAndGivesOnlyWhatTheReceiverTakes) {
  // A small send buffer on the way out and nobody reading at its far end.
  out.here.set_option(asio::socket_base::send_buffer_size(4096));
  out.away.set_option(asio::socket_base::receive_buffer_size(4096));

  const std::string data(1000, 'x');
  std::size_t given = 0;
  bool refused = false;
  for (int round = 0; round < 10000 && !refused; ++round) {
    if (path->held() == 0) {
      // At most 1000 bytes wait at the input at any time.
      if (in.away.available() == 0) asio::write(in.here, asio::buffer(data.data(), 1000));
      in.away.wait(tcp::socket::wait_read);
      auto got = path->take_from(in.away, 600);
      ASSERT_FALSE(got.error) << got.error.message();
      EXPECT_LE(got.bytes, 600u);
      EXPECT_GT(got.bytes, 0u);
    }
    auto put = path->give_to(out.here);
    if (put.error == asio::error::would_block) {
      refused = true;
    } else {
      ASSERT_FALSE(put.error) << put.error.message();
      given += put.bytes;
    }
  }
  // The receiver filled up: the path keeps what it could not give.
  EXPECT_TRUE(refused);
  EXPECT_GT(path->held(), 0u);
  EXPECT_GT(given, 0u);
}

TEST_F(SocketSpliceTest, GivingToAResetConnectionFails) {
  out.away.set_option(asio::socket_base::linger(true, 0));
  out.away.close();

  asio::write(in.here, asio::buffer(std::string("lost")));
  in.away.wait(tcp::socket::wait_read);
  ASSERT_FALSE(path->take_from(in.away, 65536).error);
  out.here.wait(tcp::socket::wait_error);
  auto put = path->give_to(out.here);
  EXPECT_TRUE(put.error == asio::error::connection_reset || put.error == asio::error::broken_pipe)
      << put.error.message();
  EXPECT_EQ(put.bytes, 0u);
}

}  // namespace
}  // namespace velt::platform
