// velt-tunnel-bench: pooled tunnel streams through the test upstream on
// loopback (camouflaged TLS, multiplexer, the upstream's relay to a loopback
// sink), next to the same transfer over a plain loopback TCP connection.
// Prints one JSON object:
//   open_p50_us, open_p99_us: one pooled stream opening through
//     open_tunnel_stream until the upstream's connect confirmation arrived,
//     on a warmed pool;
//   tunnel_bulk_bytes_per_sec: one tunnel stream carrying --mib MiB to the
//     sink in 32 KiB sends, timed until the sink has counted every byte and
//     its answer came back through the tunnel;
//   tunnel_bulk_8_streams_bytes_per_sec: the same --mib MiB split over eight
//     tunnel streams at once, all on the one pooled connection;
//   tunnel_bulk_cpu_s_per_gib, tunnel_bulk_8_streams_cpu_s_per_gib: the
//     process's CPU time (client, test upstream and sink together) per GiB
//     in those two runs, steadier than the rates on a loaded machine;
//   tcp_bulk_bytes_per_sec: the same transfer on a direct loopback TCP
//     connection to the same sink;
//   echo_beside_bulk_p50_us, echo_beside_bulk_p99_us: a pool of two warmed
//     connections, one of them carrying an endless bulk upload; each of
//     --echoes probes opens a new pooled stream to a loopback echo server
//     and times one 64-byte round trip on it (the open not included).
// Options: --opens N (default 2000), --mib N (default 256), --threads N
// (client io_context threads, default 2), --echoes N (default 200).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "upstream_server.hpp"
#include "velt/base/signal.hpp"
#include "velt/client/relay/tunnel_open.hpp"
#include "velt/client/upstream/establish.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/client/upstream/warm_pool.hpp"
#include "velt/obs/observations.hpp"
#include "velt/veil/derivations.hpp"

namespace {

// The bench's real clock.
velt::base::SystemClock bench_clock;

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using velt::base::Bytes;
using namespace velt::client;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 32768;
constexpr int kParallelStreams = 8;

// CPU time of the whole process so far, in seconds.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_per_gib(double cpu0, std::size_t bytes) {
  return (process_cpu_seconds() - cpu0) * 1073741824.0 / static_cast<double>(bytes);
}
constexpr std::string_view kUuidText = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
constexpr std::string_view kAnswer = "done";

// The sink: reads a connection to its end, counting, then answers "done".
awaitable<void> sink_conn(tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec || n == 0) break;
  }
  co_await asio::async_write(s, asio::buffer(kAnswer.data(), kAnswer.size()), as_tuple(use_awaitable));
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> sink_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), sink_conn(std::move(s)), asio::detached);
  }
}

// The echo server: sends back what it reads until the end.
awaitable<void> echo_conn(tcp::socket s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple(use_awaitable));
    if (wec) break;
  }
}

awaitable<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_conn(std::move(s)), asio::detached);
  }
}

Bytes connect_request(std::uint16_t port) {
  velt::veil::TwxpRequest req;
  req.target = velt::net::TargetAddr::ipv4({127, 0, 0, 1});
  req.port = port;
  return *velt::veil::encode_twxp_request(req);
}

struct Results {
  std::vector<double> open_us;
  double tunnel_bytes_per_sec = 0;
  double tunnel_8_bytes_per_sec = 0;
  double tunnel_cpu_per_gib = 0;
  double tunnel_8_cpu_per_gib = 0;
  std::vector<double> echo_us;
  double tcp_bytes_per_sec = 0;
  std::string error;
};

awaitable<TunnelStream> open_confirmed(const UpstreamTable& table, const RuntimeConfig& config, std::uint16_t sink) {
  auto opened = co_await open_tunnel_stream(connect_request(sink), "bench stream", "peer", table, config);
  if (!opened.ok()) throw std::runtime_error(opened.error().display());
  auto confirmed = co_await recv_first_frame_timed(opened->stream.stream, true);
  if (confirmed.status != velt::base::ReceiveStatus::Item) throw std::runtime_error("no connect confirmation");
  co_return std::move(opened->stream);
}

// Sends `bytes` on `s` in kChunk sends, ends it and waits for the sink's
// answer that it counted everything.
awaitable<void> tunnel_transfer(TunnelStream s, std::size_t bytes) {
  const Bytes chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if (!(co_await s.stream.send(chunk)).ok()) throw std::runtime_error("tunnel send failed");
  }
  (void)co_await s.stream.close();
  std::string answer;
  for (;;) {
    auto item = co_await s.stream.recv();
    if (!item || item->kind != velt::veil::MuxEvent::Kind::Data) break;
    answer.append(item->data.begin(), item->data.end());
  }
  if (answer != kAnswer) throw std::runtime_error("tunnel transfer not acknowledged");
}

