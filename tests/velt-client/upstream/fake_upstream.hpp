#pragma once
// Test fixture: a connector that makes multiplexed connections over in-process
// pipes to a small server side, following a script of outcomes (connect,
// fail with a text, connect after a delay, hang until cancelled), and a
// helper that moves a ManualClock while a spawned operation runs.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "velt/base/clock.hpp"
#include "velt/base/duplex_pipe.hpp"
#include "velt/client/config/runtime_config.hpp"
#include "velt/client/upstream/heartbeat.hpp"
#include "velt/client/upstream/upstream_pool.hpp"
#include "velt/veil/twxp.hpp"
#include "velt/veil/veil_mux.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client::pooltest {

using namespace std::chrono_literals;
using velt::testing::spawn;
using velt::testing::Spawned;
using velt::testing::yield_now;

inline base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
inline std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

struct Step {
  enum class Kind { Connect, Fail, Hang };
  Kind kind = Kind::Connect;
  std::string error;                    // Fail: the display of the connector's error
  base::Clock::Duration delay{};        // Connect: time the establishment takes

  static Step connect(base::Clock::Duration after = {}) { return Step{Kind::Connect, {}, after}; }
  static Step fail(std::string e) { return Step{Kind::Fail, std::move(e), {}}; }
  static Step hang() { return Step{Kind::Hang, {}, {}}; }
};

// How the server side answers each stream: Greet sends "ok" first, then
// echoes; Echo only echoes (the first frame comes when the client sends);
// Custom hands the stream to the state's `stream_handler`.
enum class ServerMode { Greet, Echo, Custom };

// Serves one accepted stream of a Custom server.
using StreamHandler = std::function<asio::awaitable<void>(veil::MuxStream)>;

class FakeUpstream {
 public:
  struct State {
    std::mutex mu;
    std::deque<Step> script;
    Step otherwise = Step::connect();
    int calls = 0;
    int cancelled = 0;  // hung attempts that were cancelled
    base::Clock* clock = nullptr;
    veil::MuxOptions client_options;
    ServerMode mode = ServerMode::Greet;
    StreamHandler stream_handler;  // Custom
    std::optional<std::chrono::seconds> max_lifetime;
    bool dead_on_arrival = false;  // hand out connections already marked dead
    // Each connection gets a heartbeat with these settings (on `clock`, which
    // client_options.clock should then be too), and the server answers its
    // pings.
    std::optional<HeartbeatSettings> heartbeat;
  };

  explicit FakeUpstream(base::Clock& clock) : st_(std::make_shared<State>()) {
    st_->clock = &clock;
    st_->client_options.keepalive_period = std::chrono::hours(1);
    st_->client_options.clock = &velt::testing::real_clock();
  }

  State& state() { return *st_; }
  int calls() const {
    std::lock_guard lock(st_->mu);
    return st_->calls;
  }
  int cancelled() const {
    std::lock_guard lock(st_->mu);
    return st_->cancelled;
  }
  void script(std::deque<Step> steps, Step otherwise = Step::connect()) {
    std::lock_guard lock(st_->mu);
    st_->script = std::move(steps);
    st_->otherwise = std::move(otherwise);
  }
  void always(Step step) { script({}, std::move(step)); }

  UpstreamConnector connector() const {
    return [st = st_](UpstreamConfig, std::shared_ptr<const RuntimeConfig>) { return connect(st); };
  }

  // A connection made directly (for filling a pool by hand).
  asio::awaitable<PooledDispatcher> make() {
    auto r = co_await connect(st_);
    if (!r.ok()) throw std::runtime_error("fake connect failed: " + r.error().display());
    co_return std::move(*r);
  }

