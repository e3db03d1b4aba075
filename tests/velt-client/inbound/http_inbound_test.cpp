/*
 * Drives the HTTP proxy handler over loopback sockets and checks what the client reads, what the
 * handler returns and what the far side received. The fixture's rules send names to tunnel `a` by
 * default, block block.test and connect loopback targets directly. Tunnel tests swap the openers
 * for fake_ops and move the first-frame wait by hand on the log's manual clock; direct tests run a
 * small origin server. The last test uses the pools' own openers. The handler is joined before the
 * state it changed is inspected.
 */
#include "inbound/http_inbound.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "velt/base/duplex_pipe.hpp"
#include "velt/client/inbound/http_head.hpp"
#include "velt/obs/transport_counters.hpp"
#include "inbound/fake_tunnel.hpp"
#include "process_handles.hpp"
#include "upstream/fake_upstream.hpp"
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
// Bounds each run_async_test call. The head limit test and the first-frame waits run on manual
// clocks, so a test that gets this far is stuck rather than slow.
constexpr auto kWatchdog = 20s;

// ------------------------------------------------------------ fixture

struct HttpInboundTest : ::testing::Test {
  // `shared` keeps raw pointers into this object, so it is declared first: members are destroyed
  // in reverse order, and the target outlives its holder.
  ProcessHandles process;
  std::shared_ptr<RuntimeConfig> config;
  InboundShared shared;

  // Tests that loop over cases call this again to get a new config and upstream table, and with
  // them failure counts that start at zero. Whatever a test sets on `config` must come after the
  // call, because the object is replaced.
  void SetUp() override {
    // Some tests compare stderr exactly, so a value inherited from the shell must not reach them.
    unsetenv("VELT_VERBOSE_ROUTES");
    config = pooltest::two_upstreams();
    routing::RoutingConfig routing;
    routing.default_action = ActionConfig{"proxy", "a"};
    routing.rules.push_back(rule(&RuleConfig::match_domain_exact, "block.test", ActionConfig{"block", {}}));
    routing.rules.push_back(rule(&RuleConfig::match_cidr, "127.0.0.0/8", ActionConfig{"direct", {}}));
    // The CIDR rule above is for addresses; the name localhost has its own rule so that a request
    // by name goes direct too.
    routing.rules.push_back(rule(&RuleConfig::match_domain_exact, "localhost", ActionConfig{"direct", {}}));
    auto ids = config->upstream_ids();
    auto built = routing::build_rule_engine(routing, "a", ids);
    ASSERT_TRUE(built.ok()) << built.error();
    rebuild(std::move(built).value());
  }

  void rebuild(routing::RuleSet rules) {
    // The config is shared, not copied, so a fallback that a test sets later is visible through
    // `shared` as well.
    shared.config = config;
    shared.upstream_table = std::make_shared<UpstreamTable>(process.upstream_table(config));
    shared.rule_set = std::make_shared<routing::RuleSet>(std::move(rules));
    shared.fake_ips = std::make_shared<dns::FakeIpPool>(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
    shared.counters = &process.counters();
    shared.game_udp_refusals = &process.observations.game_udp_refusals;
  }

  // Reads the current table, so the count begins again after each rebuild.
  std::uint32_t failures(const char* id) const { return shared.upstream_table->at(id)->health().consecutive_failures; }
};

// One proxied connection: the socket on which the test plays the client, and the running handler,
// whose result join() returns.
struct Conn {
  tcp::socket client;
  velt::testing::Spawned<InboundResult> handler;
};

// A loopback connection whose accepted end is served by the handler.
awaitable<Conn> connect_handler(const InboundShared& shared, const HttpInboundEnv& env) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  // Connecting before accepting works within one coroutine because the listening socket completes
  // the handshake from its backlog.
  co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(use_awaitable);
  // The handler is started but not awaited. Callers keep `shared` and `env` alive until they have
  // joined it.
  auto handler = spawn(ex, serve_http_proxy_conn(std::move(accepted), shared, std::nullopt, env));
  co_return Conn{std::move(client), std::move(handler)};
}

// ------------------------------------------------------------ refusals

