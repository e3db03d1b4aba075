#include "velt/client/relay/direct_egress.hpp"
#include "velt/client/relay/tunnel_relay.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include "silent_listener.hpp"
#include "velt/base/duplex_pipe.hpp"
#include "velt/platform/direct_connect.hpp"
#include "velt/tun/channel_stream.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using base::Bytes;
using velt::testing::run_async_test;
using velt::testing::spawn;
using velt::testing::yield_until;
using namespace std::chrono_literals;

constexpr auto kWatchdog = 20000ms;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The counters one test's relays count into, and what they counted.
struct CounterDelta {
  obs::TransportCounters counters;
  std::uint64_t sent() const { return counters.get(obs::Counter::data_bytes_sent); }
  std::uint64_t received() const { return counters.get(obs::Counter::data_bytes_received); }
};

// Reads until the end of the stream (or an error).
template <class S>
awaitable<std::string> read_to_end(S& s) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

template <class S>
awaitable<void> write_all(S& s, std::string_view data) {
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), use_awaitable);
}

// A connected pair of loopback sockets: the application's end and the end
// the proxy hands to the code under test.
struct SocketPair {
  tcp::socket app;
  tcp::socket proxy;
};
awaitable<SocketPair> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket app(ex);
  co_await app.async_connect(acceptor.local_endpoint(), use_awaitable);
  tcp::socket proxy = co_await acceptor.async_accept(use_awaitable);
  co_return SocketPair{std::move(app), std::move(proxy)};
}

net::TargetAddr loopback_target() { return net::TargetAddr::ipv4({127, 0, 0, 1}); }

std::uint16_t refused_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// --- connect_direct ---------------------------------------------------------

// Reads until the stream ends; the data and how it ended (eof for an
// orderly end).
template <class S>
awaitable<std::pair<std::string, std::error_code>> read_until_end(S& s) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return std::pair{out, ec};
  }
}


TEST(DirectEgress, ClientHalfCloseStillGetsTheWholeResponse) {
  CounterDelta delta;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto pair = co_await socket_pair();
    auto relay = spawn(ex, connect_direct(std::move(pair.proxy), text("GET "), loopback_target(),
                                          target.local_endpoint().port(), velt::testing::real_clock(), delta.counters));
    tcp::socket origin = co_await target.async_accept(use_awaitable);

    co_await write_all(pair.app, "/index");
    pair.app.shutdown(tcp::socket::shutdown_send);
    // The origin sees the initial bytes, the request and the end of it ...
    EXPECT_EQ(co_await read_to_end(origin), "GET /index");
    // ... and its answer still reaches the half-closed client.
    co_await write_all(origin, "200 OK, all of it");
    origin.close();
    EXPECT_EQ(co_await read_to_end(pair.app), "200 OK, all of it");
    auto result = co_await relay.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  });
  EXPECT_EQ(delta.sent(), 10u);
  EXPECT_EQ(delta.received(), 17u);
}

TEST(DirectEgress, TargetHalfCloseLetsTheClientFinish) {
  CounterDelta delta;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto pair = co_await socket_pair();
    // A name target goes through the system resolver.
    auto relay = spawn(ex, connect_direct(std::move(pair.proxy), {}, net::TargetAddr::from_domain("localhost"),
                                          target.local_endpoint().port(), velt::testing::real_clock(), delta.counters));
    tcp::socket origin = co_await target.async_accept(use_awaitable);

    co_await write_all(origin, "220 banner");
    origin.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(pair.app), "220 banner");
    // The client's direction keeps running after the target's end.
    co_await write_all(pair.app, "QUIT");
    pair.app.close();
    EXPECT_EQ(co_await read_to_end(origin), "QUIT");
    auto result = co_await relay.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  });
  EXPECT_EQ(delta.sent(), 4u);
  EXPECT_EQ(delta.received(), 10u);
}

