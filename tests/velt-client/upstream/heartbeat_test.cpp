#include "velt/client/upstream/heartbeat.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "captured_output.hpp"

#include "mux_pair.hpp"
#include "velt_testing.hpp"

namespace velt::client {
namespace {

using testing::MuxPair;
using velt::testing::yield_until;
using veil::TwxpControl;
using namespace std::chrono_literals;

// How the test server answers pings.
enum class Reply { Pong, Silent, StalePong, OtherControl };

struct Server {
  Reply reply = Reply::Pong;
  std::mutex mu;
  std::vector<std::uint32_t> pings;  // values in arrival order

  std::size_t count() {
    std::lock_guard lock(mu);
    return pings.size();
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard lock(mu);
    return pings;
  }
};

// Answers until the connection ends.
asio::awaitable<void> serve_pings(veil::MuxDispatcher server, Server& s) {
  for (;;) {
    auto payload = co_await server.recv_control();
    if (!payload) co_return;
    auto message = veil::decode_twxp_control(*payload);
    if (!message.ok()) continue;
    const auto* ping = message->get<TwxpControl::HeartbeatPing>();
    if (ping == nullptr) continue;
    std::uint32_t value = 0;
    for (auto b : ping->bytes) value = (value << 8) | b;
    {
      std::lock_guard lock(s.mu);
      s.pings.push_back(value);
    }
    // (Messages are built into named locals: g++ 12 mishandles braced
    // temporaries inside co_await expressions.)
    std::array<std::uint8_t, 4> echo = ping->bytes;
    switch (s.reply) {
      case Reply::Pong: {
        TwxpControl pong{TwxpControl::HeartbeatPong{echo}};
        base::Bytes bytes = testing::control_bytes(pong);
        (void)co_await server.send_control(std::move(bytes));
        break;
      }
      case Reply::StalePong: {
        echo[3] = static_cast<std::uint8_t>(echo[3] - 1);
        TwxpControl pong{TwxpControl::HeartbeatPong{echo}};
        base::Bytes bytes = testing::control_bytes(pong);
        (void)co_await server.send_control(std::move(bytes));
        break;
      }
      case Reply::OtherControl: {
        TwxpControl other{TwxpControl::UdpAssocReady{7}};
        base::Bytes bytes = testing::control_bytes(other);
        (void)co_await server.send_control(std::move(bytes));
        base::Bytes garbage(2, 0xEE);
        (void)co_await server.send_control(std::move(garbage));
        break;
      }
      case Reply::Silent: break;
    }
  }
}

struct Fixture {
  base::ManualClock clock;
  Server server;
  MuxPair pair;
  std::optional<velt::testing::Spawned<void>> heartbeat;
  std::optional<velt::testing::Spawned<void>> answerer;
  std::atomic<int> sleeps{0};
  int seen_sleeps = 0;

  // The connection and its answering server, without the heartbeat yet.
  asio::awaitable<void> connect(Reply reply) {
    auto ex = co_await asio::this_coro::executor;
    server.reply = reply;
    pair = MuxPair::make(ex);
    answerer.emplace(velt::testing::spawn(ex, serve_pings(pair.server, server)));
  }

  asio::awaitable<void> start(Reply reply, std::function<std::size_t()> uncounted = {}) {
    if (!pair.client.valid()) co_await connect(reply);
    auto ex = co_await asio::this_coro::executor;
    HeartbeatSettings settings;
    settings.uncounted_streams = std::move(uncounted);
    settings.on_sleep = [this] { sleeps.fetch_add(1); };
    heartbeat.emplace(velt::testing::spawn(ex, run_heartbeat_with(pair.client, "up-1", clock, settings)));
  }

  // Waits until the heartbeat sleeps toward its next tick (or has ended).
  asio::awaitable<bool> settled() {
    const bool ok = co_await yield_until(
        [this] { return sleeps.load() > seen_sleeps || heartbeat->done(); });
    seen_sleeps = sleeps.load();
    co_return ok;
  }

  // Waits until the heartbeat waits on the clock (a pong wait or a sleep).
  asio::awaitable<bool> waiting() {
    co_return co_await yield_until([this] { return clock.pending_alarms() > 0 || heartbeat->done(); });
  }

  asio::awaitable<void> advance(base::Clock::Duration d) {
    clock.advance(d);
    co_await velt::testing::yield_now();
  }

  asio::awaitable<void> finish() {
    pair.client = {};
    pair.server = {};
    // With every other handle gone the heartbeat ends at its next tick. The
    // clock moves only while the heartbeat waits on it: moved earlier, its
    // next tick would be counted from the new time and never come.
    for (int i = 0; i < 1000 && !heartbeat->done(); ++i) {
      co_await waiting();
      clock.advance(1h);
      co_await yield_until([this] { return heartbeat->done() || clock.pending_alarms() > 0; });
    }
    EXPECT_TRUE(heartbeat->done());
    co_await heartbeat->join();
    co_await answerer->join();
  }
};

TEST(Heartbeat, FirstPingAtOnceThenOnePerInterval) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    Fixture f;
    co_await f.start(Reply::Pong);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    co_await f.settled();
    co_await f.advance(5s);
    EXPECT_EQ(f.server.count(), 1u);
    EXPECT_FALSE(f.heartbeat->done());
    co_await f.advance(5s);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 2; }));
    co_await f.settled();
    co_await f.advance(10s);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 3; }));
    EXPECT_EQ(f.server.seen(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(f.pair.client.alive());
    co_await f.finish();
  }));
}

