#pragma once
// The client half the peer's own tests speak: a libssl TLS 1.3 client (an
// implementation independent of the product's), the auth record, and the
// project's multiplexer on top. Plus loopback echo targets.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <velt/base/result.hpp>
#include <velt/veil/auth_record.hpp>
#include <velt/veil/twxp.hpp>
#include <velt/veil/veil_mux.hpp>

#include "tls_client_fixture.hpp"
#include "upstream_server.hpp"
#include "wire_labels.hpp"
#include "real_clock.hpp"

namespace velt::peer::testing {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `body` on a fresh single-threaded io_context; fails the test when it
// has not finished within `limit` or threw.
inline void run_bounded(std::chrono::milliseconds limit, std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc;
  bool done = false;
  std::string failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    ioc.stop();  // whatever the body left waiting goes with the context
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      }
    }
  });
  ioc.run_for(limit);
  EXPECT_TRUE(done) << "test body did not finish within " << limit.count() << " ms";
  EXPECT_TRUE(failure.empty()) << failure;
}

// The libssl stream as the multiplexer's transport.
class SslTransport final : public veil::MuxTransport {
 public:
  explicit SslTransport(std::unique_ptr<TapStream> s, std::unique_ptr<HelloTap> tap,
                        std::unique_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), tap_(std::move(tap)), s_(std::move(s)) {}
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<std::error_code> write_all(base::ByteSpan data) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  void close() override {
    std::error_code ignored;
    s_->lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<HelloTap> tap_;
  std::unique_ptr<TapStream> s_;
};

struct ClientLink {
  veil::MuxDispatcher mux;
  base::Bytes exporter;
};

// Holds back the socket's partial segments (on) or lets them go (off), so
// that several writes reach the server in one piece.
inline void cork(asio::ip::tcp::socket& s, bool on) {
  const int v = on ? 1 : 0;
  ASSERT_EQ(::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v), 0);
}

// How connect_link makes its connection.
struct LinkOptions {
  // Whole transport frames written straight after the auth record, leaving
  // the socket together with it.
  base::ByteSpan behind_auth;
  // The TLS 1.3 suites the client offers (libssl's list syntax); empty: libssl's default.
  std::string suites;
  // The auth record's 26 bytes in two records of 13.
  bool auth_in_two_records = false;
};

// TLS (normalising the ServerHello in reality mode), auth record, then the
// multiplexer. Nothing of the capability exchange is done here.
inline asio::awaitable<base::Result<ClientLink, std::string>> connect_link(const TestUpstream& server,
                                                                          std::array<std::uint8_t, 16> uuid,
                                                                          LinkOptions options) {
  const base::ByteSpan behind_auth = options.behind_auth;
  auto ex = co_await asio::this_coro::executor;
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  if (!options.suites.empty() && SSL_CTX_set_ciphersuites(ctx->native_handle(), options.suites.c_str()) != 1)
    co_return base::err("no such suites: " + options.suites);
  auto tap = std::make_unique<HelloTap>();
  tap->normalize = server.options().mode == TlsMode::Reality;
  asio::ip::tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), server.port()}, use_tuple);
  if (cec) co_return base::err("connect: " + cec.message());
  auto stream = std::make_unique<TapStream>(TapSocket(std::move(sock), tap.get()), *ctx);
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return base::err("handshake: " + hec.message());
  const auto& l = wire_labels();
  base::Bytes mask(32);
  if (SSL_export_keying_material(stream->native_handle(), mask.data(), mask.size(),
                                 reinterpret_cast<const char*>(l.exporter_label.data()), l.exporter_label.size(),
                                 l.exporter_context.data(), l.exporter_context.size(), 1) != 1)
    co_return base::err(std::string("exporter failed"));
  auto wire = veil::encode_auth_record(uuid, std::span<const std::uint8_t, 32>(mask.data(), 32));
  base::Bytes record(wire.begin(), wire.end());
  if (!behind_auth.empty()) cork(stream->lowest_layer(), true);
  // Each write of the TLS stream is sealed as records of its own.
  const std::size_t cut = options.auth_in_two_records ? record.size() / 2 : record.size();
  for (std::size_t from = 0, to = cut; from < record.size(); from = to, to = record.size()) {
    auto [wec, n] = co_await asio::async_write(*stream, asio::buffer(record.data() + from, to - from), use_tuple);
    (void)n;
    if (wec) co_return base::err("auth record: " + wec.message());
  }
  if (!behind_auth.empty()) {
    auto [bec, m] = co_await asio::async_write(*stream, asio::buffer(behind_auth.data(), behind_auth.size()), use_tuple);
    (void)m;
    if (bec) co_return base::err("frames behind the auth record: " + bec.message());
    cork(stream->lowest_layer(), false);
  }
  auto transport = std::make_unique<SslTransport>(std::move(stream), std::move(tap), std::move(ctx));
  veil::MuxOptions mo;
  mo.max_streams = 64;
  mo.clock = &velt::testing::real_clock();
  co_return ClientLink{veil::MuxDispatcher::create(ex, std::move(transport), mo), std::move(mask)};
}