TEST(DirectEgress, RefusalsAndConnectErrors) {
  const auto port = refused_port();
  struct Case {
    const char* what;
    net::TargetAddr target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"IPv6 literal", net::TargetAddr::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "IPv6 direct target is disabled in VELT IPv4-only mode"},
      // A name whose only answer is an IPv6 address.
      {"IPv6-only name", net::TargetAddr::from_domain("::1"), "no IPv4 addresses resolved"},
      {"refused", loopback_target(), "Connection refused (os error 111)"},
      {"refused by name", net::TargetAddr::from_domain("localhost"), "Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    CounterDelta delta;
    run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
      auto pair = co_await socket_pair();
      auto result =
          co_await connect_direct(std::move(pair.proxy), text("early"), c.target, port, velt::testing::real_clock(), delta.counters);
      EXPECT_FALSE(result.ok()) << c.what;
      if (!result.ok()) {
        EXPECT_EQ(result.error().display(), c.error) << c.what;
        EXPECT_EQ(result.error().kind(), EgressError::Kind::Io) << c.what;
      }
      // The client connection was released with the call, with a reset: the
      // client may have been told the connection stands already, and an
      // orderly end would read as an empty, complete transfer.
      auto [rest, how] = co_await read_until_end(pair.app);
      EXPECT_EQ(rest, "") << c.what;
      EXPECT_EQ(how, asio::error::connection_reset) << c.what << ": " << how.message();
    });
    EXPECT_EQ(delta.sent(), 0u) << c.what;
  }
}

// A target that never answers, by address or by name: the connect gives up
// at the direct connect limit on the clock, not before, with a timeout, and
// the client's connection (which may hold a success reply already) is reset.
TEST(DirectEgress, SilentTargetEndsAtTheConnectLimitWithAReset) {
  for (const auto& target : {loopback_target(), net::TargetAddr::from_domain("localhost")}) {
    SCOPED_TRACE(target.kind == net::TargetAddr::Kind::Domain ? "by name" : "by address");
    base::ManualClock clock;
    CounterDelta delta;
    run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      velt::testing::SilentListener silent(ex);
      auto pair = co_await socket_pair();
      auto relay = spawn(ex, connect_direct(std::move(pair.proxy), text("early"), target,
                                            silent.acceptor.local_endpoint().port(), clock,
                                            delta.counters));
      std::function<bool()> connecting = [&] { return clock.pending_alarms() == 1; };
      EXPECT_TRUE(co_await yield_until(connecting));
      clock.advance(platform::direct_connect_limit() - 1s);
      EXPECT_EQ(clock.pending_alarms(), 1u) << "the limit is not up yet";
      EXPECT_FALSE(relay.done());
      clock.advance(1s);
      auto result = co_await relay.join();
      EXPECT_FALSE(result.ok());
      if (!result.ok()) {
        EXPECT_EQ(result.error().display(), "Connection timed out (os error 110)");
      }
      auto [rest, how] = co_await read_until_end(pair.app);
      EXPECT_EQ(rest, "");
      EXPECT_EQ(how, asio::error::connection_reset) << how.message();
    });
    EXPECT_EQ(delta.sent(), 0u);
  }
}

TEST(DirectEgress, CopyErrorCountsNothingButTheInitialBytes) {
  CounterDelta delta;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto pair = co_await socket_pair();
    auto relay = spawn(ex, connect_direct(std::move(pair.proxy), text("hello"), loopback_target(),
                                          target.local_endpoint().port(), velt::testing::real_clock(), delta.counters));
    tcp::socket origin = co_await target.async_accept(use_awaitable);
    std::array<char, 5> got{};
    co_await asio::async_read(origin, asio::buffer(got), use_awaitable);
    co_await write_all(origin, "partial answer");
    std::array<char, 14> answer{};
    co_await asio::async_read(pair.app, asio::buffer(answer), use_awaitable);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "partial answer");
    // The origin resets the connection.
    origin.set_option(asio::socket_base::linger(true, 0));
    origin.close();
    auto result = co_await relay.join();
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error().display(), "Connection reset by peer (os error 104)");
    }
  });
  EXPECT_EQ(delta.sent(), 5u);
  EXPECT_EQ(delta.received(), 0u);
}