TEST_F(HttpInboundTest, RefusalsAnswerWithTheirStatusAndEndQuietly) {
  const std::string huge_head = "GET http://a.test/ HTTP/1.1\r\nX: " + std::string(kHttpHeadLimit, 'x') + "\r\n\r\n";
  // The terminator ends at byte 8190; sent after a first short piece, the
  // read that brings it also brings bytes past the limit.
  const std::string near_limit = "GET http://a.test/ HTTP/1.1\r\nX: " + std::string(8190 - 36, 'x') + "\r\n\r\n";
  // The 36 subtracted above is 32 bytes of request line and `X: ` plus 4 of terminator, which
  // makes 8190. With 200 more the client sends 8390 bytes, so the head itself fits the limit but
  // the buffered total does not.
  const std::string head_then_more = near_limit + std::string(200, 'y');
  struct Case {
    std::string name, sent, reply;
    std::size_t pause_after = 0;  // bytes sent before a short pause
  } cases[] = {
      {"head over the limit", huge_head, std::string(kHttp408)},
      {"terminator among more than 8192 bytes", head_then_more, std::string(kHttp408), 100},
      {"end of stream inside the head", "GET http://a.test/ HTTP/1.1\r\nHost: a", std::string(kHttp408)},
      {"two parts", "GET /\r\n\r\n", std::string(kHttp400)},
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::string(kHttp400)},
      {"only empty Host values", "GET / HTTP/1.1\r\nHost:\r\nHost:  \r\n\r\n", std::string(kHttp400)},
      {"other scheme", "GET https://a.test/ HTTP/1.1\r\n\r\n", std::string(kHttp400)},
      {"not UTF-8", "GET http://a.test/\xff HTTP/1.1\r\n\r\n", std::string(kHttp400)},
      {"bracketed IPv6 CONNECT", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", std::string(kHttp502)},
      {"bare IPv6 CONNECT", "CONNECT 2001:db8::1 HTTP/1.1\r\n\r\n", std::string(kHttp502)},
      {"unassigned fake IP", "CONNECT 198.18.0.9:443 HTTP/1.1\r\n\r\n", std::string(kHttp502)},
      {"unassigned fake IP, plain", "GET http://198.19.255.254/ HTTP/1.1\r\n\r\n", std::string(kHttp502)},
      {"blocked CONNECT", "CONNECT block.test:443 HTTP/1.1\r\n\r\n", std::string(kHttp403)},
      {"blocked plain request", "GET / HTTP/1.1\r\nHost: block.test\r\n\r\n", std::string(kHttp403)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
      // The tunnel operations stay default-constructed: these requests are to be answered before a
      // tunnel is opened.
      HttpInboundEnv env{velt::testing::real_clock(), {}};
      auto conn = co_await connect_handler(shared, env);
      std::string_view sent = c.sent;
      if (c.pause_after) {
        co_await send_text(conn.client, sent.substr(0, c.pause_after));
        sent.remove_prefix(c.pause_after);
        // Gives the handler time to read the first 100 bytes alone, so the terminator arrives in a
        // later read.
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(use_awaitable);
      }
      co_await send_text(conn.client, sent);
      // The case is picked by its name, so the two spellings must stay equal. Only the sending
      // side is shut: the handler sees the end of the stream and its 408 can still come back.
      if (c.name == "end of stream inside the head") conn.client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_to_end(conn.client), c.reply);
      // A refusal counts as a handled connection, so the result is ok and not an error.
      EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    });
  }
}

TEST_F(HttpInboundTest, SilentClientGets408WhenTheHeadLimitPasses) {
  base::ManualClock clock;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    HttpInboundEnv env{clock, {}};
    auto conn = co_await connect_handler(shared, env);
    co_await send_text(conn.client, "GET http://a.test/ HTTP/1.1\r\n");
    // The alarm must be set before the clock moves. Otherwise the limit would be measured from the
    // advanced time and the two steps below would not reach it.
    EXPECT_TRUE(co_await velt::testing::yield_until([&] { return clock.pending_alarms() > 0; }));
    clock.advance(4900ms);
    // Lets the handler run, so that a limit ending too early would show up as a finished handler.
    for (int i = 0; i < 100; ++i) co_await velt::testing::yield_now();
    EXPECT_FALSE(conn.handler.done()) << "the limit covers the whole head: 5 s";
    // 4900 ms and 100 ms make exactly 5 s, at which the limit has passed. The request line
    // received earlier did not extend it.
    clock.advance(100ms);
    EXPECT_EQ(co_await read_to_end(conn.client), kHttp408);
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
  });
}

