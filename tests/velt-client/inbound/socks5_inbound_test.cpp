/*
 * Drives the SOCKS5 connection handler, and in two tests the HTTP one, over real loopback sockets
 * with tunnel operations that never leave the process. A test takes its operations, lets
 * connect_handler start a handler on the accepted end, then plays the application on the client
 * end and compares raw bytes. The fixture owns what the handlers share: routing rules, counters,
 * the fake upstream and the log of opens. Joining the handler comes before its result, the log or
 * the counters are checked, since it runs concurrently with the test. The UDP test brings its own
 * multiplexed connection on a second thread instead of the fake upstream.
 */
#include "inbound/socks5_inbound.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "inbound/fake_tunnel.hpp"
#include "inbound/http_inbound.hpp"
#include "process_handles.hpp"
#include "upstream/fake_upstream.hpp"
#include "velt/client/inbound/http_head.hpp"
#include "velt/client/inbound/socks5_codec.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using routing::ActionConfig;
using routing::RuleConfig;
using velt::testing::run_async_test;
using velt::testing::spawn;
using namespace tunnel_test;
using namespace std::chrono_literals;
using namespace std::string_literals;
constexpr auto kWatchdog = 20s;

// Version 5, one method offered, method 0 (no authentication). The s suffix keeps the trailing
// zero byte; a plain literal converted to std::string would stop before it.
const std::string kGreeting = "\x05\x01\x00"s;
const std::string kMethodChoice = "\x05\x00"s;