// One bulk upload on one of the two connections of `table`'s pool, and
// `echoes` probes on new streams beside it (see the header).
awaitable<void> echoes_beside_bulk(std::shared_ptr<const UpstreamTable> table, std::shared_ptr<RuntimeConfig> config,
                                   std::uint16_t sink, std::uint16_t echo, int echoes, Results& out) {
  co_await warm_upstream_pools(table);
  auto ex = co_await asio::this_coro::executor;
  std::atomic<bool> stop{false};
  std::atomic<bool> bulk_done{false};
  TunnelStream bulk = co_await open_confirmed(*table, *config, sink);
  asio::co_spawn(
      ex,
      [](TunnelStream s, std::atomic<bool>& stop) -> awaitable<void> {
        const Bytes chunk(kChunk, 0x5a);
        while (!stop && (co_await s.stream.send(chunk)).ok()) {
        }
        (void)co_await s.stream.close();
        while (auto item = co_await s.stream.recv()) {
          if (item->kind != velt::veil::MuxEvent::Kind::Data) break;
        }
      }(std::move(bulk), stop),
      [&bulk_done](std::exception_ptr) { bulk_done = true; });
  // The bulk stream at full speed first.
  asio::steady_timer t(ex, std::chrono::milliseconds(300));
  co_await t.async_wait(use_awaitable);
  const Bytes ping(64, 0x21);
  for (int i = 0; i < echoes; ++i) {
    TunnelStream s = co_await open_confirmed(*table, *config, echo);
    const auto t0 = Clock::now();
    if (!(co_await s.stream.send(ping)).ok()) throw std::runtime_error("echo send failed");
    std::size_t got = 0;
    while (got < ping.size()) {
      auto item = co_await s.stream.recv();
      if (!item || item->kind != velt::veil::MuxEvent::Kind::Data) throw std::runtime_error("echo ended early");
      got += item->data.size();
    }
    out.echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    (void)co_await s.stream.close();
  }
  stop = true;
  while (!bulk_done) {
    asio::steady_timer w(ex, std::chrono::milliseconds(1));
    co_await w.async_wait(use_awaitable);
  }
  table->at("peer")->take_connections();
}

