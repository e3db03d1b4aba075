// velt-mux-bench: the stream multiplexer over loopback TCP (no TLS).
// Prints one JSON object:
//   bulk_1_stream_bytes_per_sec, bulk_8_streams_bytes_per_sec: client to
//     server bulk data, 32 KiB sends, each filled in a buffer of the
//     connection's spares as the relays fill theirs, timed until the server has taken
//     everything and answered each stream's FIN;
//   bulk_1_stream_cpu_s_per_gib, bulk_8_streams_cpu_s_per_gib: the process's
//     CPU time (every thread, user and system; client and server sides
//     together) per GiB carried in the same runs, steadier than the rates
//     on a loaded machine;
//   open_close_per_sec: open a stream, FIN, wait for the server's FIN;
//   allocations_per_frame: heap allocations (client and server sides
//     together, same process) per DATA frame during the one-stream bulk run.
// Options: --mib N (bulk size per run, default 256), --cycles N (open/close
// cycles, default 20000), --threads N (io_context threads, default 2),
// --streams N (only the bulk run with N streams, 1 or 8: for profiling one).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "velt/veil/veil_mux.hpp"

namespace {

// The bench's real clock.
velt::base::SystemClock bench_clock;

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using asio::awaitable;
using asio::use_awaitable;
using velt::base::Bytes;
using velt::veil::MuxDispatcher;
using velt::veil::MuxEvent;
using velt::veil::MuxOptions;
using velt::veil::MuxStream;
using Clock = std::chrono::steady_clock;

// CPU time of the whole process so far, in seconds.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::size_t kChunk = 32768;
constexpr int kStreamCounts[] = {1, 8};

// Server side: takes every stream, discards its data (handing each buffer
// back), answers FIN with FIN.
awaitable<void> sink_server(MuxDispatcher server) {
  auto ex = co_await asio::this_coro::executor;
  while (auto s = co_await server.accept_stream()) {
    asio::co_spawn(
        ex,
        [](MuxStream st) -> awaitable<void> {
          while (auto e = co_await st.recv()) {
            if (e->kind != MuxEvent::Kind::Data) break;
            st.give_back(std::move(e->data));  // as a relay does once it has written the data on
          }
          co_await st.close();
        }(std::move(*s)),
        asio::detached);
  }
}

awaitable<void> push(MuxDispatcher client, std::size_t bytes, std::atomic<int>& done) {
  Bytes request(1, 1);
  auto opened = co_await client.open_stream(std::move(request));
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    std::exit(1);
  }
  MuxStream s = std::move(*opened);
  static const Bytes source(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    // Filled as a relay's read from its socket fills it, in a buffer the
    // connection is done with when it has one.
    Bytes chunk = s.payload_buffer(kChunk);
    std::memcpy(chunk.data(), source.data(), kChunk);
    auto r = co_await s.send(std::move(chunk));
    if (!r.ok()) std::exit(1);
  }
  co_await s.close();
  while (auto e = co_await s.recv()) {
    if (e->kind != MuxEvent::Kind::Data) break;
  }
  ++done;
}

struct Bench {
  std::size_t mib = 256;
  int cycles = 20000;
  int threads = 2;
  int only_streams = 0;  // 0: both bulk runs
  nlohmann::ordered_json out;

  awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client_sock(ex);
    co_await client_sock.async_connect(acceptor.local_endpoint(), use_awaitable);
    asio::ip::tcp::socket server_sock = co_await acceptor.async_accept(use_awaitable);
    client_sock.set_option(asio::ip::tcp::no_delay(true));
    server_sock.set_option(asio::ip::tcp::no_delay(true));
    MuxOptions opts;
    opts.max_streams = 16;
    opts.clock = &bench_clock;
    MuxDispatcher server = MuxDispatcher::create(std::move(server_sock), opts);
    MuxDispatcher client = MuxDispatcher::create(std::move(client_sock), opts);
    asio::co_spawn(ex, sink_server(server), asio::detached);

    const std::size_t total = mib * 1048576;
    for (int streams : kStreamCounts) {
      if (only_streams != 0 && streams != only_streams) continue;
      std::atomic<int> done{0};
      const std::uint64_t allocs_before = g_allocations.load();
      const auto t0 = Clock::now();
      const double cpu0 = process_cpu_seconds();
      for (int i = 0; i < streams; ++i) {
        asio::co_spawn(ex, push(client, total / streams, done), asio::detached);
      }
      while (done.load() < streams) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(use_awaitable);
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const double rate = static_cast<double>(total) / secs;
      const double cpu_per_gib = (process_cpu_seconds() - cpu0) * 1073741824.0 / static_cast<double>(total);
      if (streams == 1) {
        out["bulk_1_stream_bytes_per_sec"] = rate;
        out["bulk_1_stream_cpu_s_per_gib"] = cpu_per_gib;
        const double frames = static_cast<double>(total / kChunk);
        out["allocations_per_frame"] = static_cast<double>(g_allocations.load() - allocs_before) / frames;
      } else {
        out["bulk_8_streams_bytes_per_sec"] = rate;
        out["bulk_8_streams_cpu_s_per_gib"] = cpu_per_gib;
      }
    }

    const auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      Bytes request(1, 1);
      auto opened = co_await client.open_stream(std::move(request));
      if (!opened.ok()) std::exit(1);
      co_await opened->close();
      while (auto e = co_await opened->recv()) {
        if (e->kind != MuxEvent::Kind::Data) break;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    out["open_close_per_sec"] = cycles / secs;
    out["open_streams_after"] = client.open_streams();
    out["buffered_bytes_after"] = client.buffered_bytes();
    out["bulk_mib"] = mib;
    out["chunk_bytes"] = kChunk;
    out["threads"] = threads;
    client = MuxDispatcher();
    while (!server.driver_ended()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(use_awaitable);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--mib") b.mib = static_cast<std::size_t>(v);
    else if (flag == "--cycles") b.cycles = static_cast<int>(v);
    else if (flag == "--threads") b.threads = static_cast<int>(v);
    else if (flag == "--streams" && (v == 1 || v == 8)) b.only_streams = static_cast<int>(v);
    else {
      std::fprintf(stderr, "usage: velt-mux-bench [--mib N] [--cycles N] [--threads N] [--streams 1|8]\n");
      return 2;
    }
  }
  asio::io_context io(b.threads);
  bool finished = false;
  asio::co_spawn(io, b.run(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < b.threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (!finished) return 1;
  std::printf("%s\n", b.out.dump().c_str());
  return 0;
}
