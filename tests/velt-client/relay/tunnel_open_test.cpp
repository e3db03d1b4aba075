/*
 * Opens tunnel streams against two scripted upstreams, "a" and "b", on a clock that the tests move
 * by hand, and checks which upstream carries the stream, what error text comes back and what is
 * logged. TableFixture adds the fallback setting, and its open() starts the call, drives the clock
 * until it is done and returns the result. Tests script the fakes and set pool health directly to
 * reach a given breaker state. Clock, health and call counts live in the fixture, so a test or
 * table row that needs a clean state builds its own. The later tests go one level down, to the
 * retry step and the wait for the first frame.
 */
#include "velt/client/relay/tunnel_open.hpp"

#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "upstream/fake_upstream.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using namespace pooltest;

// Both upstreams, with "b" as the fallback unless told otherwise.
struct TableFixture : TwoUpstreams {
  // std::nullopt means no fallback at all; leaving the argument out means "b". The body runs after
  // the base is built, and open() passes this same config on, so the setting is in place for each
  // open.
  explicit TableFixture(std::optional<std::string> fallback = std::string("b")) {
    config->fallback_upstream = std::move(fallback);
  }

  // One open_tunnel_stream (or dedicated) call, driven on the test clock.
  asio::awaitable<base::Result<OpenedTunnel, TunnelOpenError>> open(const std::string& upstream,
                                                                     bool dedicated = false) {
    auto ex = co_await asio::this_coro::executor;
    // The call is started as an operation of its own instead of being awaited here: pauses between
    // attempts run on the test clock, and a coroutine waiting for the call could not move that
    // clock. The call borrows *table and *config, which the fixture keeps alive until the join
    // below.
    auto op = dedicated ? start(ex, open_dedicated_tunnel_stream(bytes_of("req"), "lbl", upstream, *table, *config))
                        : start(ex, open_tunnel_stream(bytes_of("req"), "lbl", upstream, *table, *config));
    co_await drive(clock, op);
    co_return std::move(*co_await op.join());
  }
};

TEST(OpenTunnelStream, ThreeFailedOpensTripTheBreakerThenFallbackUntilItExpires) {
  TableFixture f;
  // Each open makes two attempts on "a", so the failure count runs 1, 2 in the first open and 3, 4
  // in the second.
  f.fake_a.always(Step::fail("refused"));
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    velt::testing::CapturedOutput capture;
    // Two failed connections: the fallback carries the stream.
    auto first = co_await f.open("a");
    CO_ASSERT(first.ok());
    EXPECT_EQ(first->upstream, "b");
    // Two failures are one short of the three that trip the breaker.
    EXPECT_FALSE(f.pool("a").health().open_until.has_value());
    // The third failure trips the breaker, the fourth pushes it on.
    auto second = co_await f.open("a");
    CO_ASSERT(second.ok());
    EXPECT_EQ(second->upstream, "b");
    // The expiry is counted from the fourth failure, not the third. Comparing with the present
    // time works because the clock does not move between that failure and this check.
    EXPECT_EQ(f.pool("a").health().open_until, f.clock.now() + 30s);
    EXPECT_EQ(f.fake_a.calls(), 4);
    // Open: straight to the fallback, "a" is not tried.
    auto third = co_await f.open("a");
    CO_ASSERT(third.ok());
    EXPECT_EQ(third->upstream, "b");
    // Still 4, from two opens with two attempts each: the third open added none.
    EXPECT_EQ(f.fake_a.calls(), 4);
    const std::string err = capture.err();
    EXPECT_EQ(lines_with(err, "upstream health:"),
              (std::vector<std::string>{
                  "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s",
                  "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s"}));
    EXPECT_EQ(lines_with(err, "warn:"),
              (std::vector<std::string>{
                  "warn: lbl: tunnel(a) failed (lbl: acquire upstream: refused); trying fallback tunnel(b)",
                  "warn: lbl: tunnel(a) failed (lbl: acquire upstream: refused); trying fallback tunnel(b)",
                  "warn: lbl: tunnel(a) degraded; opening on fallback tunnel(b)"}));

    // 30 s later the breaker has expired: it is closed and "a" is used again.
    f.clock.advance(30s);
    // "a" has to accept connections before the next open, or the attempt would fail and the
    // breaker would open again.
    f.fake_a.always(Step::connect());
    auto fourth = co_await f.open("a");
    CO_ASSERT(fourth.ok());
    EXPECT_EQ(fourth->upstream, "a");
    EXPECT_FALSE(f.pool("a").health().open_until.has_value());
    EXPECT_EQ(f.pool("a").health().consecutive_failures, 0u);
    // Reading the fake's greeting shows that the stream carries data, beyond the open having
    // reported success.
    veil::MuxItem greeting = co_await fourth->stream.stream.recv();
    CO_ASSERT(greeting.has_value());
    EXPECT_EQ(text_of(greeting->data), "ok");
  }));
}