// How the target ends its connection is how the client's ends: a reset
// stays a reset (the client must not take a cut transfer for a whole one),
// an orderly end stays orderly.
TEST(DirectEgress, TargetResetReachesTheClientAsAReset) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "target resets" : "target ends in order");
    run_async_test(2, kWatchdog, [reset]() -> awaitable<void> {
      obs::TransportCounters counters;
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor target(ex, {asio::ip::make_address("127.0.0.1"), 0});
      auto pair = co_await socket_pair();
      auto relay = spawn(ex, connect_direct(std::move(pair.proxy), {}, loopback_target(),
                                            target.local_endpoint().port(), velt::testing::real_clock(), counters));
      tcp::socket origin = co_await target.async_accept(use_awaitable);
      co_await write_all(origin, "first part");
      std::array<char, 10> got{};
      co_await asio::async_read(pair.app, asio::buffer(got), use_awaitable);
      if (reset) origin.set_option(asio::socket_base::linger(true, 0));
      origin.close();
      auto [rest, how] = co_await read_until_end(pair.app);
      EXPECT_EQ(rest, "");
      if (reset) {
        EXPECT_EQ(how, asio::error::connection_reset) << how.message();
      } else {
        EXPECT_EQ(how, asio::error::eof) << how.message();
        pair.app.shutdown(tcp::socket::shutdown_send);  // the client ends too
      }
      auto result = co_await relay.join();
      EXPECT_EQ(result.ok(), !reset);
    });
  }
}

// Both directions at once, each more than the sockets' buffers hold, so
// that writes have to wait for room: every byte arrives, in order, and is
// counted.
TEST(DirectEgress, BulkBothWaysArrivesWholeAndCounted) {
  constexpr std::size_t kSize = 8u << 20;
  auto pattern = [](std::size_t salt) {
    std::string s(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 7 + salt) % 251);
    return s;
  };
  const std::string up = pattern(1);
  const std::string down = pattern(2);
  CounterDelta delta;
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor target(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto pair = co_await socket_pair();
    auto relay = spawn(ex, connect_direct(std::move(pair.proxy), {}, loopback_target(), target.local_endpoint().port(),
                                          velt::testing::real_clock(), delta.counters));
    tcp::socket origin = co_await target.async_accept(use_awaitable);
    auto send_then_end = [](tcp::socket& s, const std::string& data) -> awaitable<void> {
      co_await write_all(s, data);
      s.shutdown(tcp::socket::shutdown_send);
    };
    auto uploading = spawn(ex, send_then_end(pair.app, up));
    auto downloading = spawn(ex, send_then_end(origin, down));
    auto at_origin = spawn(ex, read_to_end(origin));
    const std::string at_app = co_await read_to_end(pair.app);
    co_await uploading.join();
    co_await downloading.join();
    EXPECT_TRUE(co_await at_origin.join() == up);
    EXPECT_TRUE(at_app == down);
    auto result = co_await relay.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  });
  EXPECT_EQ(delta.sent(), kSize);
  EXPECT_EQ(delta.received(), kSize);
}

TEST(DirectEgress, ErrorTexts) {
  EXPECT_EQ(EgressError::mux(veil::MuxError::closed()).display(), "dispatcher closed");
  EXPECT_EQ(EgressError::mux(veil::MuxError::closed()).debug(), "Mux(Closed)");
  EXPECT_EQ(EgressError::io(no_ipv4_resolved_error()).debug(),
            "Io(Error { kind: NotFound, message: \"no IPv4 addresses resolved\" })");
}

// --- relay_bidirectional ----------------------------------------------------

veil::MuxOptions quiet_options() {
  veil::MuxOptions o;
  o.keepalive_period = std::chrono::hours(1);
  o.clock = &velt::testing::real_clock();
  return o;
}

// A multiplexed connection over an in-process pipe: the client side opens
// a stream, the test plays the upstream with the accepted side.
struct Tunnel {
  veil::MuxDispatcher client;
  veil::MuxDispatcher server;
  veil::MuxStream local_side;   // handed to the relay
  veil::MuxStream remote_side;  // the upstream's end

