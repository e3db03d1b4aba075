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

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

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

// A test's fixture lives outside its coroutine, in the test's own scope: the
// multiplexers' tasks may still run (and read the clock) after the body has
// returned, until the test's threads are joined.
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
    pair = MuxPair::make(ex, 8, &clock);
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

  // Opens a stream on the client and takes it on the server's side.
  asio::awaitable<std::pair<veil::MuxStream, veil::MuxStream>> open_pair() {
    auto opened = co_await pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    if (!opened.ok()) throw std::runtime_error("open failed");
    auto accepted = co_await pair.server.accept_stream();
    if (!accepted) throw std::runtime_error("accept failed");
    co_return std::pair{std::move(*opened), std::move(*accepted)};
  }

  asio::awaitable<void> advance(base::Clock::Duration d) {
    clock.advance(d);
    co_await velt::testing::yield_now();
  }

  asio::awaitable<void> finish() {
    veil::MuxDispatcher server_side = std::move(pair.server);
    pair.client = {};
    // With every other handle gone the heartbeat ends at its next tick, or
    // once a pong wait under way runs out. The multiplexers' own alarms are
    // pending all along, so a count of alarms cannot tell when the heartbeat
    // has begun its wait: the clock moves on an hour at a time until the
    // heartbeat has ended, and a wait it begins only after one move is ended
    // by the next.
    for (int i = 0; i < 600 && !heartbeat->done(); ++i) {
      clock.advance(1h);
      co_await yield_until([this] { return heartbeat->done(); }, 100ms);
    }
    EXPECT_TRUE(heartbeat->done());
    co_await heartbeat->join();
    // The server's side ends the connection, and with it the answerer,
    // whatever the client's side still winds down.
    server_side.abort();
    server_side = {};
    co_await answerer->join();
  }
};

TEST(Heartbeat, FirstPingAtOnceThenOnePerInterval) {
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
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
    Fixture f;
    EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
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

// How a busy connection's one stream goes on while the server answers no
// ping: it keeps receiving, or its user takes nothing and holds the reader.
enum class BusyWay { Receiving, HeldByItsReader };

TEST(Heartbeat, BusyConnectionThatHearsFromTheServerIsNeverPinged) {
  for (BusyWay way : {BusyWay::Receiving, BusyWay::HeldByItsReader}) {
    SCOPED_TRACE(way == BusyWay::Receiving ? "receiving" : "held by its reader");
    Fixture f;
    EXPECT_TRUE(velt::testing::run_async_test(2, 120s, [&]() -> asio::awaitable<void> {
      co_await f.connect(Reply::Silent);
      auto opened = co_await f.open_pair();
      veil::MuxStream& client = opened.first;
      veil::MuxStream& server = opened.second;
      std::size_t sent = 0;
      if (way == BusyWay::HeldByItsReader) {
        // More events than the stream queues: the reader waits for its user.
        for (; sent < 80; ++sent) (void)co_await server.send(bytes_of("x"));
        EXPECT_TRUE(co_await yield_until([&] { return !f.pair.client.silent_since().has_value(); }));
      }
      co_await f.start(Reply::Silent);
      co_await f.settled();
      for (int i = 0; i < 60; ++i) {  // five minutes
        co_await f.advance(5s);
        if (way == BusyWay::Receiving) {
          (void)co_await server.send(bytes_of("x"));
          ++sent;
          // Heard before the clock moves on, as it would be in real time.
          EXPECT_TRUE(co_await yield_until([&] { return f.pair.client.buffered_bytes() == sent; }));
        }
      }
      EXPECT_EQ(f.server.count(), 0u);
      EXPECT_TRUE(f.pair.client.alive());
      EXPECT_FALSE(f.heartbeat->done());
      // The client takes everything: from now on the connection hears
      // nothing, and after that long it is pinged.
      std::size_t taken = 0;
      while (taken < sent) {
        auto item = co_await client.recv();
        CO_ASSERT(item && item->kind == veil::MuxEvent::Kind::Data);
        ++taken;
      }
      EXPECT_TRUE(co_await yield_until([&] { return f.pair.client.silent_since().has_value(); }));
      co_await f.waiting();
      co_await f.advance(15s);
      co_await f.waiting();
      EXPECT_EQ(f.server.count(), 0u) << "silent for 15 s only";
      co_await f.advance(5s);
      EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
      { auto gone = std::move(client); }
      co_await f.finish();
    }));
  }
}

TEST(Heartbeat, BusySilentConnectionIsPingedThenEndedWithItsStreamsReset) {
  velt::testing::CapturedOutput capture;
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    co_await f.connect(Reply::Silent);
    auto opened = co_await f.open_pair();
    veil::MuxStream& client = opened.first;
    veil::MuxStream& server = opened.second;
    (void)co_await server.send(bytes_of("before"));
    EXPECT_TRUE(co_await yield_until([&] { return f.pair.client.buffered_bytes() > 0; }));
    auto other = co_await f.pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    CO_ASSERT(other.ok());
    co_await f.start(Reply::Silent);
    co_await f.settled();
    co_await f.advance(10s);
    co_await f.settled();
    co_await f.advance(9s);
    co_await f.waiting();
    EXPECT_EQ(f.server.count(), 0u) << "silent for 19 s only";
    co_await f.advance(1s);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    co_await f.waiting();
    co_await f.advance(19s);
    EXPECT_TRUE(f.pair.client.alive()) << "the pong may still come";
    EXPECT_FALSE(f.heartbeat->done());
    co_await f.advance(1s);
    EXPECT_TRUE(co_await yield_until([&] { return f.heartbeat->done(); }));
    EXPECT_FALSE(f.pair.client.alive());
    EXPECT_TRUE(co_await yield_until([&] { return f.pair.client.driver_ended(); }));
    // What arrived is delivered, then a reset: never an orderly end.
    auto first = co_await client.recv();
    CO_ASSERT(first.has_value());
    EXPECT_EQ(first->kind, veil::MuxEvent::Kind::Data);
    auto last = co_await client.recv();
    CO_ASSERT(last.has_value());
    EXPECT_EQ(last->kind, veil::MuxEvent::Kind::Reset);
    auto other_end = co_await other->recv();
    CO_ASSERT(other_end.has_value());
    EXPECT_EQ(other_end->kind, veil::MuxEvent::Kind::Reset);
    auto fresh = co_await f.pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    EXPECT_FALSE(fresh.ok()) << "the connection takes no new stream";
    { auto gone = std::move(client); }
    { auto gone = std::move(*other); }
    co_await f.finish();
  }));
  EXPECT_NE(capture.err().find("upstream `up-1` heartbeat timed out; retiring pooled dispatcher\n"), std::string::npos)
      << capture.err();
}