// The fallback and probe rules, for pooled and dedicated streams.
TEST(OpenTunnelStream, FallbackAndProbeRules) {
  // The rows are filled by position, so the order of the fields matters: four flags, then the
  // pooled outcome, then the dedicated one.
  struct Case {
    const char* name;
    bool breaker_open;
    bool fallback_configured;
    bool a_works;
    bool b_works;
    std::string result;  // the upstream used, or the error text
    std::vector<std::string> lines;
    std::string dedicated_result;
    std::vector<std::string> dedicated_lines;
  };
  // With the breaker closed, "a" is tried first and leads the error text. With it open and a
  // fallback configured, "b" goes first and "a" gets one probe, so the error names them the other
  // way round. In the last row the breaker is open but there is no fallback, so "a" is used anyway
  // and nothing is logged.
  const std::vector<Case> cases = {
      {"chosen works", false, true, true, true, "a", {}, "a", {}},
      {"chosen fails, no fallback", false, false, false, true, "lbl: tunnel(a) failed: lbl: acquire upstream: down-a",
       {}, "lbl: dedicated tunnel(a) failed: lbl: acquire dedicated upstream: down-a", {}},
      {"chosen fails, fallback works", false, true, false, true, "b",
       {"warn: lbl: tunnel(a) failed (lbl: acquire upstream: down-a); trying fallback tunnel(b)"}, "b",
       {"warn: lbl: dedicated tunnel(a) failed (lbl: acquire dedicated upstream: down-a); trying fallback tunnel(b)"}},
      {"both fail", false, true, false, false,
       "lbl: tunnel(a) failed: lbl: acquire upstream: down-a; fallback tunnel(b) failed: lbl: acquire upstream: down-b",
       {"warn: lbl: tunnel(a) failed (lbl: acquire upstream: down-a); trying fallback tunnel(b)"},
       "lbl: dedicated tunnel(a) failed: lbl: acquire dedicated upstream: down-a; fallback tunnel(b) failed: lbl: "
       "acquire dedicated upstream: down-b",
       {"warn: lbl: dedicated tunnel(a) failed (lbl: acquire dedicated upstream: down-a); trying fallback tunnel(b)"}},
      {"breaker open, fallback works", true, true, true, true, "b",
       {"warn: lbl: tunnel(a) degraded; opening on fallback tunnel(b)"}, "b",
       {"warn: lbl: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)"}},
      {"breaker open, fallback fails, probe works", true, true, true, false, "a",
       {"warn: lbl: tunnel(a) degraded; opening on fallback tunnel(b)",
        "warn: lbl: fallback tunnel(b) failed (lbl: acquire upstream: down-b); probing original tunnel(a) once"},
       "a",
       {"warn: lbl: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)",
        "warn: lbl: dedicated fallback tunnel(b) failed (lbl: acquire dedicated upstream: down-b); probing original "
        "tunnel(a) once"}},
      {"breaker open, both fail", true, true, false, false,
       "lbl: fallback tunnel(b) failed: lbl: acquire upstream: down-b; original tunnel(a) failed: lbl: acquire "
       "upstream: down-a",
       {"warn: lbl: tunnel(a) degraded; opening on fallback tunnel(b)",
        "warn: lbl: fallback tunnel(b) failed (lbl: acquire upstream: down-b); probing original tunnel(a) once"},
       "lbl: dedicated fallback tunnel(b) failed: lbl: acquire dedicated upstream: down-b; original tunnel(a) "
       "failed: lbl: acquire dedicated upstream: down-a",
       {"warn: lbl: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)",
        "warn: lbl: dedicated fallback tunnel(b) failed (lbl: acquire dedicated upstream: down-b); probing original "
        "tunnel(a) once"}},
      {"breaker open, no fallback", true, false, true, true, "a", {}, "a", {}},
  };
  for (bool dedicated : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dedicated ? " (dedicated)" : " (pooled)"));
      // A fresh fixture for each row keeps breaker state and scripted failures from leaking into
      // the next one.
      TableFixture f(c.fallback_configured ? std::optional<std::string>("b") : std::nullopt);
      if (!c.a_works) f.fake_a.always(Step::fail("down-a"));
      if (!c.b_works) f.fake_b.always(Step::fail("down-b"));
      // Setting the expiry by hand opens the breaker without first failing three connections. One
      // second ahead of the test clock is enough, as that clock moves only when driven.
      if (c.breaker_open) f.pool("a").with_health([&](UpstreamHealth& h) { h.open_until = f.clock.now() + 1s; });
      EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
        velt::testing::CapturedOutput capture;
        auto r = co_await f.open("a", dedicated);
        const std::string err = capture.err();
        const std::string& want = dedicated ? c.dedicated_result : c.result;
        // A one-character expectation is an upstream id and anything longer is an error text, so
        // the ids in this table must stay one letter long.
        if (want.size() == 1) {
          CO_ASSERT(r.ok());
          EXPECT_EQ(r->upstream, want);
          // The dedicated member is filled for dedicated streams only, and that holds on the
          // fallback as well as on the chosen upstream.
          EXPECT_EQ(r->stream.dedicated.has_value(), dedicated);
          veil::MuxItem greeting = co_await r->stream.stream.recv();
          EXPECT_TRUE(greeting.has_value() && text_of(greeting->data) == "ok");
        } else {
          CO_ASSERT(!r.ok());
          EXPECT_EQ(r.error().display(), want);
        }
        // The whole list is compared, so a row with an empty list also proves that no warning was
        // printed.
        EXPECT_EQ(lines_with(err, "warn:"), dedicated ? c.dedicated_lines : c.lines);
      }));
    }
  }
}