  static awaitable<Tunnel> open() {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = base::make_duplex_pipe(ex);
    Tunnel t;
    t.client = veil::MuxDispatcher::create(std::move(a), quiet_options());
    t.server = veil::MuxDispatcher::create(std::move(b), quiet_options());
    auto opened = co_await t.client.open_stream(text("open"));
    if (!opened.ok()) throw std::runtime_error("open_stream failed");
    t.local_side = std::move(opened).value();
    auto accepted = co_await t.server.accept_stream();
    if (!accepted) throw std::runtime_error("accept_stream failed");
    t.remote_side = std::move(*accepted);
    co_return t;
  }
  // Releases everything and waits for both drivers to end.
  awaitable<void> shut() {
    local_side = veil::MuxStream();
    remote_side = veil::MuxStream();
    client = veil::MuxDispatcher();
    const bool ended = co_await yield_until([this] { return server.driver_ended(); });
    EXPECT_TRUE(ended);
    server = veil::MuxDispatcher();
  }
};

// Data received on a stream until its end-of-stream; "<reset>" or "<gone>"
// appended when it ends otherwise.
awaitable<std::string> recv_to_end(veil::MuxStream& s) {
  std::string out;
  for (;;) {
    auto item = co_await s.recv();
    if (!item) co_return out + "<gone>";
    if (item->kind == veil::MuxEvent::Kind::Fin) co_return out;
    if (item->kind == veil::MuxEvent::Kind::Reset) co_return out + "<reset>";
    out += str(item->data);
  }
}

using RelayResult = base::Result<void, EgressError>;

// A relay between a pipe (the client's end is `app`) and a tunnel stream,
// started with `pending`.
struct PipeRelay {
  Tunnel t;
  base::DuplexPipe app;
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  velt::testing::Spawned<RelayResult> relay;

  static awaitable<PipeRelay> start(obs::TransportCounters& counters,
                                    std::optional<veil::MuxEvent> pending = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    PipeRelay r;
    r.t = co_await Tunnel::open();
    auto [app, proxy] = base::make_duplex_pipe(ex);
    r.app = std::move(app);
    r.relay = spawn(ex, relay_bidirectional(std::move(proxy), std::move(r.t.local_side), std::move(pending), r.abort,
                                            counters));
    co_return r;
  }
};

// Payloads already queued behind the first one come with it, as pieces in
// order, up to the gathering limit; the end of the stream behind them is
// kept for the read after.
TEST(Relay, TunnelReadsGatherQueuedPayloads) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    Tunnel t = co_await Tunnel::open();
    const std::size_t frames = TunnelEnd::kGatherPieces + 3;
    for (std::size_t i = 0; i < frames; ++i) {
      EXPECT_TRUE((co_await t.remote_side.send(text(std::string(1 + i, static_cast<char>('a' + i))))).ok());
    }
    EXPECT_TRUE((co_await t.remote_side.close()).ok());
    // Frames are handled in order: once the control message behind them is
    // here, every payload and the end are queued on the stream.
    EXPECT_TRUE((co_await t.server.send_control(text("after"))).ok());
    EXPECT_TRUE(co_await t.client.recv_control());

    TunnelEnd end(t.local_side, std::nullopt, counters);
    std::vector<std::size_t> pieces_per_read;
    std::string got;
    for (int reads = 0; reads < 10; ++reads) {
      RelayRead r = co_await end.read();
      if (r.kind != RelayRead::Kind::Data) {
        EXPECT_EQ(r.kind, RelayRead::Kind::End);
        break;
      }
      if (r.pieces.empty()) {
        pieces_per_read.push_back(1);
        got += std::string(r.data.begin(), r.data.end());
      } else {
        EXPECT_TRUE(r.data.empty());
        pieces_per_read.push_back(r.pieces.size());
        for (auto piece : r.pieces) got += std::string(piece.begin(), piece.end());
      }
    }
    std::string sent;
    for (std::size_t i = 0; i < frames; ++i) sent += std::string(1 + i, static_cast<char>('a' + i));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(pieces_per_read, (std::vector<std::size_t>{TunnelEnd::kGatherPieces, 3}));
    co_await t.shut();
  });
}

// A socket end writes pieces together, however many there are, in order.
TEST(Relay, SocketEndWritesPiecesInOrder) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    auto pair = co_await socket_pair();
    using End = LocalEnd<tcp::socket>;
    End end(pair.proxy, 4096, End::Shutdown::ErrorFails);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back(std::to_string(i) + ";");
    std::vector<base::ByteSpan> pieces;
    std::string whole;
    for (const auto& t : texts) {
      pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
      whole += t;
    }
    EXPECT_FALSE(co_await end.write_pieces(pieces));
    EXPECT_FALSE(co_await end.end_writes());
    EXPECT_EQ(co_await read_to_end(pair.app), whole);
  });
}