std::string socks_reply(std::uint8_t rep) { return "\x05"s + char(rep) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

// A CONNECT request for a name target.
std::string connect_name(const std::string& name, std::uint16_t port) {
  // The name's length travels in a single byte, so a name must not exceed 255 bytes. The port goes
  // high byte first: 443 is 0x01BB, sent as 01 BB.
  return "\x05\x01\x00\x03"s + char(name.size()) + name + char(port >> 8) + char(port & 0xff);
}

struct Socks5InboundTest : ::testing::Test {
  // Declared before `shared`, which keeps raw pointers into it: members are destroyed in reverse
  // order, so the counters outlive their user.
  ProcessHandles process;
  std::shared_ptr<RuntimeConfig> config;
  InboundShared shared;
  // Null until tunnel_ops() has run; each call puts a new fake in its place, so what it recorded
  // belongs to the latest call.
  std::shared_ptr<FakeUpstream> a;
  std::shared_ptr<TunnelLog> log = std::make_shared<TunnelLog>();

  void SetUp() override {
    // Removed from the environment so that the shell running the tests has no say through it; one
    // test compares standard error to the letter.
    unsetenv("VELT_VERBOSE_ROUTES");
    config = pooltest::two_upstreams();
    routing::RoutingConfig routing;
    // Names that no rule matches, such as example.test, go to upstream "a", the one id that
    // fake_ops is given.
    routing.default_action = ActionConfig{"proxy", "a"};
    routing.rules.push_back(rule(&RuleConfig::match_domain_exact, "localhost", ActionConfig{"block", {}}));
    routing.rules.push_back(rule(&RuleConfig::match_domain_suffix, "localhost", ActionConfig{"block", {}}));
    routing.rules.push_back(rule(&RuleConfig::match_cidr, "127.0.0.2/32", ActionConfig{"block", {}}));
    routing.rules.push_back(rule(&RuleConfig::match_domain_exact, "block.test", ActionConfig{"block", {}}));
    auto built = routing::build_rule_engine(routing, "a", config->upstream_ids());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a missing
    // rule set. It also guards the value() taken from `built` below.
    ASSERT_TRUE(built.ok()) << built.error();
    shared.config = config;
    shared.upstream_table = std::make_shared<UpstreamTable>(process.upstream_table(config));
    shared.rule_set = std::make_shared<routing::RuleSet>(std::move(built).value());
    shared.fake_ips =
        std::make_shared<dns::FakeIpPool>(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
    shared.counters = &process.counters();
    shared.game_udp_refusals = &process.observations.game_udp_refusals;
  }

  // To be awaited inside the test's coroutine, before `a` is touched. The log is handed on as it
  // is, so it goes on collecting over several calls.
  awaitable<InboundTunnelOps> tunnel_ops() {
    a = co_await start_fake(0);
    co_return fake_ops({{"a", a}}, log);
  }

  // Lets go of the fake's held items and of its connection handle. Tests call it as their last
  // step inside the coroutine, while the event loop still runs; without a fake it does nothing.
  void stop() {
    if (!a) return;
    a->held.clear();
    a->client = veil::MuxDispatcher();
  }
};

struct Conn {
  tcp::socket client;
  velt::testing::Spawned<InboundResult> handler;
};

// A loopback connection whose accepted end is served by the SOCKS5 handler
// (or, with `http`, by the HTTP handler) over the given tunnel operations.
awaitable<Conn> connect_handler(const InboundShared& shared, InboundTunnelOps ops, bool http = false) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  // The acceptor listens from its construction on, so the kernel completes this connect through
  // the backlog. That is why one coroutine can connect first and accept afterwards without waiting
  // on itself.
  co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(use_awaitable);
  if (http) {
    auto env = std::make_shared<HttpInboundEnv>(HttpInboundEnv{velt::testing::real_clock(), std::move(ops)});
    // The lambda captures nothing on purpose: captures would live in the lambda object, which is
    // gone once connect_handler returns, while parameters are kept in the coroutine's frame. The
    // shared_ptr parameter thereby keeps the environment alive for the handler, which gets it by
    // reference. `shared` stays a reference and must outlive the handler.
    auto run = [](tcp::socket s, const InboundShared& sh, std::shared_ptr<HttpInboundEnv> e) -> awaitable<InboundResult> {
      co_return co_await serve_http_proxy_conn(std::move(s), sh, std::nullopt, *e);
    };
    co_return Conn{std::move(client), spawn(ex, run(std::move(accepted), shared, env))};
  }
  auto env = std::make_shared<Socks5InboundEnv>(Socks5InboundEnv{velt::testing::real_clock(), std::move(ops)});
  auto run = [](tcp::socket s, const InboundShared& sh, std::shared_ptr<Socks5InboundEnv> e) -> awaitable<InboundResult> {
    co_return co_await serve_socks5_conn(std::move(s), sh, std::nullopt, *e);
  };
  // The handler is started, not awaited, so the caller can act as the client while it runs.
  co_return Conn{std::move(client), spawn(ex, run(std::move(accepted), shared, env))};
}

TEST_F(Socks5InboundTest, TunnelConnectCarriesTheEarlyBytesAndRelaysBothWays) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto conn = co_await connect_handler(shared, co_await tunnel_ops());
    // Greeting, request and first payload go out in one write, without waiting for the method
    // choice, so the payload can already be there when the stream is opened.
    co_await send_text(conn.client, kGreeting + connect_name("example.test", 443) + "early");
    EXPECT_EQ(co_await read_exactly(conn.client, 2), kMethodChoice);
    EXPECT_EQ(co_await read_exactly(conn.client, 10), "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"s);
    // The fake upstream's first frame, then the echo of what follows.
    EXPECT_EQ(co_await read_exactly(conn.client, 5), "hello");
    // These 4 bytes and the 5 of "early" make up the 9 that the sent counter must show at the end.
    co_await send_text(conn.client, "ping");
    EXPECT_EQ(co_await read_exactly(conn.client, 4), "ping");
    // Only the sending direction ends, so the rest of the tunnel's answer could still arrive; the
    // empty read then shows that nothing but the echo came.
    conn.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(conn.client), "");
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    EXPECT_EQ(log->opens, std::vector<std::string>{"open SOCKS TCP stream|a"});
    EXPECT_EQ(a->opened.size(), 1u);
    // EXPECT_EQ does not stop the test, so the size is checked again before indexing.
    if (!a->opened.empty()) {
      EXPECT_EQ(a->opened[0].target, net::TargetAddr::from_domain("example.test"));
      EXPECT_EQ(a->opened[0].port, 443);
      EXPECT_EQ(base::as_text(a->opened[0].initial_data), "early");
    }
    // The early bytes and the "ping" went up the tunnel.
    EXPECT_EQ(process.count(obs::Counter::data_bytes_sent), 9u);
    stop();
  });
}

TEST_F(Socks5InboundTest, ClientThatSendsNothingStillGetsItsReply) {
  // The early-data window bounds the read itself: a client that waits for the
  // reply before sending gets it, and the stream opens without early data.
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    // Taken once for all rounds: each connection gets a copy of the operations over the same fake,
    // which is how its list of opens reaches 20.
    auto ops = co_await tunnel_ops();
    for (int round = 0; round < 20; ++round) {
      auto conn = co_await connect_handler(shared, ops);
      co_await send_text(conn.client, kGreeting + connect_name("quiet.test", 80));
      EXPECT_EQ(co_await read_exactly(conn.client, 12), kMethodChoice + "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"s);
      // Take the upstream's first bytes too: closing with them unread would reset the connection.
      EXPECT_EQ(co_await read_exactly(conn.client, 5), "hello");
      conn.client.close();
      EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    }
    EXPECT_EQ(a->opened.size(), 20u);
    for (const auto& open : a->opened) EXPECT_TRUE(open.initial_data.empty());
    stop();
  });
}