awaitable<void> run(std::shared_ptr<const UpstreamTable> table, std::shared_ptr<RuntimeConfig> config,
                    std::uint16_t sink, int opens, std::size_t bytes, Results& out) {
  co_await warm_upstream_pools(table);

  for (int i = 0; i < opens; ++i) {
    const auto t0 = Clock::now();
    TunnelStream s = co_await open_confirmed(*table, *config, sink);
    out.open_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    (void)co_await s.stream.close();
  }

  {
    TunnelStream s = co_await open_confirmed(*table, *config, sink);
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_seconds();
    co_await tunnel_transfer(std::move(s), bytes);
    out.tunnel_bytes_per_sec = static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - t0).count();
    out.tunnel_cpu_per_gib = cpu_per_gib(cpu0, bytes);
  }
  {
    // Every stream is opened (and confirmed) before the clock starts; they
    // all share the warmed connection, which has room for them.
    std::vector<TunnelStream> streams;
    for (int i = 0; i < kParallelStreams; ++i) streams.push_back(co_await open_confirmed(*table, *config, sink));
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> left{kParallelStreams};
    std::atomic<bool> failed{false};
    velt::base::Signal::Notifier all_done;
    velt::base::Signal::Listener all_done_rx;
    std::tie(all_done, all_done_rx) = velt::base::Signal::create();
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_seconds();
    for (auto& s : streams) {
      asio::co_spawn(ex, tunnel_transfer(std::move(s), bytes / kParallelStreams), [&](std::exception_ptr e) {
        if (e) failed = true;
        if (left.fetch_sub(1) == 1) all_done.notify();
      });
    }
    co_await all_done_rx.async_wait(use_awaitable);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) throw std::runtime_error("a parallel tunnel transfer failed");
    out.tunnel_8_bytes_per_sec = static_cast<double>(bytes) / secs;
    out.tunnel_8_cpu_per_gib = cpu_per_gib(cpu0, bytes);
  }
  const Bytes chunk(kChunk, 0x5a);
  {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink), use_awaitable);
    s.set_option(tcp::no_delay(true));
    const auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
      co_await asio::async_write(s, asio::buffer(chunk), use_awaitable);
    }
    s.shutdown(tcp::socket::shutdown_send);
    std::string answer(kAnswer.size(), '\0');
    co_await asio::async_read(s, asio::buffer(answer), use_awaitable);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (answer != kAnswer) throw std::runtime_error("tcp transfer not acknowledged");
    out.tcp_bytes_per_sec = static_cast<double>(bytes) / secs;
  }
  table->at("peer")->take_connections();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int opens = 2000;
  long mib = 256;
  int threads = 2;
  int echoes = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--opens") opens = static_cast<int>(v);
    else if (flag == "--mib") mib = v;
    else if (flag == "--threads") threads = static_cast<int>(v);
    else if (flag == "--echoes") echoes = static_cast<int>(v);
    else {
      std::fprintf(stderr, "usage: velt-tunnel-bench [--opens N] [--mib N] [--threads N] [--echoes N]\n");
      return 2;
    }
  }

  velt::peer::PeerOptions options;
  options.uuids = {*velt::veil::parse_uuid(kUuidText)};
  velt::peer::TestUpstream server(options);
  server.start();

  auto config = std::make_shared<RuntimeConfig>();
  UpstreamConfig up;
  up.id = "peer";
  up.server = "127.0.0.1:" + std::to_string(server.port());
  up.sni = "test.local";
  up.uuid = std::string(kUuidText);
  config->upstreams.push_back(up);
  config->default_upstream = "peer";
  config->pool_min_size = 1;
  config->pool_max_streams_per_conn = 64;
  // As the program wires it: its resolver kind (a literal server needs no
  // lookup) and counters of this run's own.
  velt::obs::Observations observations;
  const EstablishHandles handles{std::make_shared<DnsServerNameResolver>(bench_clock), observations.counters};
  auto table = std::make_shared<const UpstreamTable>(build_upstream_table(config, bench_clock, handles));
  // The echo case's pool: two connections, warmed, eight streams each.
  auto echo_config = std::make_shared<RuntimeConfig>(*config);
  echo_config->pool_min_size = 2;
  echo_config->pool_max_size = 2;
  echo_config->pool_max_streams_per_conn = 8;
  auto echo_table = std::make_shared<const UpstreamTable>(build_upstream_table(echo_config, bench_clock, handles));

  asio::io_context ctx(threads);
  tcp::acceptor sink(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(ctx, sink_accept(sink), asio::detached);
  tcp::acceptor echo(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(ctx, echo_accept(echo), asio::detached);
  Results results;
  auto all = [&]() -> awaitable<void> {
    co_await run(table, config, sink.local_endpoint().port(), opens, static_cast<std::size_t>(mib) << 20, results);
    co_await echoes_beside_bulk(echo_table, echo_config, sink.local_endpoint().port(), echo.local_endpoint().port(),
                                echoes, results);
  };
  asio::co_spawn(ctx, all(),
                 [&](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       results.error = x.what();
                     }
                   }
                   std::error_code ignored;
                   sink.close(ignored);
                   echo.close(ignored);
                   server.stop();
                   ctx.stop();
                 });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  for (auto& t : pool) t.join();
  server.stop();

  if (!results.error.empty()) {
    std::fprintf(stderr, "velt-tunnel-bench: %s\n", results.error.c_str());
    return 1;
  }
  nlohmann::ordered_json out;
  out["opens"] = opens;
  out["open_p50_us"] = percentile(results.open_us, 0.50);
  out["open_p99_us"] = percentile(results.open_us, 0.99);
  out["bulk_bytes"] = static_cast<std::uint64_t>(mib) << 20;
  out["tunnel_bulk_bytes_per_sec"] = results.tunnel_bytes_per_sec;
  out["tunnel_bulk_8_streams_bytes_per_sec"] = results.tunnel_8_bytes_per_sec;
  out["tunnel_bulk_cpu_s_per_gib"] = results.tunnel_cpu_per_gib;
  out["tunnel_bulk_8_streams_cpu_s_per_gib"] = results.tunnel_8_cpu_per_gib;
  out["tcp_bulk_bytes_per_sec"] = results.tcp_bytes_per_sec;
  out["echo_beside_bulk_p50_us"] = percentile(results.echo_us, 0.50);
  out["echo_beside_bulk_p99_us"] = percentile(results.echo_us, 0.99);
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