// ------------------------------------------------------------ tunnel

struct TunnelScenario {
  std::shared_ptr<FakeUpstream> a, b;
  std::shared_ptr<TunnelLog> log = std::make_shared<TunnelLog>();
  // The handler's own clock is real here, while the waits for a first frame run on the manual
  // clock in `log`.
  HttpInboundEnv env{velt::testing::real_clock(), {}};
};

// Starts both upstreams and keys them by the ids used in the routing config. The flags end up in
// the caps of each opened stream, from which the handler picks the long or the short wait.
awaitable<TunnelScenario> tunnels(std::uint32_t a_flags, std::uint32_t b_flags) {
  TunnelScenario t;
  t.a = co_await start_fake(a_flags);
  t.b = co_await start_fake(b_flags);
  t.env.tunnel = fake_ops({{"a", t.a}, {"b", t.b}}, t.log);
  co_return t;
}

// Ends the scenario: held streams are released and the client ends dropped, so that the serving
// side is not left waiting for more streams.
void stop(TunnelScenario& t) {
  for (auto* up : {&t.a, &t.b}) {
    (*up)->held.clear();
    (*up)->client = veil::MuxDispatcher();
  }
}

// Lets the wait for a first frame from `up`, which holds its stream and will
// never answer, run out: once it holds the stream and the handler waits on
// the clock, the clock passes the longest wait.
awaitable<void> expire_silent_wait(TunnelScenario& t, FakeUpstream& up) {
  // Both conditions are needed. The held stream shows that the upstream got the request, and the
  // pending alarm shows that the wait was measured from the time before the advance.
  std::function<bool()> waiting = [&] { return up.holding.load() > 0 && t.log->clock.pending_alarms() > 0; };
  EXPECT_TRUE(co_await velt::testing::yield_until(waiting)) << "no wait for a first frame began";
  // 400 ms also covers the short wait of 50 ms, so one step serves both kinds of upstream.
  t.log->clock.advance(kLongFirstFrameWait);
}

TEST_F(HttpInboundTest, PlainRequestTravelsInTheOpenRequestAndCountsOnce) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto t = co_await tunnels(0x20, 0x20);
    // The upstream's first frame is then empty, so the client has nothing to read before the end.
    t.a->confirm_data = "";
    const std::string body(500, 'b');
    const std::string sent =
        "POST http://example.test:8080/a?b HTTP/1.1\r\nHost: example.test:8080\r\nContent-Length: 500\r\n\r\n" + body;
    auto conn = co_await connect_handler(shared, t.env);
    co_await send_text(conn.client, sent);
    // The echo answers with the bytes of the open request: the rewritten head
    // and the body that came with it. The proxy writes nothing of its own.
    const std::string forwarded =
        "POST /a?b HTTP/1.1\r\nHost: example.test:8080\r\nContent-Length: 500\r\nConnection: close\r\n\r\n" + body;
    EXPECT_TRUE(co_await velt::testing::yield_until([&] { return t.a->opened_count.load() != 0; }));
    // The upstream sees the client's end, leaves its echo loop and closes its side, which brings
    // the end that read_to_end waits for.
    conn.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(conn.client), "");
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    EXPECT_EQ(t.a->opened.size(), 1u);
    // ASSERT macros use a plain return, which a coroutine does not allow, so the test checks with
    // EXPECT and leaves by co_return before indexing.
    if (t.a->opened.empty()) co_return;
    const veil::TwxpRequest& open = t.a->opened[0];
    EXPECT_EQ(open.command, veil::kTwxpCmdTcpConnect);
    EXPECT_EQ(open.target, net::TargetAddr::from_domain("example.test"));
    EXPECT_EQ(open.port, 8080);
    EXPECT_EQ(base::as_text(open.initial_data), forwarded);
    // The rewritten head is 87 bytes and the body 500, so the counter must read 587. A higher
    // number would mean that the data carried in the open request was counted again by the relay.
    EXPECT_EQ(process.count(obs::Counter::data_bytes_sent), forwarded.size());
    EXPECT_EQ(t.log->opens, std::vector<std::string>{"open HTTP proxy stream|a"});
    EXPECT_TRUE(t.log->long_waits.empty()) << "plain requests wait for no confirmation";
    stop(t);
  });
}