// How the application ends its connection on the proxy port is how the
// tunnel stream ends: a TCP reset resets the stream (the server must not take
// a cut-off upload for a whole one), an orderly end ends it in order. Through
// SOCKS5 and through HTTP CONNECT.
TEST_F(Socks5InboundTest, LocalResetResetsTheTunnelStream) {
  struct Case {
    bool http;
    bool reset;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.http ? "HTTP CONNECT" : "SOCKS5") + (c.reset ? ", reset" : ", orderly end"));
    run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
      auto ops = co_await tunnel_ops();
      a->answer = Answer::Record;
      auto conn = co_await connect_handler(shared, ops, c.http);
      if (c.http) {
        co_await send_text(conn.client, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
        // Reads exactly the reply head and the 5 bytes of "hello", not to the end, because the
        // connection has to stay open for the upload.
        EXPECT_EQ(co_await read_exactly(conn.client, kHttp200.size() + 5), std::string(kHttp200) + "hello");
      } else {
        co_await send_text(conn.client, kGreeting + connect_name("example.test", 443));
        EXPECT_EQ(co_await read_exactly(conn.client, 12),
                  kMethodChoice + "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"s);
        EXPECT_EQ(co_await read_exactly(conn.client, 5), "hello");
      }
      co_await send_text(conn.client, "part of an upload");
      if (c.reset) {
        // Lingering with a zero timeout makes close() send a reset instead of an orderly end.
        conn.client.set_option(asio::socket_base::linger(true, 0));
        conn.client.close();
      } else {
        // Ends the sending side in order but leaves reading open, so the handler's own end can be
        // seen as well.
        conn.client.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(conn.client), "");
      }
      (void)co_await conn.handler.join();
      // The fake may notice the stream's end later than the handler returns, so the record is read
      // only once `ended` says it is there.
      CO_ASSERT(co_await velt::testing::yield_until([&] { return a->ended.load() == 1; }));
      EXPECT_EQ(a->ends[0], c.reset ? "reset" : "fin");
      stop();
    });
  }
}

TEST_F(Socks5InboundTest, OpenFailureAnswersGeneralFailure) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ops = co_await tunnel_ops();
    // Set before the connection is made, so that the open this connection asks for already meets
    // the error.
    a->open_error = lookup_failure("no stream for you");
    auto conn = co_await connect_handler(shared, ops);
    co_await send_text(conn.client, kGreeting + connect_name("example.test", 443));
    // Reading to the end also checks that the handler closes after the refusal: 2 bytes of method
    // choice, 10 of reply, nothing more.
    EXPECT_EQ(co_await read_to_end(conn.client), kMethodChoice + socks_reply(1));
    // A failed open is the handler's error result, unlike a refused or blocked target, which ends
    // with "ok" in the next test.
    EXPECT_EQ(result_text(co_await conn.handler.join()), "open stream failed: no stream for you");
    stop();
  });
}