TEST(OpenTunnelStream, UpstreamWithoutPoolFailsAtOnce) {
  TableFixture f;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    for (bool dedicated : {false, true}) {
      // The fixture has "b" as its fallback, yet an unknown id is refused: the fallback stands in
      // for an upstream that fails, not for a name missing from the table.
      auto r = co_await f.open("zz", dedicated);
      CO_ASSERT(!r.ok());
      EXPECT_EQ(r.error().display(), "lbl: no pool for upstream `zz`");
    }
    EXPECT_EQ(f.fake_a.calls() + f.fake_b.calls(), 0) << "no connection attempt, no fallback";
  }));
}

TEST(OpenStreamWithRetry, ConnectionAtItsOwnStreamLimitIsPassedOverWithoutCounting) {
  // The connection carries one stream (below the pool's limit): the next
  // stream goes to a new connection at once, with no retry and no failure.
  TableFixture f;
  // This is set before the first open, so that the connection made there already has the limit.
  f.fake_a.state().client_options.max_streams = 1;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    // held must stay alive through the second open, since its stream is what keeps the first
    // connection full.
    auto held = co_await open_stream_with_retry(f.table->at("a"), bytes_of("req"), "lbl");
    CO_ASSERT(held.ok());
    // Starting from 1 makes the success visible: with 0, the check for 0 below would pass even if
    // nothing had been recorded.
    f.pool("a").with_health([&](UpstreamHealth& h) { h.consecutive_failures = 1; });
    auto ex = co_await asio::this_coro::executor;
    auto op = start(ex, open_stream_with_retry(f.table->at("a"), bytes_of("req"), "lbl"));
    // drive() reports how much test time the call took; zero means that no pause between attempts
    // was entered.
    const auto took = co_await drive(f.clock, op);
    auto r = std::move(*co_await op.join());
    CO_ASSERT(r.ok());
    EXPECT_EQ(took, 0ms);
    EXPECT_EQ(f.pool("a").health().consecutive_failures, 0u) << "the new connection is a success";
    EXPECT_EQ(f.fake_a.calls(), 2);
  }));
}