TEST_F(HttpInboundTest, PlainRequestRelaysTheResponse) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto t = co_await tunnels(0x20, 0x20);
    t.a->confirm_data = "HTTP/1.1 204 No Content\r\n\r\n";
    auto conn = co_await connect_handler(shared, t.env);
    co_await send_text(conn.client, "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n");
    // The response is 27 bytes: 23 of status line and 4 of line ends. Reading an exact count
    // matters because the connection stays open for the next exchange.
    EXPECT_EQ(co_await read_exactly(conn.client, 27), "HTTP/1.1 204 No Content\r\n\r\n");
    co_await send_text(conn.client, "more");
    EXPECT_EQ(co_await read_exactly(conn.client, 4), "more") << "later bytes are relayed unchanged";
    conn.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(conn.client), "");
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    stop(t);
  });
}

TEST_F(HttpInboundTest, FakeIpTargetIsRestoredToItsName) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto t = co_await tunnels(0x20, 0x20);
    // Uses the pool the handler looks in. The name is assigned in mixed case and must reach the
    // upstream in lower case, with the port from the request line unchanged.
    const auto fake = shared.fake_ips->assign("Video.Example.Test");
    auto conn = co_await connect_handler(shared, t.env);
    co_await send_text(conn.client, "CONNECT " + fake.to_string() + ":8443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await read_exactly(conn.client, kHttp200.size() + 5), std::string(kHttp200) + "hello");
    conn.client.shutdown(tcp::socket::shutdown_send);
    (void)co_await read_to_end(conn.client);
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    EXPECT_EQ(t.a->opened.size(), 1u);
    if (t.a->opened.empty()) co_return;
    EXPECT_EQ(t.a->opened[0].target, net::TargetAddr::from_domain("video.example.test"));
    EXPECT_EQ(t.a->opened[0].port, 8443);
    stop(t);
  });
}

// The CONNECT confirmations that end in a 200: the reply comes once the
// first frame arrived (or the short wait passed), a non-empty first frame is
// delivered first, and the connection then carries bytes both ways.
TEST_F(HttpInboundTest, ConnectConfirmations) {
  struct Case {
    std::string name;
    std::uint32_t caps_flags;
    Answer answer;
    std::string first_frame, delivered_first;
    bool long_wait;
  } cases[] = {
      {"data chunk", 0x20, Answer::Confirm, "hello", "hello", true},
      {"empty chunk", 0x20, Answer::Confirm, "", "", true},
      {"silent upstream without confirmations", 0x01, Answer::Silent, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
      auto t = co_await tunnels(c.caps_flags, 0x20);
      t.a->answer = c.answer;
      t.a->confirm_data = c.first_frame;
      auto conn = co_await connect_handler(shared, t.env);
      // Early bytes after the head travel in the open request.
      co_await send_text(conn.client, "connect user@tls.test HTTP/1.1\r\n\r\n\x16\x03");
      if (c.answer == Answer::Silent) co_await expire_silent_wait(t, *t.a);
      EXPECT_EQ(co_await read_exactly(conn.client, kHttp200.size() + c.delivered_first.size()),
                std::string(kHttp200) + c.delivered_first);
      // A silent upstream echoes nothing, so only the confirming cases can check that bytes pass
      // both ways.
      if (c.answer == Answer::Confirm) {
        co_await send_text(conn.client, "ping");
        EXPECT_EQ(co_await read_exactly(conn.client, 4), "ping");
      }
      conn.client.shutdown(tcp::socket::shutdown_send);
      if (c.answer == Answer::Silent) stop(t);  // the stream goes away: the relay ends
      EXPECT_EQ(co_await read_to_end(conn.client), "");
      EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
      EXPECT_EQ(t.log->long_waits, std::vector<bool>{c.long_wait});
      // An expired short wait is no failure: the silent upstream of the last case keeps a clean
      // health record and the client still got its 200.
      EXPECT_EQ(failures("a"), 0u);
      EXPECT_EQ(t.a->opened.size(), 1u);
      if (!t.a->opened.empty()) {
        EXPECT_EQ(t.a->opened[0].target, net::TargetAddr::from_domain("tls.test"));
        EXPECT_EQ(t.a->opened[0].port, 443);
        EXPECT_EQ(base::as_text(t.a->opened[0].initial_data), "\x16\x03");
      }
      stop(t);
    });
  }
}

