#include "connection.hpp"

#include <array>
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <velt/veil/twxp.hpp>
#include <velt/veil/veil_mux.hpp>

#include "native_udp_endpoint.hpp"
#include "peer_transport.hpp"
#include "session_setup.hpp"
#include "stream_handlers.hpp"
#include "upstream_server.hpp"

namespace velt::peer {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Per connection. The client's Caps are touched by the control loop only
// (on the connection's home); association ids are taken by stream tasks on
// any scheduler.
struct ConnectionState {
  std::optional<veil::Caps> client_caps;
  std::atomic<std::uint32_t> next_assoc_id{1};
};

asio::awaitable<void> drain_until_closed(TlsStream& stream) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> send_control(veil::MuxDispatcher& mux, const veil::TwxpControl& c) {
  auto bytes = veil::encode_twxp_control(c);
  if (bytes.ok()) (void)co_await mux.send_control(std::move(*bytes));
}

// Stream 0: the client's Caps, and pongs for its pings.
asio::awaitable<void> control_loop(TestUpstream& server, veil::MuxDispatcher mux,
                                   std::shared_ptr<ConnectionState> state, PeerTransport* transport) {
  for (;;) {
    auto payload = co_await mux.recv_control();
    if (!payload) co_return;
    auto msg = veil::decode_twxp_control(*payload);
    if (!msg.ok()) continue;
    if (const auto* caps = msg->get<veil::Caps>()) {
      state->client_caps = *caps;
      server.update([&](PeerStats& s) {
        ++s.client_caps_received;
        s.last_client_caps = *caps;
      });
      if (server.options().faults.slow_reader) transport->stop_reading();
    } else if (const auto* ping = msg->get<veil::TwxpControl::HeartbeatPing>()) {
      const veil::TwxpControl pong{veil::TwxpControl::HeartbeatPong{ping->bytes}};
      co_await send_control(mux, pong);
      server.update([](PeerStats& s) { ++s.pongs_sent; });
    }
  }
}

asio::awaitable<void> serve_request(TestUpstream& server, ConnectionShared& shared, veil::MuxStream stream,
                                    std::shared_ptr<ConnectionState> state, base::Bytes exporter) {
  const auto& opts = server.options();
  auto request = veil::decode_twxp_request(stream.open_payload());
  if (!request.ok() || opts.faults.rst_on_open) {
    // Dropping the stream without a FIN answers the OPEN with RST.
    server.update([](PeerStats& s) { ++s.streams_reset; });
    co_return;
  }
  switch (request->command) {
    case veil::kTwxpCmdTcpConnect:
      co_await serve_tcp_connect(server, std::move(stream), std::move(*request),
                                 (opts.caps_flags & veil::kCapsFlagConfirmsConnect) != 0);
      break;
    case veil::kTwxpCmdUdpAssociate:
      co_await serve_udp_association(server, std::move(stream), state->next_assoc_id.fetch_add(1));
      break;
    case veil::kTwxpCmdSessionEnvelope:
      co_await serve_session_setup(server, shared, std::move(stream), std::move(exporter));
      break;
    default:
      break;
  }
}

// One stream's task, on the scheduler it was handed to. Counted as finished
// only when it runs to its end (a task dropped unstarted is not).
asio::awaitable<void> serve_stream(TestUpstream& server, ConnectionShared& shared, veil::MuxStream stream,
                                   std::shared_ptr<ConnectionState> state, base::Bytes exporter,
                                   [[maybe_unused]] ConnectionShared::StreamTicket ticket) {
  const auto scheduler = current_scheduler();
  server.update([&](PeerStats& s) {
    ++s.streams_served;
    if (scheduler) {
      if (s.streams_by_scheduler.size() <= *scheduler) s.streams_by_scheduler.resize(*scheduler + 1);
      ++s.streams_by_scheduler[*scheduler];
    }
  });
  co_await serve_request(server, shared, std::move(stream), std::move(state), std::move(exporter));
  server.update([](PeerStats& s) { ++s.streams_finished; });
}

thread_local std::optional<std::size_t> this_scheduler;

}  // namespace

std::optional<std::size_t> current_scheduler() { return this_scheduler; }
void set_current_scheduler(std::size_t index) { this_scheduler = index; }

std::size_t ConnectionShared::stream_scheduler(std::size_t home, std::uint64_t nth) {
  const std::size_t n = schedulers.size();
  if (!options->spread_streams || n < 2) return home;
  // The others in turn: the home's thread is the multiplexer's, which
  // limits the connection; a stream's relay there would slow every stream.
  // So does another connection's home: a stream's relay starved there holds
  // its own connection's reader on the stream's budget, and with it every
  // other stream of that connection.
  std::vector<std::size_t> free;
  {
    std::lock_guard lock(mu_);
    for (std::size_t k = 1; k < n; ++k) {
      const std::size_t i = (home + k) % n;
      if (i >= home_counts_.size() || home_counts_[i] == 0) free.push_back(i);
    }
  }
  if (!free.empty()) return free[nth % free.size()];
  return static_cast<std::size_t>((home + 1 + nth % (n - 1)) % n);
}