 private:
  static asio::awaitable<void> serve_stream(veil::MuxStream stream, ServerMode mode) {
    if (mode == ServerMode::Greet) (void)co_await stream.send(bytes_of("ok"));
    for (;;) {
      veil::MuxItem item = co_await stream.recv();
      if (!item || item->kind == veil::MuxEvent::Kind::Reset) co_return;
      if (item->kind == veil::MuxEvent::Kind::Fin) {
        (void)co_await stream.close();
        co_return;
      }
      if (!(co_await stream.send(std::move(item->data))).ok()) co_return;
    }
  }

  static asio::awaitable<void> serve(veil::MuxDispatcher server, ServerMode mode, StreamHandler handler) {
    auto ex = co_await asio::this_coro::executor;
    while (std::optional<veil::MuxStream> s = co_await server.accept_stream()) {
      if (mode == ServerMode::Custom) {
        asio::co_spawn(ex, handler(std::move(*s)), asio::detached);
      } else {
        asio::co_spawn(ex, serve_stream(std::move(*s), mode), asio::detached);
      }
    }
  }

  // Echoes every ping as its pong until the connection ends.
  static asio::awaitable<void> answer_pings(veil::MuxDispatcher server) {
    while (std::optional<base::Bytes> payload = co_await server.recv_control()) {
      auto message = veil::decode_twxp_control(*payload);
      if (!message.ok()) continue;
      const auto* ping = message->get<veil::TwxpControl::HeartbeatPing>();
      if (ping == nullptr) continue;
      veil::TwxpControl pong{veil::TwxpControl::HeartbeatPong{ping->bytes}};
      base::Bytes bytes = *veil::encode_twxp_control(pong);
      if (!(co_await server.send_control(std::move(bytes))).ok()) co_return;
    }
  }

  static asio::awaitable<base::Result<PooledDispatcher, UpstreamError>> connect(std::shared_ptr<State> st) {
    Step step;
    {
      std::lock_guard lock(st->mu);
      st->calls += 1;
      if (st->script.empty()) {
        step = st->otherwise;
      } else {
        step = std::move(st->script.front());
        st->script.pop_front();
      }
    }
    // A failure with a text of its own reads as a failed address lookup.
    if (step.kind == Step::Kind::Fail) co_return base::err(UpstreamError::resolve(step.error));
    if (step.kind == Step::Kind::Hang) {
      bool cancelled = false;
      try {
        co_await st->clock->sleep_for(std::chrono::hours(24));
      } catch (...) {
        cancelled = true;
      }
      if (cancelled) {
        std::lock_guard lock(st->mu);
        st->cancelled += 1;
        throw std::system_error(asio::error::operation_aborted);
      }
      co_return base::err(UpstreamError::resolve("hang ended"));
    }
    if (step.delay > base::Clock::Duration::zero()) co_await st->clock->sleep_for(step.delay);

    auto ex = co_await asio::this_coro::executor;
    auto [client_end, server_end] = base::make_duplex_pipe(ex);
    veil::MuxOptions server_options;
    server_options.keepalive_period = std::chrono::hours(1);
    server_options.clock = &velt::testing::real_clock();
    server_options.max_streams = 1024;
    auto server = veil::MuxDispatcher::create(
        ex, std::make_unique<veil::AsioMuxTransport<base::DuplexPipe>>(std::move(server_end)), server_options);
    StreamHandler handler;
    std::optional<HeartbeatSettings> heartbeat;
    {
      std::lock_guard lock(st->mu);
      handler = st->stream_handler;
      heartbeat = st->heartbeat;
    }
    if (heartbeat) asio::co_spawn(ex, answer_pings(server), asio::detached);
    asio::co_spawn(ex, serve(std::move(server), st->mode, std::move(handler)), asio::detached);

    PooledDispatcher conn;
    conn.dispatcher = veil::MuxDispatcher::create(
        ex, std::make_unique<veil::AsioMuxTransport<base::DuplexPipe>>(std::move(client_end)), st->client_options);
    {
      std::lock_guard lock(st->mu);
      conn.caps.version = static_cast<std::uint32_t>(st->calls);  // tells connections apart
      conn.max_lifetime = st->max_lifetime;
      if (st->dead_on_arrival) conn.dispatcher.mark_dead();
    }
    conn.caps.flags = 0x20;
    conn.created_at = conn.last_used = st->clock->now();
    if (heartbeat) {
      asio::co_spawn(ex, run_heartbeat_with(conn.dispatcher, "fake", *st->clock, std::move(*heartbeat)),
                     asio::detached);
    }
    co_return conn;
  }