TEST_F(Socks5InboundTest, HostileTargetNamesThroughSocks5AndHttp) {
  // With localhost and 127.0.0.2 blocked: a name with a control character is
  // refused before the route decision (nothing printed, nothing opened), and
  // every numeric spelling of 127.0.0.2 is decided as that address.
  struct Case {
    // A std::string keeps its length, so names with a zero byte inside reach the handler whole;
    // the s suffix on those literals serves the same end.
    std::string name;
    // 1 is a general failure, used for malformed names; 2 means not allowed by the rules, used for
    // blocked targets.
    std::uint8_t socks_rep;
    std::string_view http_reply;
    std::string line;  // the one line printed, if any
  } cases[] = {
      {"localhost\0"s, 1, kHttp400, ""},
      {"localhost\0.example.test"s, 1, kHttp400, ""},
      {"x.localhost\0"s, 1, kHttp400, ""},
      {"a.test\nwarn: upstream health: circuit breaker tripped", 1, kHttp400, ""},
      {"a.test\r", 1, kHttp400, ""},
      {"a\tb.test", 1, kHttp400, ""},
      {"a\x1b[2J.test", 1, kHttp400, ""},
      {"a\x7f.test", 1, kHttp400, ""},
      {"a\xc2\x9b.test", 1, kHttp400, ""},
      {"127.0.0.2", 2, kHttp403, "route 127.0.0.2:80 -> block"},
      {"2130706434", 2, kHttp403, "route 127.0.0.2:80 -> block"},
      {"0x7f000002", 2, kHttp403, "route 127.0.0.2:80 -> block"},
      {"127.2", 2, kHttp403, "route 127.0.0.2:80 -> block"},
      {"0177.0.0.2", 2, kHttp403, "route 127.0.0.2:80 -> block"},
      {"127.0.2", 2, kHttp403, "route 127.0.0.2:80 -> block"},
      {"localhost", 2, kHttp403, "route localhost:80 -> block"},
  };
  // The numeric spellings all give one address: 2130706434 is 127 * 2^24 + 2, which is 0x7f000002;
  // 0177 is octal for 127; in "127.2" the last part fills the remaining three bytes, in "127.0.2"
  // the remaining two.
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failure message shows the name instead of
    // sending it raw to the terminal.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
      auto ops = co_await tunnel_ops();
      velt::testing::CapturedOutput capture;
      auto socks = co_await connect_handler(shared, ops);
      // SOCKS5 sends the name with its length in front, so even CR and LF arrive as part of it.
      co_await send_text(socks.client, kGreeting + connect_name(c.name, 80));
      EXPECT_EQ(co_await read_to_end(socks.client), kMethodChoice + socks_reply(c.socks_rep));
      EXPECT_EQ(result_text(co_await socks.handler.join()), "ok");
      const std::string socks_err = capture.err();
      // The whole output is compared, so an additional line fails too. The expected line holds the
      // address in its dotted form, however the client spelled it.
      EXPECT_EQ(socks_err, c.line.empty() ? "" : c.line + "\n");

      // CR and LF end an HTTP line; the name is then cut at them.
      if (c.name.find_first_of("\r\n") != std::string::npos) {
        // co_return leaves the coroutine of this case only, and the loop goes on; the fake must
        // therefore be released here too.
        stop();
        co_return;
      }
      // The three places where an HTTP request can name its target: the CONNECT authority, the
      // Host header and an absolute URI. Port 80 throughout keeps the expected route line the same
      // as for SOCKS5.
      const std::string heads[] = {"CONNECT " + c.name + ":80 HTTP/1.1\r\n\r\n",
                                   "GET / HTTP/1.1\r\nHost: " + c.name + ":80\r\n\r\n",
                                   "GET http://" + c.name + ":80/ HTTP/1.1\r\n\r\n"};
      for (const auto& head : heads) {
        velt::testing::CapturedOutput capture;
        auto http = co_await connect_handler(shared, ops, true);
        co_await send_text(http.client, head);
        EXPECT_EQ(co_await read_to_end(http.client), c.http_reply) << head;
        EXPECT_EQ(result_text(co_await http.handler.join()), "ok");
        EXPECT_EQ(capture.err(), c.line.empty() ? "" : c.line + "\n") << head;
      }
      EXPECT_TRUE(a->opened.empty()) << "nothing reaches the tunnel";
      stop();
    });
  }
}

// The server side of a UDP association: READY with `assoc_id`, then every
// datagram comes back to its sender with "echo:" in front, until the stream ends.
awaitable<void> serve_udp_association(veil::MuxDispatcher server, std::uint32_t assoc_id) {
  // No stream means the connection ended first. The dispatcher is a by-value parameter, so this
  // coroutine's frame holds it while the stream is served.
  std::optional<veil::MuxStream> s = co_await server.accept_stream();
  if (!s) co_return;
  auto ready = veil::encode_twxp_control(veil::TwxpControl{veil::TwxpControl::UdpAssocReady{assoc_id}});
  if (!ready.ok() || !(co_await s->send(std::move(ready).value())).ok()) co_return;
  for (;;) {
    // An absent item, an end of stream and a reset all finish the loop.
    veil::MuxItem item = co_await s->recv();
    if (!item || item->kind != veil::MuxEvent::Kind::Data) break;
    auto datagram = veil::decode_twxp_datagram(item->data);
    if (!datagram.ok()) break;
    // Sized once and filled in place: "echo:" and then the datagram.
    constexpr std::string_view kPrefix = "echo:";
    base::Bytes payload(kPrefix.size() + datagram->payload.size());
    std::copy(kPrefix.begin(), kPrefix.end(), payload.begin());
    std::copy(datagram->payload.begin(), datagram->payload.end(), payload.begin() + kPrefix.size());
    // Target and port are sent back unchanged, so to the application the answer seems to come from
    // the address it wrote to.
    auto back = veil::encode_twxp_datagram(veil::TwxpDatagram{assoc_id, datagram->target, datagram->port, payload});
    if (!back.ok() || !(co_await s->send(std::move(back).value())).ok()) break;
  }
  (void)co_await s->close();
}