ConnectionShared::HomeTicket::HomeTicket(ConnectionShared& shared, std::size_t home) : shared_(shared), home_(home) {
  std::lock_guard lock(shared_.mu_);
  if (shared_.home_counts_.size() <= home_) shared_.home_counts_.resize(home_ + 1, 0);
  ++shared_.home_counts_[home_];
}

ConnectionShared::HomeTicket::~HomeTicket() {
  std::lock_guard lock(shared_.mu_);
  --shared_.home_counts_[home_];
}

ConnectionShared::StreamTicket ConnectionShared::stream_started() {
  std::lock_guard lock(mu_);
  ++live_streams_;
  return StreamTicket(*this);
}

ConnectionShared::StreamTicket::~StreamTicket() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu_);
    --shared_->live_streams_;
  }
  shared_->left_.notify_all();
}

std::optional<std::uint64_t> ConnectionShared::enter(std::shared_ptr<LiveConnection> live) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  const std::uint64_t id = next_id_++;
  live_.emplace(id, std::move(live));
  return id;
}

void ConnectionShared::leave(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    live_.erase(id);
  }
  left_.notify_all();
}

void ConnectionShared::close_all() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [id, live] : live_) {
    asio::post(live->home, [live = live] {
      if (live->close) live->close();
    });
  }
}

bool ConnectionShared::wait_until_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return left_.wait_until(lock, deadline, [&] { return live_.empty() && live_streams_ == 0; });
}

asio::awaitable<void> serve_authenticated(TestUpstream& server, ConnectionShared& shared, std::size_t home,
                                          std::shared_ptr<LiveConnection> live, std::unique_ptr<TlsStream> stream,
                                          base::Bytes exporter) {
  const auto& opts = server.options();
  if (opts.faults.silent_after_tls) {
    co_await drain_until_closed(*stream);
    co_return;
  }
  const ConnectionShared::HomeTicket home_ticket(shared, home);
  auto ex = co_await asio::this_coro::executor;
  auto transport = std::make_unique<PeerTransport>(std::move(stream), opts.faults, std::move(live));
  PeerTransport* transport_view = transport.get();
  if (transport->records_without_libssl()) server.update([](PeerStats& s) { ++s.records_handed_over; });
  veil::MuxOptions mux_options;
  mux_options.max_streams = 256;
  // The test upstream's real clock, shared by its connections.
  static base::SystemClock clock;
  mux_options.clock = &clock;
  mux_options.first_stream_id = 2;  // the server never opens streams; ids would be even
  auto mux = veil::MuxDispatcher::create(ex, std::move(transport), mux_options);

  // The server speaks first.
  // (Controls are built as named values: g++ 12 mishandles temporaries
  // holding arrays inside a co_await expression.)
  const veil::TwxpControl caps{veil::Caps{0, opts.caps_flags, kServerMaxStreams, kServerMaxInflight, 1}};
  co_await send_control(mux, caps);
  if (opts.faults.control_flood) {
    for (int i = 0; i < kControlFloodCount; ++i) {
      const veil::TwxpControl stats{veil::TwxpControl::Stats{base::Bytes{static_cast<std::uint8_t>(i)}}};
      co_await send_control(mux, stats);
    }
  }
  auto state = std::make_shared<ConnectionState>();
  asio::co_spawn(ex, control_loop(server, mux, state, transport_view), asio::detached);
  // The multiplexer stays on the home scheduler; the streams stay there too,
  // or go round all schedulers when the options spread them.
  for (std::uint64_t nth = 0;; ++nth) {
    auto incoming = co_await mux.accept_stream();
    if (!incoming) break;
    const auto& where = shared.schedulers[shared.stream_scheduler(home, nth)];
    asio::co_spawn(where, serve_stream(server, shared, std::move(*incoming), state, exporter, shared.stream_started()),
                   asio::detached);
  }
  server.update([](PeerStats& s) { ++s.connections_ended; });
}

std::uint16_t start_side_services(TestUpstream& server, asio::io_context& ioc, ConnectionShared& shared,
                                  const asio::ip::address& address, std::uint16_t port) {
  shared.udp = std::make_unique<NativeUdpEndpoint>(server, ioc, address, port);
  shared.udp->start();
  return shared.udp->port();
}

void stop_side_services(ConnectionShared& shared) {
  if (shared.udp) shared.udp->stop();
}

}  // namespace velt::peer
