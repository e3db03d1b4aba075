// Pooled tunnel streams end to end through the test upstream on loopback:
// streams to a loopback echo target, the upstream going away under them,
// and the pool coming back once the upstream is back.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "process_handles.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include "upstream_server.hpp"
#include "velt/client/relay/tunnel_open.hpp"
#include "velt/client/upstream/warm_pool.hpp"
#include "velt/veil/derivations.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Both ends share this text: the test upstream accepts it and the client config presents it. If
// the two differed, the streams this test needs would not open.
constexpr std::string_view kUuidText = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

// Pass port 0 to let the system choose one, to be read back with port() after start(); pass a
// known port to come back on it. The parse result is dereferenced unchecked, so kUuidText must
// stay a valid UUID.
peer::PeerOptions peer_options(std::uint16_t port) {
  peer::PeerOptions o;
  o.port = port;
  o.uuids = {*veil::parse_uuid(kUuidText)};
  return o;
}

// The id "peer" must match default_upstream, the name open_echo asks for and the key used with
// table->at(). A minimum pool size of 1 gives the single connection named in the warm-up line, and
// with 8 streams allowed per connection the test's three streams fit on it.
std::shared_ptr<RuntimeConfig> runtime_for(std::uint16_t port) {
  auto rt = std::make_shared<RuntimeConfig>();
  UpstreamConfig up;
  up.id = "peer";
  up.server = "127.0.0.1:" + std::to_string(port);
  up.sni = "test.local";
  up.uuid = std::string(kUuidText);
  rt->upstreams.push_back(up);
  rt->default_upstream = "peer";
  rt->pool_min_size = 1;
  rt->pool_max_size = 4;
  rt->pool_max_streams_per_conn = 8;
  return rt;
}

// A loopback TCP server that echoes every connection until its end.
class EchoTarget {
 public:
  explicit EchoTarget(const asio::any_io_executor& ex) : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Nothing joins this coroutine. close() ends it, because the pending accept then completes
    // with an error.
    asio::co_spawn(ex, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() {
    std::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  // The socket is taken by value, so the coroutine owns it and the connection closes when the loop
  // ends. as_tuple returns errors as values, so an ordinary end of file leaves the loop instead of
  // throwing.
  static asio::awaitable<void> echo(tcp::socket s) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      // async_write finishes only when all n bytes are out or an error occurs, so buf is free
      // again for the next read.
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so accepting goes on while earlier ones are still
      // open; the test holds three streams at once.
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  tcp::acceptor acceptor_;
};

base::Bytes connect_request(std::uint16_t port) {
  veil::TwxpRequest req;
  req.target = net::TargetAddr::ipv4({127, 0, 0, 1});
  req.port = port;
  return *veil::encode_twxp_request(req);
}

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Opens a stream to the echo target and checks that it echoes.
asio::awaitable<std::optional<TunnelStream>> open_echo(const UpstreamTable& table, const RuntimeConfig& config,
                                                       std::uint16_t echo_port, const std::string& greeting,
                                                       std::string* error = nullptr) {
  // The label "open test stream" turns up in the error text, and the test compares that prefix
  // word for word.
  auto opened = co_await open_tunnel_stream(connect_request(echo_port), "open test stream", "peer", table, config);
  if (!opened.ok()) {
    if (error) *error = opened.error().display();
    co_return std::nullopt;
  }
  EXPECT_EQ(opened->upstream, "peer");
  TunnelStream stream = std::move(opened->stream);
  // The upstream confirms the connect with an empty first frame.
  auto confirmed = co_await recv_first_frame_timed(stream.stream, (stream.caps.flags & kCapsConfirmsConnect) != 0);
  EXPECT_EQ(confirmed.status, base::ReceiveStatus::Item);
  // Only a failed open fills *error; a failed send returns std::nullopt and leaves it as it was.
  if (!(co_await stream.stream.send(bytes_of(greeting))).ok()) co_return std::nullopt;
  std::string echoed;
  // The echo may arrive in several Data events, so they are joined until the length matches. A
  // time-out, an end or another kind of event leaves the loop early, and the comparison below then
  // shows what did arrive.
  while (echoed.size() < greeting.size()) {
    auto got = co_await stream.stream.recv_for(5s);
    if (got.status != base::ReceiveStatus::Item || got.item->kind != veil::MuxEvent::Kind::Data) break;
    echoed.append(got.item->data.begin(), got.item->data.end());
  }
  EXPECT_EQ(echoed, greeting);
  co_return std::move(stream);
}

TEST(TunnelOpenPeer, StreamsResetWhenTheUpstreamGoesAwayAndThePoolRecovers) {
  auto server = std::make_unique<peer::TestUpstream>(peer_options(0));
  server->start();
  const std::uint16_t port = server->port();
  std::shared_ptr<RuntimeConfig> config = runtime_for(port);
  ProcessHandles process;
  auto table = std::make_shared<const UpstreamTable>(process.upstream_table(config));
  // The reference points into the table, which is declared outside the coroutine and so lives
  // through the whole run.
  UpstreamPool& pool = *table->at("peer");

  EXPECT_TRUE(velt::testing::run_async_test(2, 90s, [&]() -> asio::awaitable<void> {
    EchoTarget echo(co_await asio::this_coro::executor);
    // Capturing has to start before the warm-up, which prints the line checked next.
    velt::testing::CapturedOutput capture;
    co_await warm_upstream_pools(table);
    EXPECT_EQ(capture.out(),
              "velt-client warm pool: 1 pre-handshaked ShadeVeil connection(s) across 1 upstream(s)\n");

    std::vector<TunnelStream> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await open_echo(*table, *config, echo.port(), "hello " + std::to_string(i));
      if (s) streams.push_back(std::move(*s));
    }
    EXPECT_EQ(streams.size(), 3u);
    EXPECT_EQ(pool.connection_count(), 1u) << "all three share the warmed connection";

    // The upstream goes away: every open stream ends with a reset.
    server->stop();
    // open_echo has already read each greeting back in full, so the reset is the next item on each
    // stream.
    for (auto& s : streams) {
      auto end = co_await s.stream.recv_for(10s);
      EXPECT_EQ(end.status, base::ReceiveStatus::Item);
      EXPECT_TRUE(end.item && end.item->kind == veil::MuxEvent::Kind::Reset);
    }
    streams.clear();

    // While it is away, opening fails (two connection attempts).
    std::string error;
    auto down = co_await open_echo(*table, *config, echo.port(), "nobody", &error);
    EXPECT_FALSE(down.has_value());
    // rfind with position 0 tests for a prefix. The rest of the message is the cause of the
    // connection failure and is left open.
    EXPECT_EQ(error.rfind("open test stream: tunnel(peer) failed: open test stream: acquire upstream: ", 0), 0u)
        << error;
    EXPECT_EQ(pool.health().consecutive_failures, 2u);

    // Back on the same port: the next open connects anew and works.
    server = std::make_unique<peer::TestUpstream>(peer_options(port));
    server->start();
    auto again = co_await open_echo(*table, *config, echo.port(), "back again");
    EXPECT_TRUE(again.has_value());
    // One successful connection takes the count from 2 straight back to 0.
    EXPECT_EQ(pool.health().consecutive_failures, 0u);
    EXPECT_EQ(pool.connection_count(), 1u) << "the dead connection was pruned, the new one pooled";

    // Let everything end: streams, pooled connections, the target.
    again.reset();
    pool.take_connections();
    echo.close();
    server->stop();
  }));
}

}  // namespace
}  // namespace velt::client