TEST(Relay, TcpClientHalfCloseBothWays) {
  CounterDelta delta;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Tunnel t = co_await Tunnel::open();
    auto pair = co_await socket_pair();
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto relay = spawn(ex, relay_bidirectional(std::move(pair.proxy), std::move(t.local_side), std::nullopt, abort,
                                               delta.counters));

    co_await write_all(pair.app, "request");
    pair.app.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await recv_to_end(t.remote_side), "request");
    // The upstream answers after the client's end-of-stream.
    EXPECT_TRUE((co_await t.remote_side.send(text("response"))).ok());
    EXPECT_TRUE((co_await t.remote_side.close()).ok());
    EXPECT_EQ(co_await read_to_end(pair.app), "response");
    RelayResult result = co_await relay.join();
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(abort->load());
    co_await t.shut();
  });
  EXPECT_EQ(delta.sent(), 7u);
  EXPECT_EQ(delta.received(), 8u);
}

// The connection carrying the stream lives on another scheduler (its home
// thread): the relay runs there, the socket is handed over to it, and bytes
// still flow both ways and end in order.
TEST(Relay, RunsOnTheHomeOfTheStreamsConnection) {
  asio::io_context home(1);
  auto keep = asio::make_work_guard(home);
  std::thread home_thread([&home] { home.run(); });
  std::vector<const asio::execution_context*> relay_contexts;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    obs::TransportCounters counters;
    auto ex = co_await asio::this_coro::executor;
    Tunnel t = co_await asio::co_spawn(home, Tunnel::open(), use_awaitable);
    EXPECT_EQ(&asio::query(t.local_side.executor(), asio::execution::context), &home);
    auto pair = co_await socket_pair();
    tcp::socket moved = move_to_context(std::move(pair.proxy), home.get_executor());
    relay_contexts.push_back(&asio::query(moved.get_executor(), asio::execution::context));
    tcp::socket stays = move_to_context(std::move(moved), home.get_executor());  // already there
    relay_contexts.push_back(&asio::query(stays.get_executor(), asio::execution::context));
    auto relay = spawn(ex, relay_bidirectional(std::move(stays), std::move(t.local_side), std::nullopt, nullptr,
                                               counters));

    co_await write_all(pair.app, "request");
    pair.app.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await recv_to_end(t.remote_side), "request");
    EXPECT_TRUE((co_await t.remote_side.send(text("response"))).ok());
    EXPECT_TRUE((co_await t.remote_side.close()).ok());
    EXPECT_EQ(co_await read_to_end(pair.app), "response");
    RelayResult result = co_await relay.join();
    EXPECT_TRUE(result.ok());
    co_await t.shut();
  });
  keep.reset();
  home_thread.join();
  ASSERT_EQ(relay_contexts.size(), 2u);
  EXPECT_EQ(relay_contexts[0], &home);
  EXPECT_EQ(relay_contexts[1], &home);
}

// A relay runs apart while the relays under way, each with its share of its
// connection's driver, need no more threads than the workers.
TEST(Relay, RunsApartWhileTheRelaysAndTheirDriversFitTheWorkers) {
  struct Case {
    std::size_t live, on_connection, workers;
    bool apart;
  };
  const std::vector<Case> cases{
      // One stream per connection: a relay and a driver each, so half the workers.
      {1, 1, 8, true}, {4, 1, 8, true}, {5, 1, 8, false},
      // All on one connection: every relay but the one that would fill the last thread.
      {7, 7, 8, true}, {8, 8, 8, false}, {2, 2, 2, false}, {1, 1, 2, true},
      // Two streams per connection: a relay and half a driver each.
      {5, 2, 8, true}, {6, 2, 8, false},
      // A count of 0 (the stream's connection just went) counts as one stream.
      {4, 0, 8, true}, {5, 0, 8, false},
      // No worker set: always on the connection's thread.
      {1, 1, 0, false}, {1, 8, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::relay_runs_apart(c.live, c.on_connection, c.workers), c.apart)
        << c.live << " live, " << c.on_connection << " on the connection, " << c.workers << " workers";
  }
}

