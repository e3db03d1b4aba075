#include "upstream_server.hpp"

#include <stdexcept>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "auth_check.hpp"
#include "connection.hpp"
#include "native_udp_endpoint.hpp"
#include "wire_labels.hpp"

namespace velt::peer {
namespace {

using asio::ip::tcp;
constexpr auto kAuthRecordLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(3);
constexpr int kBindAttempts = 16;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

struct TestUpstream::Impl {
  // Declared first so it outlives the streams the io_context's tasks own.
  std::unique_ptr<TlsServerContext> tls;
  // Before the io_context: tasks destroyed with it still find it (its UDP
  // port goes before the io_context, in stop()).
  ConnectionShared shared;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

namespace {

asio::awaitable<void> serve_connection(TestUpstream& server, TlsServerContext& tls,
                                       ConnectionShared& shared, tcp::socket socket) {
  server.update([](PeerStats& s) { ++s.connections; });
  socket.set_option(tcp::no_delay(true));
  auto stream = tls.wrap(std::move(socket));
  // Registered so stop() can close it; unregistered when this task ends.
  auto live = std::make_shared<LiveConnection>();
  const std::uint64_t id = shared.next_id++;
  shared.live[id] = live;
  ++shared.live_count;
  struct Unregister {
    ConnectionShared& shared;
    std::uint64_t id;
    ~Unregister() {
      shared.live.erase(id);
      --shared.live_count;
    }
  } unregister{shared, id};
  live->close = [s = stream.get()] {
    std::error_code ignored;
    s->lowest_layer().close(ignored);
  };
  auto [hs_ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hs_ec) {
    server.update([&](PeerStats& s) {
      ++s.handshakes_failed;
      s.last_handshake_error = hs_ec.message();
    });
    co_return;
  }
  const HelloPatch* patch = stream->next_layer().patch();
  server.update([&](PeerStats& s) {
    ++s.handshakes_ok;
    if (patch && patch->applied) ++s.reality_signals_sent;
  });

  const auto& labels = wire_labels();
  auto mask = export_keying_material(stream->native_handle(), labels.exporter_label,
                                     labels.exporter_context, 32);
  if (!mask) {
    server.update([](PeerStats& s) {
      ++s.auth_rejected;
      s.last_auth_error = "exporter unavailable";
    });
    co_return;
  }

  // The auth record: exactly one 26-byte record, bounded in time.
  asio::steady_timer limit(co_await asio::this_coro::executor, kAuthRecordLimit);
  limit.async_wait([&](std::error_code ec) {
    if (!ec) stream->lowest_layer().close();
  });
  base::Bytes record(kAuthRecordSize);
  auto [rd_ec, n] = co_await asio::async_read(*stream, asio::buffer(record), use_tuple);
  limit.cancel();
  if (rd_ec) {
    server.update([&](PeerStats& s) {
      ++s.auth_rejected;
      s.last_auth_error = "no auth record: " + rd_ec.message();
    });
    co_return;
  }
  const auto& opts = server.options();
  auto checked = check_auth_record(record, *mask, opts.uuids, unix_now(), opts.max_skew_secs);
  if (!checked) {
    server.update([&](PeerStats& s) {
      ++s.auth_rejected;
      s.last_auth_error = checked.error().display();
    });
    stream->lowest_layer().close();
    co_return;
  }
  server.update([](PeerStats& s) { ++s.auth_accepted; });
  co_await serve_authenticated(server, shared, live, std::move(stream), std::move(*mask));
}

asio::awaitable<void> accept_loop(TestUpstream& server, TestUpstream::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(impl.ioc, serve_connection(server, *impl.tls, impl.shared, std::move(socket)),
                   asio::detached);
  }
}

}  // namespace

TestUpstream::TestUpstream(PeerOptions options) : options_(std::move(options)) {
  ChainRequest req;
  req.dns_names = options_.server_names;
  chain_ = make_test_chain(req);
  if (options_.faults.bad_certificate) {
    // Same names, but issued by an authority the client was never given.
    served_chain_ = make_test_chain(req);
  } else {
    served_chain_ = chain_;
  }
}

TestUpstream::~TestUpstream() { stop(); }

std::array<std::uint8_t, 32> TestUpstream::reality_public_key() const {
  return x25519_public_of(options_.reality_private_key);
}

void TestUpstream::start() {
  if (impl_) return;
  std::error_code listen_ec;
  const auto listen_address = asio::ip::make_address(options_.listen_host, listen_ec);
  if (listen_ec || !may_use_address(listen_address, options_))
    throw std::runtime_error("refusing to listen on " + options_.listen_host + ": loopback only");
  auto impl = std::make_unique<Impl>();
  RealityKeys reality;
  reality.private_key = options_.reality_private_key;
  const auto& label = wire_labels().reality_label;
  reality.label.assign(label.begin(), label.end());
  reality.corrupt_signal = options_.faults.wrong_signal;
  impl->tls = std::make_unique<TlsServerContext>(options_.mode, served_chain_, std::move(reality));
  impl->shared.options = &options_;
  const auto address = asio::ip::make_address(options_.listen_host);
  // The native UDP port takes the TCP port's number unless it is set; with
  // both chosen freely, a number whose UDP side is taken is given up.
  const bool free_choice = options_.port == 0 && options_.native_udp_port == 0;
  for (int attempt = 1;; ++attempt) {
    impl->acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(tcp::endpoint(address, options_.port));
    impl->acceptor.listen();
    port_ = impl->acceptor.local_endpoint().port();
    try {
      udp_port_ = start_side_services(*this, impl->ioc, impl->shared, address,
                                      options_.native_udp_port != 0 ? options_.native_udp_port : port_);
      break;
    } catch (const std::system_error&) {
      if (!free_choice || attempt == kBindAttempts) throw;
      impl->acceptor.close();
    }
  }
  asio::co_spawn(impl->ioc, accept_loop(*this, *impl), asio::detached);
  impl_ = std::move(impl);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

void TestUpstream::stop() {
  if (!impl_) return;
  // Close the listener and every connection on the server's thread, let the
  // connection tasks unwind (bounded), then stop the thread.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    stop_side_services(impl->shared);
    for (auto& [id, live] : impl->shared.live)
      if (live->close) live->close();
  });
  const auto limit = std::chrono::steady_clock::now() + kStopLimit;
  while (impl_->shared.live_count.load() > 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->ioc.stop();
  if (thread_.joinable()) thread_.join();
  impl_->shared.udp.reset();
  impl_.reset();
}

PeerStats TestUpstream::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void TestUpstream::update(const std::function<void(PeerStats&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(stats_);
  }
  cv_.notify_all();
}

bool TestUpstream::wait_for(const std::function<bool(const PeerStats&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done(stats_); });
}

}  // namespace velt::peer