// The CONNECT confirmation outcomes that end without a 200: what the
// client sees (nothing), the handler's error, the warning line, the openings
// and the health records.
TEST_F(HttpInboundTest, ConnectConfirmationFailures) {
  struct Case {
    std::string name;
    Answer a;
    std::optional<std::string> fallback;
    Answer b;
    std::string error;
    std::vector<std::string> opens;
    std::string warn;
  };
  const std::string label = "open HTTP CONNECT stream";
  const std::string warn = "warn: open HTTP CONNECT stream: tunnel(a) closed during HTTP CONNECT setup; "
                           "retrying fallback tunnel(b)\n";
  const std::string closed = "open stream failed: open HTTP CONNECT stream: tunnel(a) closed during HTTP CONNECT setup";
  const std::vector<std::string> only_a = {label + "|a"};
  const std::vector<std::string> both = {label + "|a", "retry:" + label + "|b"};
  // A retry needs a reset stream and a fallback other than the failed upstream. Silence under the
  // long wait ends the attempt even with `b` configured, so that case opens only `a` and prints no
  // warning.
  Case cases[] = {
      {"reset without fallback", Answer::Reset, std::nullopt, Answer::Confirm, closed, only_a, ""},
      {"fallback is the failed upstream", Answer::Reset, "a", Answer::Confirm, closed, only_a, ""},
      {"silent under the long wait", Answer::Silent, "b", Answer::Confirm,
       "open stream failed: open HTTP CONNECT stream: tunnel(a) did not confirm upstream connect within 10s", only_a,
       ""},
      {"fallback resets too", Answer::Reset, "b", Answer::Reset,
       "open stream failed: open HTTP CONNECT stream: fallback tunnel(b) closed during HTTP CONNECT setup", both, warn},
      {"fallback silent", Answer::Reset, "b", Answer::Silent,
       "open stream failed: open HTTP CONNECT stream: fallback tunnel(b) did not confirm upstream connect within 10s",
       both, warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh health records
    // Set after SetUp, which would otherwise replace the config and lose the value.
    config->fallback_upstream = c.fallback;
    run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
      auto t = co_await tunnels(0x20, 0x20);
      t.a->answer = c.a;
      t.b->answer = c.b;
      auto conn = co_await connect_handler(shared, t.env);
      // Capturing starts before the request is sent, so a warning printed early is caught as well.
      velt::testing::CapturedOutput capture;
      co_await send_text(conn.client, "CONNECT far.test:443 HTTP/1.1\r\n\r\n");
      // The expected text says 10s although the fake wait is 400 ms: the wording does not follow
      // the length of the wait used here.
      if (c.a == Answer::Silent) co_await expire_silent_wait(t, *t.a);
      if (c.fallback == "b" && c.b == Answer::Silent) co_await expire_silent_wait(t, *t.b);
      auto result = co_await conn.handler.join();
      const std::string err = capture.err();
      EXPECT_EQ(result_text(result), c.error);
      EXPECT_EQ(co_await read_to_end(conn.client), "") << "a tunnel failure gets no status reply";
      EXPECT_EQ(err, c.warn);
      EXPECT_EQ(t.log->opens, c.opens);
      // One failed attempt is one record for `a`, whether it was reset or stayed silent and
      // whatever the fallback did afterwards.
      EXPECT_EQ(failures("a"), 1u);
      EXPECT_EQ(failures("b"), 0u) << "no failure is recorded for the fallback";
      stop(t);
    });
  }
}