// With a worker set, a relay whose connection carries only its stream runs
// apart from that connection while the relays under way are at most half the
// workers: where it was started, or on a worker when it was started on the
// connection's own thread. Beyond that it runs on the connection's thread.
TEST(Relay, PlacementFollowsTheRelaysUnderWay) {
  struct Case {
    std::size_t live;
    bool started_on_connection;
    enum { Here, Connection, Worker } expected;
  };
  const std::vector<Case> cases{
      {1, false, Case::Here},       {2, false, Case::Here},   {3, false, Case::Connection},
      {1, true, Case::Worker},      {2, true, Case::Worker},  {3, true, Case::Connection},
  };
  // The relays are placed from the workers, where the set is found: the
  // tunnel's connection lives on the last, relays not started on the
  // connection start on the second.
  base::WorkerThreads workers(4);
  std::thread workers_thread([&workers] { workers.run(); });
  const asio::any_io_executor home = workers.executor(3);
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    const asio::any_io_executor ex = workers.executor(1);
    Tunnel t = co_await asio::co_spawn(home, Tunnel::open(), use_awaitable);
    for (const Case& c : cases) {
      // (No SCOPED_TRACE: the coroutine may resume on the other thread.)
      const std::string label = std::to_string(c.live) + " live, started on the connection: " +
                                (c.started_on_connection ? "yes" : "no");
      auto where = c.started_on_connection ? home : ex;
      const asio::any_io_executor chosen =
          co_await asio::co_spawn(where, detail::relay_home(t.local_side, c.live), use_awaitable);
      const auto* context = &asio::query(chosen, asio::execution::context);
      switch (c.expected) {
        case Case::Here:
          EXPECT_EQ(context, &asio::query(ex, asio::execution::context)) << label;
          break;
        case Case::Connection:
          EXPECT_EQ(context, &asio::query(home, asio::execution::context)) << label;
          break;
        case Case::Worker: {
          bool on_worker = false;
          for (std::size_t i = 0; i < workers.size(); ++i) {
            on_worker = on_worker || context == &asio::query(workers.executor(i), asio::execution::context);
          }
          EXPECT_TRUE(on_worker) << label;
          EXPECT_NE(context, &asio::query(home, asio::execution::context)) << label << ": apart from the connection";
          break;
        }
      }
    }
    co_await asio::co_spawn(home, t.shut(), use_awaitable);
  });
  workers.stop();
  workers_thread.join();
}

TEST(Relay, ResetWhileTheClientSendsEndsWithSuccessAndSetsTheFlag) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    auto ex = co_await asio::this_coro::executor;
    PipeRelay r = co_await PipeRelay::start(counters);
    auto& [t, app, abort, relay] = r;
    // The client keeps sending (bounded) until its pipe is released.
    auto writer = spawn(ex, [](base::DuplexPipe& app) -> awaitable<int> {
      const Bytes chunk(4096, 0x5A);
      for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await asio::async_write(app, asio::buffer(chunk), as_tuple(use_awaitable));
        if (ec) co_return i;
      }
      co_return -1;
    }(app));
    auto first = co_await t.remote_side.recv();
    EXPECT_TRUE(first && first->kind == veil::MuxEvent::Kind::Data);
    // The upstream resets the stream: releasing it unclosed sends RST.
    t.remote_side = veil::MuxStream();
    RelayResult result = co_await relay.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
    EXPECT_TRUE(abort->load());
    // The relay released its end: the client's writes now fail.
    EXPECT_GE(co_await writer.join(), 0);
    co_await t.shut();
  });
}

TEST(Relay, PendingItemsComeFirst) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    PipeRelay r = co_await PipeRelay::start(counters, veil::MuxEvent::data_of(text("early ")));
    auto& [t, app, abort, relay] = r;
    EXPECT_TRUE((co_await t.remote_side.send(text("later"))).ok());
    EXPECT_TRUE((co_await t.remote_side.close()).ok());
    EXPECT_EQ(co_await read_to_end(app), "early later");
    app.close();
    EXPECT_EQ(co_await recv_to_end(t.remote_side), "");
    EXPECT_TRUE((co_await relay.join()).ok());
    co_await t.shut();
  });
}