// The association's stream lives on a connection whose home is another
// scheduler, run by a thread of its own: the association moves there with
// its control connection and its UDP socket, and datagrams still go both
// ways until the control connection ends it.
TEST_F(Socks5InboundTest, UdpAssociationOnAStreamOfAnotherSchedulerRelaysBothWays) {
  asio::io_context home(1);
  // Without the guard run() would return as soon as it found nothing to do, possibly before the
  // test had posted any work.
  auto keep = asio::make_work_guard(home);
  std::thread home_thread([&home] { home.run(); });
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto [client_end, server_end] = base::make_duplex_pipe(home.get_executor());
    auto client = veil::MuxDispatcher::create(
        home.get_executor(), std::make_unique<veil::AsioMuxTransport<base::DuplexPipe>>(std::move(client_end)),
        veil::MuxOptions{.clock = &velt::testing::real_clock()});
    auto server = veil::MuxDispatcher::create(
        home.get_executor(), std::make_unique<veil::AsioMuxTransport<base::DuplexPipe>>(std::move(server_end)),
        veil::MuxOptions{.clock = &velt::testing::real_clock()});
    asio::co_spawn(home, serve_udp_association(std::move(server), 7), asio::detached);
    InboundTunnelOps ops;
    // The lambda holds its own handle to the client dispatcher, and it is mutable because a
    // by-copy capture would otherwise be const. The opened tunnel gets a further copy of the
    // handle.
    ops.open_dedicated = [client](base::Bytes request, std::string,
                                  std::string upstream) mutable -> awaitable<base::Result<OpenedTunnel, TunnelOpenError>> {
      auto s = co_await client.open_stream(std::move(request));
      if (!s.ok()) co_return base::err(TunnelOpenError::open("udp", std::move(s).error()));
      co_return OpenedTunnel{upstream, TunnelStream{std::move(*s), veil::Caps{}, client}};
    };

    auto conn = co_await connect_handler(shared, ops);
    co_await send_text(conn.client, kGreeting + "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s);
    EXPECT_EQ(co_await read_exactly(conn.client, 2), kMethodChoice);
    const std::string reply = co_await read_exactly(conn.client, 10);
    CO_ASSERT(reply.size() == 10u);
    // The first 8 bytes are fixed: success, IPv4, 127.0.0.1. The port after them is picked at run
    // time and decoded separately.
    EXPECT_EQ(reply.substr(0, 8), "\x05\x00\x00\x01\x7f\x00\x00\x01"s);
    // The casts to uint8_t matter where char is signed: a byte such as 0x88 would otherwise be
    // sign-extended and spoil the port. Bytes 13 88 in hex give 5000.
    const auto bound_port = static_cast<std::uint16_t>((std::uint8_t(reply[8]) << 8) | std::uint8_t(reply[9]));

    asio::ip::udp::socket app(co_await asio::this_coro::executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::ip::udp::endpoint relay(asio::ip::address_v4::loopback(), bound_port);
    // Nothing has to listen at this target on port 5000: the datagrams are answered at the far end
    // of the tunnel, and the address only has to come back intact.
    const net::TargetAddr target = net::TargetAddr::ipv4({127, 0, 0, 1});
    for (const std::string payload : {"first", "second"}) {
      auto datagram = encode_socks_udp_datagram(target, 5000, pooltest::bytes_of(payload));
      CO_ASSERT(datagram.ok());
      co_await app.async_send_to(asio::buffer(*datagram), relay, use_awaitable);
      std::array<std::uint8_t, 512> buf{};
      asio::ip::udp::endpoint from;
      const std::size_t n = co_await app.async_receive_from(asio::buffer(buf), from, use_awaitable);
      // The answer must arrive from the very port that the reply announced, not from another
      // socket.
      EXPECT_EQ(from, relay);
      auto decoded = decode_socks_udp_datagram(base::ByteSpan(buf.data(), n));
      auto* back = std::get_if<SocksUdpDatagram>(&decoded);
      CO_ASSERT(back != nullptr);
      EXPECT_EQ(back->target, target);
      EXPECT_EQ(back->port, 5000);
      EXPECT_EQ(base::as_text(back->payload), "echo:" + payload);
    }
    // Ending the TCP control connection is what ends the association; the UDP socket says nothing
    // about it.
    conn.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(conn.client), "");
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
  });
  // The guard has to go before the join: while it exists, run() does not return and join() would
  // wait forever.
  keep.reset();
  home_thread.join();
}

}  // namespace
}  // namespace velt::client
