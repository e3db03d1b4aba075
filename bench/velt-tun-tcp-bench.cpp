// velt-tun-tcp-bench: one kernel TCP stream through a tun device into the
// adapter-side TCP endpoint, relayed back out through a kernel socket to a
// sink on loopback; next to it the same transfer between two namespaces over
// a veth pair (kernel on both ends). The endpoint path is the one the client
// runs: the adapter opened through the packet driver with its reader and
// writer threads, the ingress loop and the connection table, on one worker
// thread per logical processor. Runs as root in a namespace of its own;
// prints one JSON object with both rates and their ratio.
//
//   build/release/bench/velt-tun-tcp-bench [MiB]
//
// With `download RUNS` the endpoint sends instead: a kernel socket reads MiB
// from the endpoint (the flow writes them), RUNS times through one adapter;
// prints each run's seconds and rate, their median and the slowest run over
// the median (a stall shows as a run far beyond the others), and on standard
// error the endpoint's counters and the kernel's count of segments that came
// beyond its window.
//
//   build/release/bench/velt-tun-tcp-bench 1024 download 20

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "kernel_tun.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/ingress.hpp"

namespace {

// The bench's real clock.
velt::base::SystemClock bench_clock;

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

// A blocking sink: accepts one connection, reads until its end; returns the
// instant the last byte arrived.
Clock::time_point sink_one(int listener, std::uint64_t* total) {
  const int c = ::accept(listener, nullptr, nullptr);
  std::vector<char> buf(1 << 20);
  *total = 0;
  for (;;) {
    const ssize_t n = ::read(c, buf.data(), buf.size());
    if (n <= 0) break;
    *total += static_cast<std::uint64_t>(n);
  }
  const auto end = Clock::now();
  ::close(c);
  return end;
}

int listen_on(std::uint32_t address, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return s;
}

// Sends `bytes` over a fresh blocking connection; returns the start instant.
// The sending socket's state at the end, from its TCP_INFO.
void report_sender(const char* label, int s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
  std::fprintf(stderr, "%s sender: rtt %u us (var %u), cwnd %u, ssthresh %u, mss %u, retransmitted %u\n", label,
               info.tcpi_rtt, info.tcpi_rttvar, info.tcpi_snd_cwnd, info.tcpi_snd_ssthresh, info.tcpi_snd_mss,
               info.tcpi_total_retrans);
}

Clock::time_point send_all(const char* label, std::uint32_t address, std::uint16_t port, std::uint64_t bytes) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::vector<char> buf(1 << 20, 'x');
  const auto start = Clock::now();
  std::uint64_t left = bytes;
  while (left > 0) {
    const ssize_t n = ::write(s, buf.data(), std::min<std::uint64_t>(left, buf.size()));
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  char c;
  while (::read(s, &c, 1) > 0) {
  }
  report_sender(label, s);
  ::close(s);
  return start;
}

double gbit_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}

// The flow side: every connection is relayed to the loopback sink.
asio::awaitable<void> relay_out(velt::tun::TunTcpFlow flow) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket out(ex);
  co_await out.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), 5001), asio::use_awaitable);
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await flow.stream.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (n > 0) co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
    if (ec) break;
  }
  out.shutdown(tcp::socket::shutdown_send);
  flow.stream.shutdown_write();
}

// The flow side of a download: the 8-byte count the client asks for, then
// that many bytes.
asio::awaitable<void> serve_download(velt::tun::TunTcpFlow flow) {
  std::array<std::uint8_t, 8> req{};
  auto [ec, n] = co_await asio::async_read(flow.stream, asio::buffer(req), as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::uint64_t left = 0;
  for (auto b : req) left = (left << 8) | b;
  std::vector<std::uint8_t> buf(256 * 1024, 'y');
  while (left > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto [wec, wn] = co_await asio::async_write(flow.stream, asio::buffer(buf.data(), k), as_tuple(asio::use_awaitable));
    if (wec) co_return;
    left -= k;
  }
  flow.stream.shutdown_write();
}

asio::awaitable<void> accept_flows(velt::tun::TcpFlowReceiver flows) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, flow] = co_await flows.async_receive(as_tuple(asio::use_awaitable));
    if (ec || !flow) break;
    // Served here: the way out is open at once.
    flow->pending.release();
    // On the stream's executor, as the client's flow engine does.
    const auto flow_ex = flow->stream.get_executor();
    if (flow->destination.port() == 19) {
      asio::co_spawn(flow_ex, serve_download(std::move(*flow)), asio::detached);
    } else {
      asio::co_spawn(flow_ex, relay_out(std::move(*flow)), asio::detached);
    }
  }
}