TEST(Relay, PendingEndOfStreamWaitsForTheClient) {
  CounterDelta delta;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PipeRelay r = co_await PipeRelay::start(delta.counters, veil::MuxEvent::fin());
    auto& [t, app, abort, relay] = r;
    // The local sending side is shut down at once ...
    EXPECT_EQ(co_await read_to_end(app), "");
    // ... but the relay goes on while the client still talks.
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(use_awaitable);
    EXPECT_FALSE(relay.done());
    co_await write_all(app, "tail");
    app.shutdown_send();
    EXPECT_EQ(co_await recv_to_end(t.remote_side), "tail");
    EXPECT_TRUE((co_await relay.join()).ok());
    co_await t.shut();
  });
  EXPECT_EQ(delta.sent(), 4u);
  EXPECT_EQ(delta.received(), 0u);
}

TEST(Relay, PendingResetEndsAtOnce) {
  run_async_test(1, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    PipeRelay r = co_await PipeRelay::start(counters, veil::MuxEvent::reset());
    auto& [t, app, abort, relay] = r;
    RelayResult result = co_await relay.join();
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(abort->load());
    EXPECT_EQ(co_await read_to_end(app), "");
    co_await t.shut();
  });
}

TEST(Relay, LocalWriteFailureIsTheRelaysError) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    PipeRelay r = co_await PipeRelay::start(counters);
    auto& [t, app, abort, relay] = r;
    app.close();  // the client goes away entirely
    EXPECT_EQ(co_await recv_to_end(t.remote_side), "");
    EXPECT_TRUE((co_await t.remote_side.send(text("answer nobody reads"))).ok());
    RelayResult result = co_await relay.join();
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error().kind(), EgressError::Kind::Io);
      EXPECT_EQ(result.error().io_error()->kind(), base::IoErrorKind::BrokenPipe);
    }
    EXPECT_FALSE(abort->load());
    co_await t.shut();
  });
}

// A tunnel stream reset or lost while the relay runs ends the local TCP
// connection with a reset; the upstream's orderly end closes it in order.
TEST(Relay, TunnelEndReachesTheLocalConnectionAsItCame) {
  enum class End { Fin, Reset, Lost };
  for (End end : {End::Fin, End::Reset, End::Lost}) {
    SCOPED_TRACE(end == End::Fin ? "FIN" : end == End::Reset ? "RST" : "connection lost");
    run_async_test(2, kWatchdog, [end]() -> awaitable<void> {
      obs::TransportCounters counters;
      auto ex = co_await asio::this_coro::executor;
      Tunnel t = co_await Tunnel::open();
      auto pair = co_await socket_pair();
      auto relay = spawn(ex, relay_bidirectional(std::move(pair.proxy), std::move(t.local_side), std::nullopt, nullptr,
                                                 counters));
      EXPECT_TRUE((co_await t.remote_side.send(text("first part"))).ok());
      std::array<char, 10> got{};
      co_await asio::async_read(pair.app, asio::buffer(got), use_awaitable);
      switch (end) {
        case End::Fin:
          EXPECT_TRUE((co_await t.remote_side.close()).ok());
          break;
        case End::Reset:
          t.remote_side = veil::MuxStream();  // released unclosed: RST
          break;
        case End::Lost:
          t.remote_side = veil::MuxStream();
          t.server = veil::MuxDispatcher();  // the upstream side of the connection goes away
          break;
      }
      auto [rest, how] = co_await read_until_end(pair.app);
      EXPECT_EQ(rest, "");
      if (end == End::Fin) {
        EXPECT_EQ(how, asio::error::eof) << how.message();
        pair.app.shutdown(tcp::socket::shutdown_send);
      } else {
        EXPECT_EQ(how, asio::error::connection_reset) << how.message();
      }
      EXPECT_TRUE((co_await relay.join()).ok());
      if (end == End::Lost) {
        t.client = veil::MuxDispatcher();
      } else {
        co_await t.shut();
      }
    });
  }
}

