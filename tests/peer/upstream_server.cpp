#include "upstream_server.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "auth_check.hpp"
#include "connection.hpp"
#include "native_udp_endpoint.hpp"
#include "velt/base/worker_threads.hpp"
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

// One single-threaded scheduler and the thread that runs it. Its shutdown
// is reachable so that every scheduler's tasks can be dropped while all of
// them still exist. Not base::WorkerThreads: that set becomes the process's
// home for new client connections while it exists and runs its first
// scheduler on the caller's thread, while this server shares its process
// with the client under test and runs wholly in the background.
struct Scheduler {
  base::SingleThreadContext context;
  asio::executor_work_guard<asio::io_context::executor_type> keep{context.get_executor()};
  std::thread thread;
};

// The listener and the UDP port live on the first scheduler; every accepted
// connection is handed to the next scheduler in turn, where its TLS and
// multiplexer stay, and its streams too unless the options spread them over
// the schedulers in turn from there on.
struct TestUpstream::Impl {
  explicit Impl(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) schedulers.push_back(std::make_unique<Scheduler>());
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Stops and joins the threads, closes what lives on the first scheduler,
  // then drops every scheduler's pending tasks before any scheduler goes (a
  // task on one may still name state shared with another).
  ~Impl() {
    for (auto& s : schedulers) {
      s->keep.reset();
      s->context.stop();
    }
    for (auto& s : schedulers)
      if (s->thread.joinable()) s->thread.join();
    shared.udp.reset();
    acceptor.reset();
    for (auto& s : schedulers) s->context.shutdown();
  }

  void run() {
    for (std::size_t i = 0; i < schedulers.size(); ++i) {
      schedulers[i]->thread = std::thread([c = &schedulers[i]->context, i] {
        set_current_scheduler(i);
        c->run();
      });
    }
  }
  asio::io_context& first() { return schedulers.front()->context; }
  std::size_t next_home() { return turn++ % schedulers.size(); }

  // Declared first so it outlives the streams the schedulers' tasks own.
  std::unique_ptr<TlsServerContext> tls;
  ConnectionShared shared;
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::size_t turn = 0;  // touched by the accept loop only
};

namespace {

asio::awaitable<void> serve_connection(TestUpstream& server, TlsServerContext& tls,
                                       ConnectionShared& shared, std::size_t home, tcp::socket socket) {
  server.update([](PeerStats& s) { ++s.connections; });
  socket.set_option(tcp::no_delay(true));
  auto stream = tls.wrap(std::move(socket));
  // Registered so stop() can close it; unregistered when this task ends.
  auto live = std::make_shared<LiveConnection>();
  live->home = co_await asio::this_coro::executor;
  const auto id = shared.enter(live);
  if (!id) co_return;  // the server is stopping
  // Unregistered when this task ends; from then on stop() leaves it alone.
  struct Unregister {
    ConnectionShared& shared;
    LiveConnection& live;
    std::uint64_t id;
    ~Unregister() {
      live.close = nullptr;
      shared.leave(id);
    }
  } unregister{shared, *live, *id};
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
  co_await serve_authenticated(server, shared, home, live, std::move(stream), std::move(*mask));
}

asio::awaitable<void> accept_loop(TestUpstream& server, TestUpstream::Impl& impl) {
  for (;;) {
    // The socket is made on the connection's home scheduler.
    const std::size_t home = impl.next_home();
    asio::io_context& home_context = impl.schedulers[home]->context;
    auto [ec, socket] = co_await impl.acceptor->async_accept(home_context, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl.acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(home_context, serve_connection(server, *impl.tls, impl.shared, home, std::move(socket)),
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

std::size_t TestUpstream::thread_count() const {
  if (options_.threads != 0) return options_.threads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxDefaultThreads);
}

void TestUpstream::start() {
  if (impl_) return;
  std::error_code listen_ec;
  const auto listen_address = asio::ip::make_address(options_.listen_host, listen_ec);
  if (listen_ec || !may_use_address(listen_address, options_))
    throw std::runtime_error("refusing to listen on " + options_.listen_host + ": loopback only");
  auto impl = std::make_unique<Impl>(thread_count());
  RealityKeys reality;
  reality.private_key = options_.reality_private_key;
  const auto& label = wire_labels().reality_label;
  reality.label.assign(label.begin(), label.end());
  reality.corrupt_signal = options_.faults.wrong_signal;
  impl->tls = std::make_unique<TlsServerContext>(options_.mode, served_chain_, std::move(reality));
  impl->shared.options = &options_;
  for (auto& s : impl->schedulers) impl->shared.schedulers.push_back(s->context.get_executor());
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->first());
  const auto address = asio::ip::make_address(options_.listen_host);
  // The native UDP port takes the TCP port's number unless it is set; with
  // both chosen freely, a number whose UDP side is taken is given up.
  const bool free_choice = options_.port == 0 && options_.native_udp_port == 0;
  for (int attempt = 1;; ++attempt) {
    impl->acceptor->open(address.is_v4() ? tcp::v4() : tcp::v6());
    impl->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor->bind(tcp::endpoint(address, options_.port));
    impl->acceptor->listen();
    port_ = impl->acceptor->local_endpoint().port();
    try {
      udp_port_ = start_side_services(*this, impl->first(), impl->shared, address,
                                      options_.native_udp_port != 0 ? options_.native_udp_port : port_);
      break;
    } catch (const std::system_error&) {
      if (!free_choice || attempt == kBindAttempts) throw;
      impl->acceptor->close();
    }
  }
  asio::co_spawn(impl->first(), accept_loop(*this, *impl), asio::detached);
  impl_ = std::move(impl);
  impl_->run();
}

void TestUpstream::stop() {
  if (!impl_) return;
  // No connection enters from here on and every live one is closed on its
  // own scheduler; the listener and the UDP port close on theirs. The
  // connection tasks and their stream tasks (which end with their
  // multiplexer) get a bounded time to unwind, then the threads stop.
  impl_->shared.close_all();
  asio::post(impl_->first(), [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor->close(ignored);
    stop_side_services(impl->shared);
  });
  impl_->shared.wait_until_empty(std::chrono::steady_clock::now() + kStopLimit);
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