TEST(Heartbeat, BusySilentConnectionThatAnswersItsPingStays) {
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    co_await f.connect(Reply::Pong);
    auto opened = co_await f.open_pair();
    veil::MuxStream& client = opened.first;
    co_await f.start(Reply::Pong);
    co_await f.settled();
    co_await f.advance(10s);
    co_await f.settled();
    co_await f.advance(10s);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    co_await f.settled();
    // The pong was the last thing heard: the next ping 20 s after it.
    co_await f.advance(10s);
    co_await f.settled();
    EXPECT_EQ(f.server.count(), 1u);
    co_await f.advance(10s);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 2; }));
    co_await f.settled();
    EXPECT_TRUE(f.pair.client.alive());
    EXPECT_FALSE(client.try_recv().has_value()) << "the stream goes on untouched";
    { auto gone = std::move(client); }
    co_await f.finish();
  }));
}

TEST(Heartbeat, StreamOpenedDuringTheWaitKeepsTheConnectionWhileItHearsFromTheServer) {
  velt::testing::CapturedOutput capture;
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    co_await f.start(Reply::Silent);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    auto opened = co_await f.open_pair();
    veil::MuxStream& stream = opened.first;
    veil::MuxStream& server_side = opened.second;
    co_await f.waiting();
    co_await f.advance(10s);
    (void)co_await server_side.send(bytes_of("data"));  // heard during the wait
    EXPECT_TRUE(co_await yield_until([&] { return stream.try_recv().has_value(); }));
    co_await f.advance(10s);  // the wait ends unanswered, but the server was heard
    co_await f.settled();
    EXPECT_TRUE(f.pair.client.alive());
    EXPECT_FALSE(f.heartbeat->done());
    EXPECT_EQ(f.server.count(), 1u);
    { auto released = std::move(stream); }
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

TEST(Heartbeat, StreamOpenedDuringAnUnansweredWaitIsResetWithTheConnection) {
  velt::testing::CapturedOutput capture;
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    co_await f.start(Reply::Silent);
    EXPECT_TRUE(co_await yield_until([&] { return f.server.count() == 1; }));
    auto stream = co_await f.pair.client.open_stream(*veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
    CO_ASSERT(stream.ok());
    co_await f.waiting();
    co_await f.advance(20s);  // unanswered, busy, and nothing heard since the ping
    EXPECT_TRUE(co_await yield_until([&] { return f.heartbeat->done(); }));
    EXPECT_FALSE(f.pair.client.alive());
    auto end = co_await stream->recv();
    CO_ASSERT(end.has_value());
    EXPECT_EQ(end->kind, veil::MuxEvent::Kind::Reset);
    { auto released = std::move(*stream); }
    co_await f.finish();
  }));
}

TEST(Heartbeat, UncountedStreamDoesNotMakeTheConnectionBusy) {
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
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
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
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
  Fixture f;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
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