TEST(Heartbeat, IdleConnectionWithoutMatchingPongIsRetired) {
  const std::vector<std::pair<const char*, Reply>> cases = {
      {"silent", Reply::Silent}, {"stale pong", Reply::StalePong}, {"other messages", Reply::OtherControl}};
  for (const auto& [name, reply] : cases) {
    velt::testing::CapturedOutput capture;
    bool alive_before_deadline = false;
    bool alive_after = true;
    bool closed = false;
    EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
      Fixture f;
      co_await f.start(reply);
      EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
      co_await f.waiting();
      co_await f.advance(19s);
      alive_before_deadline = f.pair.client.alive();
      co_await f.advance(1s);
      EXPECT_TRUE(co_await yield_until([&] { return f.heartbeat->done(); }));
      alive_after = f.pair.client.alive();
      // Retired with no stream on it: the connection itself is closed at
      // once, although handles on it (the pool's, here the test's) remain.
      closed = co_await yield_until([&] { return f.pair.client.driver_ended() && f.pair.server.driver_ended(); });
      co_await f.finish();
    }));
    const std::string err = capture.err();
    EXPECT_TRUE(alive_before_deadline) << name;
    EXPECT_FALSE(alive_after) << name;
    EXPECT_TRUE(closed) << name;
    EXPECT_NE(err.find("upstream `up-1` heartbeat timed out; retiring pooled dispatcher\n"), std::string::npos)
        << name << ": " << err;
  }
}

TEST(Heartbeat, BusyConnectionIsNeverPinged) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    Fixture f;
    co_await f.connect(Reply::Silent);
    auto busy = co_await f.pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    EXPECT_TRUE(busy.ok());
    co_await f.start(Reply::Silent);
    co_await f.settled();
    for (int i = 0; i < 30; ++i) co_await f.advance(10s);  // five minutes
    EXPECT_EQ(f.server.count(), 0u);
    EXPECT_TRUE(f.pair.client.alive());
    EXPECT_FALSE(f.heartbeat->done());
    { auto released = std::move(*busy); }
    co_await f.finish();
  }));
}

TEST(Heartbeat, StreamOpenedDuringTheWaitKeepsTheConnectionUntilItIsIdle) {
  velt::testing::CapturedOutput capture;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    Fixture f;
    co_await f.start(Reply::Silent);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    auto stream = co_await f.pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    EXPECT_TRUE(stream.ok());
    co_await f.waiting();
    co_await f.advance(20s);  // the wait ends unanswered, but a stream is open
    co_await f.settled();
    EXPECT_TRUE(f.pair.client.alive());
    co_await f.advance(10s);  // next tick: busy, no ping
    co_await f.settled();
    EXPECT_EQ(f.server.count(), 1u);
    { auto released = std::move(*stream); }
    EXPECT_TRUE(co_await yield_until([&] { return f.pair.client.open_streams() == 0; }));
    co_await f.advance(10s);  // idle again: ping 2
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 2; }));
    co_await f.waiting();
    co_await f.advance(20s);
    EXPECT_TRUE(co_await yield_until([&] { return f.heartbeat->done(); }));
    EXPECT_FALSE(f.pair.client.alive());
    EXPECT_EQ(f.server.seen(), (std::vector<std::uint32_t>{1, 2}));
    co_await f.finish();
  }));
  const std::string err = capture.err();
  EXPECT_NE(err.find("heartbeat timed out"), std::string::npos);
}

TEST(Heartbeat, UncountedStreamDoesNotMakeTheConnectionBusy) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    Fixture f;
    std::atomic<std::size_t> uncounted{0};
    co_await f.start(Reply::Pong, [&] { return uncounted.load(); });
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    auto session_stream =
        co_await f.pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    EXPECT_TRUE(session_stream.ok());
    uncounted = 1;
    co_await f.settled();
    co_await f.advance(10s);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 2; }));
    co_await f.settled();
    uncounted = 0;  // now the stream counts: no ping at the next tick
    co_await f.advance(10s);
    co_await f.settled();
    EXPECT_EQ(f.server.count(), 2u);
    { auto released = std::move(*session_stream); }
    co_await f.finish();
  }));
}

TEST(Heartbeat, EndsAsSoonAsNobodyElseHoldsTheConnection) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    Fixture f;
    co_await f.start(Reply::Pong);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    co_await f.settled();
    veil::MuxDispatcher server = f.pair.server;
    f.pair.client = {};
    // The clock stands still: the heartbeat does not wait for its next tick.
    EXPECT_TRUE(co_await yield_until([&] { return f.heartbeat->done(); }, 5s));
    EXPECT_EQ(f.server.count(), 1u);
    // The heartbeat held no copy of its own: the connection closed.
    EXPECT_TRUE(co_await yield_until([&] { return server.driver_ended(); }));
    server = {};
    co_await f.finish();
  }));
}

TEST(Heartbeat, EndsAtItsNextTickOnceTheConnectionIsDead) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    Fixture f;
    co_await f.start(Reply::Pong);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    co_await f.settled();
    f.pair.client.mark_dead();
    co_await f.advance(10s);
    EXPECT_TRUE(co_await yield_until([&] { return f.heartbeat->done(); }));
    EXPECT_EQ(f.server.count(), 1u);
    co_await f.finish();
  }));
}

}  // namespace
}  // namespace velt::client