  std::shared_ptr<State> st_;
};

// Spawns an operation whose result need not be default-constructible; its
// join gives an optional holding the result.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}
template <typename Executor, typename T>
Spawned<std::optional<T>> start(const Executor& ex, asio::awaitable<T> a) {
  return spawn(ex, as_optional(std::move(a)));
}

// Lets ready work run (the multiplexer drivers and the fake server side).
inline asio::awaitable<void> settle(int rounds = 300) {
  for (int i = 0; i < rounds; ++i) co_await yield_now();
}

// Advances `clock` by `step` (letting work settle in between) until `done()`
// holds or `limit` has passed; returns the time advanced.
inline asio::awaitable<base::Clock::Duration> drive_until(base::ManualClock& clock, std::function<bool()> done,
                                                          base::Clock::Duration step = 10ms,
                                                          base::Clock::Duration limit = 60s) {
  const auto start = clock.now();
  for (;;) {
    co_await settle();
    if (done() || clock.now() - start >= limit) break;
    clock.advance(step);
  }
  co_return clock.now() - start;
}

template <typename T>
asio::awaitable<base::Clock::Duration> drive(base::ManualClock& clock, Spawned<T>& op,
                                             base::Clock::Duration step = 10ms, base::Clock::Duration limit = 60s) {
  std::function<bool()> done = [&op] { return op.done(); };
  co_return co_await drive_until(clock, done, step, limit);
}

// A runtime configuration with upstreams "a" and "b".
inline std::shared_ptr<RuntimeConfig> two_upstreams() {
  auto config = std::make_shared<RuntimeConfig>();
  config->upstreams.resize(2);
  config->upstreams[0].id = "a";
  config->upstreams[1].id = "b";
  config->default_upstream = "a";
  return config;
}

inline std::shared_ptr<UpstreamPool> make_pool(const std::shared_ptr<const RuntimeConfig>& config,
                                               const std::string& id, FakeUpstream& fake, base::Clock& clock) {
  UpstreamConfig upstream;
  for (const auto& u : config->upstreams) {
    if (u.id == id) upstream = u.clone();
  }
  auto pool = std::make_shared<UpstreamPool>(std::move(upstream), config, clock);
  pool->set_connector(fake.connector());
  return pool;
}

// Upstreams "a" and "b" on one test clock, each with its own fake server.
// The pools share `config`, so changes to it before a run apply to both.
struct TwoUpstreams {
  base::ManualClock clock;
  std::shared_ptr<RuntimeConfig> config = two_upstreams();
  FakeUpstream fake_a{clock};
  FakeUpstream fake_b{clock};
  std::shared_ptr<UpstreamTable> table = std::make_shared<UpstreamTable>();

  TwoUpstreams() {
    table->emplace("a", make_pool(config, "a", fake_a, clock));
    table->emplace("b", make_pool(config, "b", fake_b, clock));
  }
  UpstreamPool& pool(const std::string& id) { return *table->at(id); }

  // Runs `body`, then empties the pools so that their connections end.
  bool run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit = 30s) {
    return velt::testing::run_async_test(1, limit, [&]() -> asio::awaitable<void> {
      co_await body();
      for (auto& [id, p] : *table) {
        p->take_connections();
      }
    });
  }
};

// Standard error lines that begin with `prefix`.
inline std::vector<std::string> lines_with(const std::string& captured, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < captured.size()) {
    std::size_t end = captured.find('\n', pos);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

}  // namespace velt::client::pooltest