// Reads `bytes` from the endpoint over a fresh blocking connection; the
// seconds from the request to the end of the stream (negative when fewer
// bytes came).
double download_once(std::uint64_t bytes) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(19);
  a.sin_addr.s_addr = htonl(velt::tun::testing::kServiceAddress);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::array<std::uint8_t, 8> req{};
  std::uint64_t n = bytes;
  for (int i = 7; i >= 0; --i, n >>= 8) req[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  const auto start = Clock::now();
  if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t k = ::read(s, buf.data(), buf.size());
    if (k <= 0) break;
    got += static_cast<std::uint64_t>(k);
  }
  const auto end = Clock::now();
  ::close(s);
  if (got != bytes) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// Opens the adapter with the Linux packet driver; its version line goes to
// stderr, so that stdout carries the result alone.
velt::tun::TunDevice open_adapter(const char* name, const asio::any_io_executor& writers) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(2, 1);
  auto device = velt::tun::open_adapter_device(name, true, writers);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  if (!device) {
    std::fprintf(stderr, "open adapter: %s\n", device.error().display().c_str());
    std::exit(1);
  }
  return std::move(*device);
}

// `downloads` 0: one upload, its rate; else that many downloads, their
// seconds in `seconds`.
double through_endpoint(std::uint64_t bytes, int downloads = 0, std::vector<double>* seconds = nullptr) {
  using namespace velt::tun;
  // The adapter's writers run on the endpoint's threads, as on the program's
  // workers.
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  TunDevice device = open_adapter("vt0", ctx.get_executor());
  testing::sh("ip link set vt0 mtu " + std::to_string(testing::kTunMtu) + " txqueuelen 8192");
  testing::sh("ip addr add 10.7.0.2/24 dev vt0");
  testing::sh("ip route add 198.51.100.0/24 dev vt0");

  ForwardedLane forwarded = make_forwarded_lane();
  auto [flows_tx, flows_rx] = tcp_flow_channel();
  auto session = device.session.shared();
  IngressLoopArgs args;
  args.io = std::make_shared<TunPacketIo>(std::move(device.io));
  // As the client wires it: segments straight onto the adapter's first
  // lane, their TCP checksums left to the system where it completes them.
  auto table = std::make_shared<TcpConnectionTable>(args.io->first_lane(), std::move(flows_tx), testing::kTunMtu,
                                                    bench_clock);
  table->set_checksum_partial(session->completes_checksums());
  const auto counters = table->counters();
  args.device = std::move(device);
  args.tcp = std::move(table);
  args.forwarded_lane = std::move(forwarded);
  std::atomic<bool> ingress_done{false};
  velt::obs::TransportCounters transport_counters;
  asio::co_spawn(ctx, tun_ingress_loop(std::move(args), bench_clock, transport_counters),
                 [&](std::exception_ptr) { ingress_done = true; });
  asio::co_spawn(ctx, accept_flows(std::move(flows_rx)), asio::detached);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });

  std::uint64_t got = 0;
  Clock::time_point start;
  Clock::time_point end;
  if (downloads == 0) {
    const int listener = listen_on(INADDR_LOOPBACK, 5001);
    std::thread sink([&] { end = sink_one(listener, &got); });
    start = send_all("endpoint", testing::kServiceAddress, 9, bytes);
    sink.join();
    ::close(listener);
  } else {
    got = bytes;
    for (int i = 0; i < downloads; ++i) {
      const double t = download_once(bytes);
      std::fprintf(stderr, "download %d: %.2f s\n", i + 1, t);
      if (t < 0) got = 0;
      seconds->push_back(t);
    }
  }
  const auto& c = *counters;
  std::fprintf(stderr,
               "endpoint: retransmissions %llu (fast %llu, in recovery %llu, timeouts %llu), window probes %llu, "
               "zero windows %llu, payloads held back %llu, out of order held %llu, dropped %llu\n",
               static_cast<unsigned long long>(c.retransmissions.load()),
               static_cast<unsigned long long>(c.fast_retransmissions.load()),
               static_cast<unsigned long long>(c.recovery_retransmissions.load()),
               static_cast<unsigned long long>(c.timeouts.load()),
               static_cast<unsigned long long>(c.window_probes.load()),
               static_cast<unsigned long long>(c.zero_windows.load()),
               static_cast<unsigned long long>(c.payloads_held_back.load()),
               static_cast<unsigned long long>(c.out_of_order_held.load()),
               static_cast<unsigned long long>(c.out_of_order_dropped.load()));
  std::fprintf(stderr, "adapter: packets the device dropped on its way out: ");
  std::fflush(stderr);
  (void)std::system("ip -s -o link show vt0 | sed 's/.*TX: //' >&2");
  (void)std::system("nstat -asz TcpExtBeyondWindow TcpExtTCPOFOQueue >&2");
  // Ends the reader, and so the ingress loop, which releases the adapter.
  session->signal_shutdown();
  session.reset();
  for (int i = 0; i < 2000 && !ingress_done.load(); ++i) std::this_thread::sleep_for(5ms);
  guard.reset();
  ctx.stop();
  for (auto& t : pool) t.join();
  if (got != bytes) {
    std::fprintf(stderr, "endpoint path delivered %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  if (downloads != 0) return 0;
  return gbit_per_s(bytes, end - start);
}

double over_veth(std::uint64_t bytes) {
  std::atomic<long> tid{0};
  std::atomic<bool> ready{false};
  std::uint64_t got = 0;
  Clock::time_point end;
  std::thread peer([&] {
    // This thread (and the commands it starts) lives in a namespace of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      std::exit(1);
    }
    tid = static_cast<long>(::syscall(SYS_gettid));
    while (std::system("ip link show vb1 >/dev/null 2>&1") != 0) std::this_thread::sleep_for(10ms);
    velt::tun::testing::sh("ip link set lo up");
    velt::tun::testing::sh("ip addr add 192.0.2.2/24 dev vb1");
    velt::tun::testing::sh("ip link set vb1 up");
    const int listener = listen_on(0xC0000202, 5002);
    ready = true;
    end = sink_one(listener, &got);
    ::close(listener);
  });
  while (tid.load() == 0) std::this_thread::sleep_for(1ms);
  velt::tun::testing::sh("ip link add vb0 type veth peer name vb1");
  velt::tun::testing::sh("ip link set vb1 netns " + std::to_string(tid.load()));
  velt::tun::testing::sh("ip addr add 192.0.2.1/24 dev vb0");
  velt::tun::testing::sh("ip link set vb0 up");
  while (!ready.load()) std::this_thread::sleep_for(1ms);
  const auto start = send_all("veth", 0xC0000202, 5002, bytes);
  peer.join();
  if (got != bytes) {
    std::fprintf(stderr, "veth path delivered %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return gbit_per_s(bytes, end - start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib * 1024 * 1024;
  if (!velt::tun::testing::enter_fresh_network_namespace()) {
    std::fprintf(stderr, "velt-tun-tcp-bench: needs root (a network namespace of its own)\n");
    return 1;
  }
  if (argc > 2 && std::string(argv[2]) == "download") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    std::vector<double> seconds;
    through_endpoint(bytes, std::max(runs, 1), &seconds);
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("{\"bytes\": %llu, \"runs\": %zu, \"seconds\": [", static_cast<unsigned long long>(bytes),
                seconds.size());
    for (std::size_t i = 0; i < seconds.size(); ++i) std::printf("%s%.2f", i ? ", " : "", seconds[i]);
    std::printf("], \"median_s\": %.2f, \"median_gbit_s\": %.3f, \"slowest_over_median\": %.2f}\n", median,
                static_cast<double>(bytes) * 8 / median / 1e9, sorted.back() / median);
    return 0;
  }
  const double endpoint = through_endpoint(bytes);
  const double veth = over_veth(bytes);
  std::printf("{\"bytes\": %llu, \"endpoint_gbit_s\": %.3f, \"veth_gbit_s\": %.3f, \"ratio\": %.3f}\n",
              static_cast<unsigned long long>(bytes), endpoint, veth, endpoint / veth);
  return 0;
}