TEST_F(HttpInboundTest, ResetStreamIsRetriedOnTheFallback) {
  config->fallback_upstream = "b";
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto t = co_await tunnels(0x20, 0x01);
    t.a->answer = Answer::Reset;
    t.b->confirm_data = "";
    t.b->answer = Answer::Silent;
    auto conn = co_await connect_handler(shared, t.env);
    velt::testing::CapturedOutput capture;
    co_await send_text(conn.client, "CONNECT far.test:443 HTTP/1.1\r\n\r\n");
    // `b` was opened with flags 0x01 and so gets the short wait. Its expiry lets the CONNECT
    // succeed, whereas the long wait on `a` would have ended in an error.
    co_await expire_silent_wait(t, *t.b);
    EXPECT_EQ(co_await read_exactly(conn.client, kHttp200.size()), kHttp200)
        << "the fallback without confirmations passes its short wait";
    const std::string err = capture.err();
    EXPECT_EQ(err,
              "warn: open HTTP CONNECT stream: tunnel(a) closed during HTTP CONNECT setup; retrying fallback tunnel(b)\n");
    EXPECT_EQ(t.log->long_waits, (std::vector<bool>{true, false})) << "each wait follows its own stream's caps";
    EXPECT_EQ(failures("a"), 1u);
    EXPECT_EQ(t.b->opened.size(), 1u);
    // The handler has to keep the request bytes after the first opening, since the retry sends
    // them again.
    EXPECT_EQ(t.b->opened[0], t.a->opened.at(0)) << "the same open request";
    conn.client.shutdown(tcp::socket::shutdown_send);
    // `b` holds its stream and does not answer the client's end, so the stream must be released
    // before the read below can finish.
    stop(t);
    (void)co_await read_to_end(conn.client);
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
  });
}

TEST_F(HttpInboundTest, FailedOpeningEndsWithoutReply) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto t = co_await tunnels(0x20, 0x20);
    // The fake returns this error before it opens a stream. The expected text below shows the
    // nesting: the handler's prefix, the label, the tunnel and then the lookup text `boom`.
    t.a->open_error = TunnelOpenError::upstream_failed(false, "open HTTP proxy stream", "a", lookup_failure("boom"));
    auto conn = co_await connect_handler(shared, t.env);
    co_await send_text(conn.client, "GET http://far.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(result_text(co_await conn.handler.join()),
              "open stream failed: open HTTP proxy stream: tunnel(a) failed: boom");
    EXPECT_EQ(co_await read_to_end(conn.client), "");
    stop(t);
  });
}

// ------------------------------------------------------------ direct

// A one-connection origin on loopback: records what it receives until the
// request's end and answers with `reply`, then closes.
struct Origin {
  tcp::acceptor acceptor;
  std::string received;
};

// The origin does not parse the request: it replies after `expect` bytes. A count larger than what
// is sent would leave both sides waiting.
awaitable<void> serve_origin(std::shared_ptr<Origin> o, std::string reply, std::size_t expect) {
  tcp::socket s = co_await o->acceptor.async_accept(use_awaitable);
  o->received = co_await read_exactly(s, expect);
  co_await send_text(s, reply);
  // Only the sending side is shut, and the rest is read until the peer closes. Closing a socket
  // with unread data can cause a reset that destroys the reply on its way.
  s.shutdown(tcp::socket::shutdown_send);
  (void)co_await read_to_end(s);
}

TEST_F(HttpInboundTest, DirectPlainRequestGoesToTheOriginInOriginForm) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto origin = std::make_shared<Origin>(Origin{tcp::acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}), {}});
    const auto port = origin->acceptor.local_endpoint().port();
    // Differs from what the client sends in two places: the target is reduced to its path, and
    // keep-alive becomes close. Proxy-Connection goes through as it came.
    const std::string forwarded =
        "GET /a?b HTTP/1.1\r\nHost: x\r\nProxy-Connection: Keep-Alive\r\nConnection: close\r\n\r\n";
    auto served = spawn(ex, serve_origin(origin, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", forwarded.size()));
    HttpInboundEnv env{velt::testing::real_clock(), {}};
    auto conn = co_await connect_handler(shared, env);
    // Started before the request goes out, so the route line checked below is captured.
    velt::testing::CapturedOutput capture;
    co_await send_text(conn.client, "GET http://127.0.0.1:" + std::to_string(port) +
                                        "/a?b HTTP/1.1\r\nHost: x\r\nProxy-Connection: Keep-Alive\r\n"
                                        "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(co_await read_to_end(conn.client), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    conn.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    // `received` is written by the origin's coroutine, so it is read only after that has been
    // joined.
    co_await served.join();
    EXPECT_EQ(capture.err(),
              "route 127.0.0.1:" + std::to_string(port) + " -> direct\n");
    EXPECT_EQ(origin->received, forwarded);
  });
}