// The application's end of an adapter-side connection ending in order
// ends the tunnel stream in order; its reset (the stream's reads fail with
// connection_reset) resets the tunnel stream, so that the upstream cannot
// take a cut-off upload for a complete one.
TEST(Relay, ApplicationEndReachesTheUpstreamAsItCame) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST" : "FIN");
    run_async_test(2, kWatchdog, [reset]() -> awaitable<void> {
      obs::TransportCounters counters;
      auto ex = co_await asio::this_coro::executor;
      Tunnel t = co_await Tunnel::open();
      auto parts = tun::ChannelStreamParts::create(ex);
      auto relay = spawn(ex, relay_bidirectional(std::move(parts.stream), std::move(t.local_side), std::nullopt,
                                                 parts.reset, counters));
      EXPECT_EQ(parts.to_flow.try_push(tun::ByteRun(Bytes{'u', 'p'})), tun::ChunkPush::Queued);
      auto first = co_await t.remote_side.recv();
      EXPECT_TRUE(first && first->kind == veil::MuxEvent::Kind::Data);
      if (reset) {
        parts.to_flow.reset();
      } else {
        parts.to_flow.close();
      }
      EXPECT_EQ(co_await recv_to_end(t.remote_side), reset ? "<reset>" : "");
      if (!reset) {
        EXPECT_TRUE((co_await t.remote_side.close()).ok());
      }
      RelayResult result = co_await relay.join();
      EXPECT_EQ(result.ok(), !reset);
      parts.from_flow.close();
      co_await t.shut();
    });
  }
}

// Payloads going to an adapter-side connection are lent, not copied: the
// endpoint takes the very buffers the frames were read into, and they go
// back to the connection's spares only once the endpoint is done with them.
TEST(Relay, AdapterEndKeepsTheTunnelsPayloadBuffersUntilItIsDone) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    auto ex = co_await asio::this_coro::executor;
    Tunnel t = co_await Tunnel::open();
    auto parts = tun::ChannelStreamParts::create(ex);
    auto relay = spawn(ex, relay_bidirectional(std::move(parts.stream), std::move(t.local_side), std::nullopt,
                                               parts.reset, counters));
    constexpr std::size_t kFrames = 3;
    for (std::size_t i = 0; i < kFrames; ++i) {
      EXPECT_TRUE((co_await t.remote_side.send(Bytes(8192, static_cast<std::uint8_t>('a' + i)))).ok());
    }
    EXPECT_TRUE((co_await t.remote_side.close()).ok());
    // Taken until the end, which the relay passes on after its read behind
    // the data: every payload has been through the relay by then.
    std::vector<tun::ByteRun> chunks;
    Bytes got;
    for (;;) {
      std::optional<tun::ByteRun> chunk = co_await parts.from_flow.async_take();
      if (!chunk) break;
      got.insert(got.end(), chunk->bytes().begin(), chunk->bytes().end());
      chunks.push_back(std::move(*chunk));
    }
    Bytes sent;
    for (std::size_t i = 0; i < kFrames; ++i) sent.insert(sent.end(), 8192, static_cast<std::uint8_t>('a' + i));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(t.client.spare_buffers(), 0u) << "the endpoint still holds them";
    chunks.clear();
    EXPECT_EQ(t.client.spare_buffers(), kFrames);
    parts.to_flow.close();
    EXPECT_TRUE((co_await relay.join()).ok());
    parts.from_flow.close();
    co_await t.shut();
  });
}

TEST(Relay, LostConnectionIsNotAnError) {
  run_async_test(2, kWatchdog, []() -> awaitable<void> {
    obs::TransportCounters counters;
    auto ex = co_await asio::this_coro::executor;
    // The upstream's end of the connection is a bare pipe end.
    auto [a, upstream_end] = base::make_duplex_pipe(ex);
    auto client = veil::MuxDispatcher::create(std::move(a), quiet_options());
    auto opened = co_await client.open_stream(text("open"));
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) co_return;
    auto [app, proxy] = base::make_duplex_pipe(ex);
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto relay = spawn(ex, relay_bidirectional(std::move(proxy), std::move(opened).value(), std::nullopt, abort, counters));
    upstream_end.close();  // the connection is lost
    RelayResult result = co_await relay.join();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
    EXPECT_TRUE(abort->load());
    EXPECT_EQ(co_await read_to_end(app), "");
    client = veil::MuxDispatcher();
  });
}

}  // namespace
}  // namespace velt::client