// With the default options. Not a coroutine itself: g++ 12 frees the
// default argument of a coroutine twice when the call is co_awaited.
inline asio::awaitable<base::Result<ClientLink, std::string>> connect_link(const TestUpstream& server,
                                                                          std::array<std::uint8_t, 16> uuid) {
  return connect_link(server, uuid, LinkOptions{});
}

// Ends a test's connection: the server goes away, so the client's driver
// sees the end of the stream and everything waiting on it unwinds.
inline asio::awaitable<void> close_link(TestUpstream& server, ClientLink& link) {
  server.stop();
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 200 && !link.mux.driver_ended(); ++i) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(use_tuple);
  }
  EXPECT_TRUE(link.mux.driver_ended());
}

// As TestUpstream::wait_for, but from a test body on the client's own
// io_context: it polls, so the client's tasks keep running meanwhile.
inline asio::awaitable<bool> eventually(const TestUpstream& server,
                                        std::function<bool(const PeerStats&)> done,
                                        std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(server.stats())) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(use_tuple);
  }
}

inline base::Bytes encode_control(const veil::TwxpControl& c) { return *veil::encode_twxp_control(c); }

// Receives the server's Caps and answers with the client's own.
inline asio::awaitable<std::optional<veil::Caps>> exchange_caps(veil::MuxDispatcher& mux) {
  auto payload = co_await mux.recv_control();
  if (!payload) co_return std::nullopt;
  auto msg = veil::decode_twxp_control(*payload);
  if (!msg.ok() || !msg->get<veil::Caps>()) co_return std::nullopt;
  const veil::TwxpControl mine{veil::Caps{0, 0xAF, 64, 262144, 1}};
  (void)co_await mux.send_control(encode_control(mine));
  co_return *msg->get<veil::Caps>();
}

// A loopback TCP echo server and a UDP echo socket, served on `ex`.
struct EchoTargets {
  asio::ip::tcp::acceptor tcp;
  asio::ip::udp::socket udp;
  explicit EchoTargets(const asio::any_io_executor& ex)
      : tcp(ex, {asio::ip::address_v4::loopback(), 0}), udp(ex, {asio::ip::address_v4::loopback(), 0}) {}
  std::uint16_t tcp_port() const { return tcp.local_endpoint().port(); }
  std::uint16_t udp_port() const { return udp.local_endpoint().port(); }
};

inline asio::awaitable<void> echo_tcp_connection(asio::ip::tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    (void)m;
    if (wec) break;
  }
  std::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> serve_echo_tcp(EchoTargets& t, int connections) {
  for (int i = 0; i < connections; ++i) {
    auto [ec, s] = co_await t.tcp.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(t.tcp.get_executor(), echo_tcp_connection(std::move(s)), asio::detached);
  }
}

inline asio::awaitable<void> serve_echo_udp(EchoTargets& t) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await t.udp.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec) co_return;
    (void)co_await t.udp.async_send_to(asio::buffer(buf.data(), n), from, use_tuple);
  }
}

inline veil::TwxpRequest loopback_request(std::uint8_t command, std::uint16_t port, base::Bytes data = {}) {
  veil::TwxpRequest r;
  r.command = command;
  r.target = net::TargetAddr::ipv4({127, 0, 0, 1});
  r.port = port;
  return veil::TwxpRequest::with_initial_data(std::move(r), std::move(data));
}

}  // namespace velt::peer::testing