TEST_F(HttpInboundTest, DirectConnectAnswers200ThenCarriesEarlyBytes) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto origin = std::make_shared<Origin>(Origin{tcp::acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}), {}});
    const auto port = origin->acceptor.local_endpoint().port();
    // 8 is `early` plus `ing`. The origin replies once both have arrived, so `pong` shows that the
    // bytes sent with the head were forwarded and not lost.
    auto served = spawn(ex, serve_origin(origin, "pong", 8));
    HttpInboundEnv env{velt::testing::real_clock(), {}};
    auto conn = co_await connect_handler(shared, env);
    co_await send_text(conn.client, "CONNECT localhost:" + std::to_string(port) + " HTTP/1.1\r\n\r\nearly");
    // Reads the 200 before sending more, which shows that the reply does not wait for the origin
    // to say anything.
    EXPECT_EQ(co_await read_exactly(conn.client, kHttp200.size()), kHttp200);
    co_await send_text(conn.client, "ing");
    EXPECT_EQ(co_await read_to_end(conn.client), "pong");
    conn.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(result_text(co_await conn.handler.join()), "ok");
    co_await served.join();
    EXPECT_EQ(origin->received, "earlying");
  });
}

TEST_F(HttpInboundTest, DirectConnectionFailureIsTheHandlersError) {
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t port;
    {
      // Binding and then closing the acceptor yields a port on which nothing listens, so the
      // connection is refused at once.
      tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
      port = closed.local_endpoint().port();
    }
    HttpInboundEnv env{velt::testing::real_clock(), {}};
    auto conn = co_await connect_handler(shared, env);
    co_await send_text(conn.client, "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n");
    auto result = co_await conn.handler.join();
    // 111 is the Linux number for a refused connection, so this text is tied to that platform.
    EXPECT_EQ(result_text(result), "Connection refused (os error 111)");
    EXPECT_EQ(co_await read_to_end(conn.client), "") << "a plain request gets no reply of the proxy's own";
  });
}

// ------------------------------------------------------------ production openers

// handle_http_proxy_conn with the pools' own openers: pooled connections of a
// fake upstream whose server side greets every stream with "ok", then echoes.
TEST(HttpInboundUpstreams, ConnectAndPlainRequestOnPooledConnections) {
  pooltest::TwoUpstreams f;
  routing::RoutingConfig routing;
  routing.default_action = ActionConfig{"proxy", "a"};
  auto ids = f.config->upstream_ids();
  auto built = routing::build_rule_engine(routing, "a", ids);
  ASSERT_TRUE(built.ok()) << built.error();
  // Declared before `shared`, which points into it, so that it is destroyed later.
  ProcessHandles process;
  InboundShared shared{f.config,
                       f.table,
                       std::make_shared<routing::RuleSet>(std::move(built).value()),
                       std::make_shared<dns::FakeIpPool>(dns::FakeIpPool::kDefaultCapacity,
                                                         dns::FakeIpPool::kDefaultTtlSecs),
                       &process.counters(),
                       &process.observations.game_udp_refusals};
  EXPECT_TRUE(f.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    for (const std::string head : {"CONNECT far.test:443 HTTP/1.1\r\n\r\n", "GET http://far.test/ HTTP/1.1\r\n\r\n"}) {
      SCOPED_TRACE(head);
      tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
      // Takes a clock but no tunnel operations, so the requests go through the pools' own openers.
      auto handler = spawn(ex, handle_http_proxy_conn(co_await acceptor.async_accept(use_awaitable), shared,
                                                      std::nullopt, velt::testing::real_clock()));
      co_await send_text(client, head);
      // For CONNECT the proxy's 200 comes before the upstream's greeting; a plain request gets the
      // greeting alone, because the proxy adds no reply of its own.
      const std::string reply = head.starts_with("CONNECT") ? std::string(kHttp200) + "ok" : std::string("ok");
      EXPECT_EQ(co_await read_exactly(client, reply.size()), reply);
      co_await send_text(client, "ping");
      EXPECT_EQ(co_await read_exactly(client, 4), "ping");
      client.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await read_to_end(client), "");
      // Joined within the loop, so the first stream has ended before the second request asks the
      // pool for a connection.
      EXPECT_EQ(result_text(co_await handler.join()), "ok");
    }
    EXPECT_EQ(f.fake_a.calls(), 1) << "both streams on one pooled connection";
    EXPECT_EQ(f.fake_b.calls(), 0);
  }));
}

}  // namespace
}  // namespace velt::client