TEST(OpenStreamWithRetry, ClosedConnectionCountsAsFailureAndIsRetried) {
  TableFixture f;
  // The first connection can carry exactly one stream: its identifiers run
  // out, and the next open finds it closed.
  f.fake_a.state().client_options.first_stream_id = 0xFFFFFFFF;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    auto held = co_await open_stream_with_retry(f.table->at("a"), bytes_of("req"), "lbl");
    CO_ASSERT(held.ok());
    // The replacement connection needs identifiers to give out, so the normal start is restored
    // before it is made.
    f.fake_a.state().client_options.first_stream_id = 1;
    // With two failures already on record, a single counted one reaches three and trips the
    // breaker, which makes the count visible in the log.
    f.pool("a").with_health([&](UpstreamHealth& h) { h.consecutive_failures = 2; });
    velt::testing::CapturedOutput capture;
    auto ex = co_await asio::this_coro::executor;
    auto op = start(ex, open_stream_with_retry(f.table->at("a"), bytes_of("req"), "lbl"));
    const auto took = co_await drive(f.clock, op);
    auto r = std::move(*co_await op.join());
    // The complete error output is compared, so this also shows that the retry step prints no
    // fallback warning.
    EXPECT_EQ(capture.err(),
              "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s\n");
    CO_ASSERT(r.ok());
    // The time is one pause between the failed attempt and the second one.
    EXPECT_EQ(took, 30ms);
    EXPECT_EQ(r->caps.version, 2u) << "the closed connection was pruned and a new one made";
    EXPECT_EQ(f.pool("a").health().consecutive_failures, 0u) << "the new connection closed the breaker";
  }));
}

// How the first-frame wait ended. (Only the status is carried across the
// spawn: g++ 12 misreads a spawned result holding an optional event as used
// uninitialised.)
asio::awaitable<base::ReceiveStatus> first_frame_status(veil::MuxStream& stream, bool long_wait) {
  co_return (co_await recv_first_frame_timed(stream, long_wait)).status;
}

TEST(RecvFirstFrameTimed, ShortAndLongWaits) {
  for (bool long_wait : {false, true}) {
    SCOPED_TRACE(long_wait ? "long wait" : "short wait");
    TableFixture f;
    f.fake_a.state().mode = ServerMode::Echo;  // nothing until the client sends
    // The stream's time-outs must run on the test clock as well; this lets the 10 s wait pass
    // without taking 10 s of real time.
    f.fake_a.state().client_options.clock = &f.clock;
    EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
      auto opened = co_await open_stream_with_retry(f.table->at("a"), bytes_of("req"), "lbl");
      CO_ASSERT(opened.ok());
      veil::MuxStream& stream = opened->stream;
      auto ex = co_await asio::this_coro::executor;
      auto op = spawn(ex, first_frame_status(stream, long_wait));
      // The last argument, 11 s, lies above the longer of the two expected waits, so the time-out
      // is reached in both cases.
      const auto took = co_await drive(f.clock, op, long_wait ? 50ms : 1ms, 11s);
      const base::ReceiveStatus status = co_await op.join();
      EXPECT_EQ(status, base::ReceiveStatus::TimedOut);
      // The flag chooses between 10 s and 250 ms.
      EXPECT_EQ(took, long_wait ? base::Clock::Duration(10s) : base::Clock::Duration(250ms));
      // The stream is still usable.
      CO_ASSERT((co_await stream.send(bytes_of("ping"))).ok());
      // The same call is made again after its time-out: giving up on the wait must neither close
      // the stream nor lose the data that arrives later.
      auto echoed = co_await recv_first_frame_timed(stream, long_wait);
      CO_ASSERT(echoed.status == base::ReceiveStatus::Item);
      EXPECT_EQ(text_of(echoed.item->data), "ping");
    }));
  }
}

TEST(RecvFirstFrameTimed, FirstFrameAndGoneStream) {
  TableFixture f;
  EXPECT_TRUE(f.run([&]() -> asio::awaitable<void> {
    auto opened = co_await open_stream_with_retry(f.table->at("a"), bytes_of("req"), "lbl");
    CO_ASSERT(opened.ok());
    // In its default mode the fake greets without waiting for client data, so even the short wait
    // yields an item.
    auto got = co_await recv_first_frame_timed(opened->stream, false);
    CO_ASSERT(got.status == base::ReceiveStatus::Item);
    EXPECT_EQ(text_of(got.item->data), "ok");
    // A default-constructed stream has no connection behind it. The result must be Ended and not
    // TimedOut, so that callers can tell a dead stream from a silent one.
    veil::MuxStream gone;
    EXPECT_EQ((co_await recv_first_frame_timed(gone, false)).status, base::ReceiveStatus::Ended);
  }));
}

}  // namespace
}  // namespace velt::client
