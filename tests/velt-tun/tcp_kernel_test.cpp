// The kernel's TCP client through a tun device, in a namespace of the test's
// own, against our endpoint; the flows behind it serve by destination port:
// 7 echo, 9 sink (answers the SHA-256 of what it read once the input ends),
// 19 source (sends the number of bytes named by an 8-byte request), 10 slow
// sink (as 9, reading at most 64 KiB per 4 ms), 5 reset
// after one byte, 6 silent, 21 reads to the end and then sends 4 MiB.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "kernel_tun.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using Digest = std::array<std::uint8_t, 32>;
using testing_tun = velt::tun::testing::KernelTun;

constexpr std::size_t kMiB = 1024 * 1024;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  Digest done() {
    Digest d{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The source's bytes: position-dependent, so a lost, doubled or reordered
// piece changes the hash.
void fill_pattern(std::uint64_t offset, std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = offset + i;
    p[i] = static_cast<std::uint8_t>((x ^ (x >> 8) ^ (x >> 17)) * 167u + 13u);
  }
}

Digest pattern_digest(std::uint64_t n) {
  Sha256 h;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::uint64_t off = 0; off < n; off += buf.size()) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    fill_pattern(off, buf.data(), k);
    h.add(buf.data(), k);
  }
  return h.done();
}

asio::awaitable<void> send_pattern(ChannelStream& s, std::uint64_t n) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::uint64_t off = 0; off < n; off += buf.size()) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    fill_pattern(off, buf.data(), k);
    co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::use_awaitable);
  }
}

// Reads until end of stream; false on any other error.
template <class Stream, class Each>
asio::awaitable<bool> read_to_end(Stream& s, Each each) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (n > 0) each(buf.data(), n);
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
  }
}

asio::awaitable<void> serve_flow(TunTcpFlow flow) {
  // The services answer here: the way out is open at once.
  flow.pending.release();
  ChannelStream& s = flow.stream;
  switch (flow.destination.port()) {
    case 7: {  // echo
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (n > 0) {
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
        if (ec) break;
      }
      s.shutdown_write();
      break;
    }
    case 9: {  // sink
      Sha256 h;
      if (!co_await read_to_end(s, [&](const std::uint8_t* p, std::size_t n) { h.add(p, n); })) co_return;
      Digest d = h.done();
      co_await asio::async_write(s, asio::buffer(d), as_tuple(asio::use_awaitable));
      s.shutdown_write();
      break;
    }
    case 19: {  // source
      std::array<std::uint8_t, 8> req{};
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(req), as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::uint64_t want = 0;
      for (auto b : req) want = (want << 8) | b;
      co_await send_pattern(s, want);
      s.shutdown_write();
      break;
    }
    case 5: {  // reset after one byte
      std::array<std::uint8_t, 1> one{};
      co_await asio::async_read(s, asio::buffer(one), as_tuple(asio::use_awaitable));
      s.reset_flag()->store(true);
      s.close();
      break;
    }
    case 10: {  // slow sink: at most 64 KiB per 4 ms, then the SHA-256 as the sink
      Sha256 h;
      std::vector<std::uint8_t> buf(64 * 1024);
      asio::steady_timer pace(co_await asio::this_coro::executor);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (n > 0) h.add(buf.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) co_return;
        pace.expires_after(4ms);
        co_await pace.async_wait(as_tuple(asio::use_awaitable));
      }
      Digest d = h.done();
      co_await asio::async_write(s, asio::buffer(d), as_tuple(asio::use_awaitable));
      s.shutdown_write();
      break;
    }
    case 6:  // silent: sends nothing, takes what comes until the end
      co_await read_to_end(s, [](const std::uint8_t*, std::size_t) {});
      break;
    case 21: {  // the request to its end, then a 4 MiB response
      if (!co_await read_to_end(s, [](const std::uint8_t*, std::size_t) {})) co_return;
      co_await send_pattern(s, 4 * kMiB);
      s.shutdown_write();
      break;
    }
    default:
      break;
  }
}

asio::awaitable<void> serve(TcpFlowReceiver flows) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, flow] = co_await flows.async_receive(as_tuple(asio::use_awaitable));
    if (ec || !flow) break;
    asio::co_spawn(asio::make_strand(ex), serve_flow(std::move(*flow)), asio::detached);
  }
}

asio::awaitable<tcp::socket> connect_to(std::uint16_t port, int rcvbuf = 0) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4(testing::kServiceAddress), port), asio::use_awaitable);
  co_return s;
}

tcp_info info_of(tcp::socket& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return info;
}

TcpKey key_of(tcp::socket& s, std::uint16_t port) {
  return TcpKey{testing::kTunAddress, s.local_endpoint().port(), testing::kServiceAddress, port};
}

// Waits (checking every 5 ms, at most `limit`) until `done()` holds.
asio::awaitable<bool> wait_for(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> send_to(tcp::socket& s, std::uint64_t n);

// Uploads `n` pattern bytes to the sink; true when its digest matches.
asio::awaitable<bool> upload(tcp::socket& s, std::uint64_t n) {
  co_await send_to(s, n);
  s.shutdown(tcp::socket::shutdown_send);
  Digest got{};
  co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
  co_return got == pattern_digest(n);
}

asio::awaitable<void> send_to(tcp::socket& s, std::uint64_t n) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::uint64_t off = 0; off < n; off += buf.size()) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    fill_pattern(off, buf.data(), k);
    co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::use_awaitable);
  }
}

asio::awaitable<void> request(tcp::socket& s, std::uint64_t n) {
  std::array<std::uint8_t, 8> req{};
  for (int i = 7; i >= 0; --i, n >>= 8) req[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
}

// Reads to the end; the digest and the number of bytes.
asio::awaitable<std::pair<Digest, std::uint64_t>> download(tcp::socket& s) {
  Sha256 h;
  std::uint64_t total = 0;
  const bool ok = co_await read_to_end(s, [&](const std::uint8_t* p, std::size_t n) {
    h.add(p, n);
    total += n;
  });
  EXPECT_TRUE(ok);
  co_return std::make_pair(h.done(), total);
}

class TcpKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enter_fresh_network_namespace()) GTEST_SKIP() << "needs the right to make a network namespace";
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(testing::checksum_errors(), 0u) << "the kernel found bad checksums";
    }
  }

  // Runs `body` with the device up and the flows served. A run that takes
  // far longer than it should leaves the kernel's view of its sockets and
  // the endpoint's counters in the log before the watchdog ends it.
  void run_with_tun(std::function<asio::awaitable<void>(testing_tun&)> body,
                    std::shared_ptr<testing::PacketFilter> to_endpoint = nullptr,
                    std::shared_ptr<testing::PacketFilter> to_kernel = nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    std::shared_ptr<TcpCounters> counters;
    std::thread reporter([&] {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, 200s, [&] { return over; })) return;
      std::fprintf(stderr, "still running after 200 s; the kernel's sockets:\n");
      std::fflush(stderr);
      (void)std::system("ss -tinmoe 1>&2");
      if (counters) {
        std::fprintf(stderr,
                     "endpoint: connections %llu tasks %lld retransmissions %llu (fast %llu, in recovery %llu, "
                     "timeouts %llu) held back %llu out of order held %llu dropped %llu zero windows %llu\n",
                     static_cast<unsigned long long>(counters->connections.load()),
                     static_cast<long long>(counters->tasks.load()),
                     static_cast<unsigned long long>(counters->retransmissions.load()),
                     static_cast<unsigned long long>(counters->fast_retransmissions.load()),
                     static_cast<unsigned long long>(counters->recovery_retransmissions.load()),
                     static_cast<unsigned long long>(counters->timeouts.load()),
                     static_cast<unsigned long long>(counters->payloads_held_back.load()),
                     static_cast<unsigned long long>(counters->out_of_order_held.load()),
                     static_cast<unsigned long long>(counters->out_of_order_dropped.load()),
                     static_cast<unsigned long long>(counters->zero_windows.load()));
      }
    });
    EXPECT_TRUE(velt::testing::run_async_test(4, 240s, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto tun = std::make_shared<testing_tun>(ex);
      {
        std::lock_guard lock(mu);
        counters = tun->counters;
      }
      asio::co_spawn(ex, serve(std::move(tun->flows)), asio::detached);
      tun->start(to_endpoint, to_kernel);
      try {
        co_await body(*tun);
      } catch (...) {
        tun->stop();
        throw;
      }
      tun->stop();
    }));
    {
      std::lock_guard lock(mu);
      over = true;
    }
    cv.notify_all();
    reporter.join();
  }
};

TEST_F(TcpKernel, HandshakeShowsMss1380WithoutSackOrTimestamps) {
  run_with_tun([](testing_tun& tun) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(7);
    const tcp_info info = info_of(s);
    EXPECT_EQ(info.tcpi_snd_mss, 1380u);
    EXPECT_FALSE(info.tcpi_options & TCPI_OPT_SACK);
    EXPECT_FALSE(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
    EXPECT_TRUE(info.tcpi_options & TCPI_OPT_WSCALE);
    // We answer with the kernel's own shift, at most 8.
    EXPECT_EQ(info.tcpi_snd_wscale, std::min<unsigned>(info.tcpi_rcv_wscale, 8));
    EXPECT_EQ(tun.table->local_mss(), 1380);
    const std::string hello = "hello through the adapter";
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    std::string back(hello.size(), '\0');
    co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, hello);
    EXPECT_TRUE(tun.table->contains(key_of(s, 7)));
  });
}

struct BulkCase {
  const char* name;
  double loss;  // each way
  std::uint64_t bytes;
};

class TcpKernelBulk : public TcpKernel, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(TcpKernelBulk, BothWaysArriveWhole) {
  const BulkCase c = GetParam();
  std::shared_ptr<testing::PacketFilter> in, out;
  if (c.loss > 0) {
    in = std::make_shared<testing::PacketFilter>(11, c.loss);
    out = std::make_shared<testing::PacketFilter>(12, c.loss);
  }
  run_with_tun(
      [&](testing_tun& tun) -> asio::awaitable<void> {
        tcp::socket up = co_await connect_to(9);
        tcp::socket down = co_await connect_to(19);
        co_await request(down, c.bytes);
        auto [uploaded, got] = co_await (upload(up, c.bytes) && download(down));
        EXPECT_TRUE(uploaded) << "the sink's SHA-256 differs";
        EXPECT_EQ(got.second, c.bytes);
        EXPECT_EQ(got.first, pattern_digest(c.bytes)) << "the source's bytes arrived changed";
        if (c.loss > 0) {
          EXPECT_GT(in->dropped.load(), 0u);
          EXPECT_GT(out->dropped.load(), 0u);
          EXPECT_GT(info_of(up).tcpi_total_retrans, 0u) << "the kernel never resent";
          EXPECT_GT(tun.counters->retransmissions.load(), 0u) << "the endpoint never resent";
          EXPECT_GT(tun.counters->out_of_order_held.load(), 0u) << "nothing beyond a gap was kept";
        }
      },
      in, out);
}

// Under loss both sides recover mostly by their retransmission timers (the
// kernel has neither SACK nor timestamps here; its floor is lowered on the
// test route), so the lossy transfer is timer-bound rather than CPU-bound.
INSTANTIATE_TEST_SUITE_P(Transfers, TcpKernelBulk,
                         ::testing::Values(BulkCase{"clean", 0, 64 * kMiB}, BulkCase{"loss2pct", 0.02, 64 * kMiB}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every 50th packet to the endpoint and every 40th to the kernel comes after
// its successor.
TEST_F(TcpKernel, SwappedNeighboursStillArriveWhole) {
  run_with_tun(
      [&](testing_tun& tun) -> asio::awaitable<void> {
        tcp::socket up = co_await connect_to(9);
        tcp::socket down = co_await connect_to(19);
        co_await request(down, 8 * kMiB);
        auto [uploaded, got] = co_await (upload(up, 8 * kMiB) && download(down));
        EXPECT_TRUE(uploaded);
        EXPECT_EQ(got.first, pattern_digest(8 * kMiB));
        EXPECT_GT(tun.counters->out_of_order_held.load(), 0u) << "no segment came after its successor";
      },
      std::make_shared<testing::PacketFilter>(1, 0.0, 0, 50), std::make_shared<testing::PacketFilter>(2, 0.0, 97, 40));
}

TEST_F(TcpKernel, ApplicationHalfCloseFlowReadsEndOfStream) {
  run_with_tun([](testing_tun& tun) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(9);
    const std::string abc = "abc";
    co_await asio::async_write(s, asio::buffer(abc), asio::use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
    Digest d{};
    co_await asio::async_read(s, asio::buffer(d), asio::use_awaitable);
    Sha256 h;
    h.add(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
    EXPECT_EQ(d, h.done());
    auto [end, bytes] = co_await download(s);
    EXPECT_EQ(bytes, 0u);
    // An orderly close leaves the entry until the tick sweeps it.
    const TcpKey key = key_of(s, 9);
    s.close();
    std::function<bool()> swept = [&] {
      tun.table->on_tick();
      return !tun.table->contains(key);
    };
    EXPECT_TRUE(co_await wait_for(swept));
  });
}

TEST_F(TcpKernel, FlowShutdownAppReadsZero) {
  run_with_tun([](testing_tun&) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(19);
    co_await request(s, 0);
    std::array<std::uint8_t, 16> buf{};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  });
}

TEST_F(TcpKernel, FlowResetGivesEconnreset) {
  run_with_tun([](testing_tun&) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(5);
    co_await asio::async_write(s, asio::buffer("x", 1), asio::use_awaitable);
    std::array<std::uint8_t, 16> buf{};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_reset);
  });
}

TEST_F(TcpKernel, AbruptCloseRemovesTheEntry) {
  run_with_tun([](testing_tun& tun) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(6);
    co_await asio::async_write(s, asio::buffer("x", 1), asio::use_awaitable);
    const TcpKey key = key_of(s, 6);
    EXPECT_TRUE(tun.table->contains(key));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // RST
    std::function<bool()> gone = [&] { return !tun.table->contains(key); };
    EXPECT_TRUE(co_await wait_for(gone));
  });
}

// Connections that end in resets, half sent by the flow (the kernel's read
// fails with ECONNRESET) and half by the application (closed with linger
// 0): every one leaves the table and its task ends, with no timer left.
TEST_F(TcpKernel, ThreeThousandResetConnectionsLeaveNothingBehind) {
  run_with_tun([](testing_tun& tun) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kConnections = 3000;
    constexpr int kAtOnce = 50;
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int batch = 0; batch < kConnections / kAtOnce; ++batch) {
      std::vector<velt::testing::Spawned<void>> all;
      for (int i = 0; i < kAtOnce; ++i) {
        const bool flow_resets = i % 2 == 0;
        all.push_back(velt::testing::spawn(ex, [](bool flow_resets, std::shared_ptr<std::atomic<int>> ok) -> asio::awaitable<void> {
          tcp::socket s = co_await connect_to(flow_resets ? 5 : 6);
          co_await asio::async_write(s, asio::buffer("x", 1), asio::use_awaitable);
          if (flow_resets) {
            std::array<std::uint8_t, 16> buf{};
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec == asio::error::connection_reset) ok->fetch_add(1);
          } else {
            s.set_option(asio::socket_base::linger(true, 0));
            s.close();
            ok->fetch_add(1);
          }
        }(flow_resets, ok)));
      }
      for (auto& c : all) co_await c.join();
    }
    EXPECT_EQ(ok->load(), kConnections);
    auto table = tun.table;
    auto counters = tun.counters;
    std::function<bool()> freed = [table, counters] {
      table->on_tick();
      return table->size() == 0 && counters->tasks.load() == 0;
    };
    EXPECT_TRUE(co_await wait_for(freed, 30s)) << table->size() << " entries and " << counters->tasks.load()
                                                << " tasks left";
    EXPECT_EQ(counters->retransmissions.load(), 0u);
  });
}

// The request's FIN comes first; the 4 MiB answer needs many windows, so
// the endpoint must go on taking ACKs after it.
TEST_F(TcpKernel, HalfClosedRequestGetsTheWhole4MiBResponse) {
  run_with_tun([](testing_tun&) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(21, 64 * 1024);
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
    auto [digest, bytes] = co_await download(s);
    EXPECT_EQ(bytes, 4 * kMiB);
    EXPECT_EQ(digest, pattern_digest(4 * kMiB));
  });
}

TEST_F(TcpKernel, ZeroWindowForTwoSecondsThenEverythingArrives) {
  run_with_tun([](testing_tun& tun) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(19, 16 * 1024);
    co_await request(s, 8 * kMiB);
    // Not reading: the kernel's buffer fills and it advertises window 0.
    auto counters = tun.counters;
    std::function<bool()> zero = [counters] { return counters->zero_windows.load() > 0; };
    EXPECT_TRUE(co_await wait_for(zero));
    asio::steady_timer hold(co_await asio::this_coro::executor, 2s);
    co_await hold.async_wait(asio::use_awaitable);
    auto [digest, bytes] = co_await download(s);
    EXPECT_EQ(bytes, 8 * kMiB);
    EXPECT_EQ(digest, pattern_digest(8 * kMiB));
  });
}

// Uploads to a slow reader with 2 % of the packets dropped each way on the
// device by the kernel's own packet filter: the reader keeps closing the
// window, and the single update that reopens it is sometimes lost. The
// kernel then probes the closed window with zero-length segments below it;
// each is answered with the window as it stands, so no upload waits for
// good. The uploads must end well within the limit (they take seconds).
// VELT_SLOW_UPLOADS, VELT_SLOW_UPLOAD_MIB and VELT_SLOW_UPLOAD_LIMIT_S
// scale it up (bench/lossy_upload.sh runs 8 x 64 MiB).
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST_F(TcpKernel, UploadsToASlowReaderSurviveLossOnTheDevice) {
  const int uploads = static_cast<int>(env_or("VELT_SLOW_UPLOADS", 8));
  const std::uint64_t bytes = env_or("VELT_SLOW_UPLOAD_MIB", 16) * kMiB;
  const std::chrono::seconds limit(env_or("VELT_SLOW_UPLOAD_LIMIT_S", 150));
  for (const char* chain : {"INPUT -i", "OUTPUT -o"}) {
    // The legacy tables where the system has them: the kernel's own.
    const std::string rule = std::string("$(command -v iptables-legacy || command -v iptables) -A ") + chain +
                             " vt0 -m statistic --mode random --probability 0.02 -j DROP";
    if (std::system(("command -v iptables >/dev/null && " + rule + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "needs iptables with the statistic match";
    }
  }
  run_with_tun([&](testing_tun& tun) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto intact = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<velt::testing::Spawned<void>> all;
    for (int i = 0; i < uploads; ++i) {
      auto s = std::make_shared<tcp::socket>(co_await connect_to(10));
      sockets.push_back(s);
      all.push_back(velt::testing::spawn(ex, [](std::shared_ptr<tcp::socket> s, std::uint64_t bytes,
                                                std::shared_ptr<std::atomic<int>> intact,
                                                std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
        try {
          if (co_await upload(*s, bytes)) intact->fetch_add(1);
        } catch (const std::exception&) {
          // closed below after the limit: counted as not intact
        }
        ended->fetch_add(1);
      }(s, bytes, intact, ended)));
    }
    std::function<bool()> all_ended = [ended, uploads] { return ended->load() == uploads; };
    const bool in_time = co_await wait_for(all_ended, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    EXPECT_TRUE(in_time) << uploads - ended->load() << " of " << uploads << " uploads still waiting after "
                         << limit.count() << " s";
    if (!in_time) (void)std::system("ss -tinoe 1>&2");
    // A waiting upload ends with its socket's shutdown (a system call that
    // is safe beside the upload's own operations on other threads).
    if (!in_time) {
      for (auto& s : sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& u : all) co_await u.join();
    EXPECT_EQ(intact->load(), uploads);
    std::uint64_t resent = 0;
    for (auto& s : sockets) resent += info_of(*s).tcpi_total_retrans;
    // The drops are random, and how far the reader falls behind depends on
    // how fast this machine moves the uploads: a run in which the kernel had
    // nothing to resend, or the window never closed, proves less, but is no
    // failure of the endpoint.
    if (resent == 0) std::fprintf(stderr, "note: the kernel never resent; the drops missed every data segment\n");
    if (tun.counters->window_updates.load() == 0) {
      std::fprintf(stderr, "note: the reader kept up; the window never closed\n");
    }
  });
}

// Many handshakes at once: SYNs the kernel sends again before our SYN|ACK
// reaches it must not start the connections over with a new ISN.
TEST_F(TcpKernel, TwoHundredConcurrentEchoConnections) {
  run_with_tun([](testing_tun& tun) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kConnections = 200;
    constexpr std::size_t kBytes = 64 * 1024;
    auto ok = std::make_shared<std::atomic<int>>(0);
    std::vector<velt::testing::Spawned<void>> all;
    for (int i = 0; i < kConnections; ++i) {
      all.push_back(velt::testing::spawn(ex, [](int i, std::shared_ptr<std::atomic<int>> ok) -> asio::awaitable<void> {
        tcp::socket s = co_await connect_to(7);
        std::vector<std::uint8_t> data(kBytes);
        fill_pattern(static_cast<std::uint64_t>(i) * 7919, data.data(), data.size());
        auto writer = [&]() -> asio::awaitable<void> {
          co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
          s.shutdown(tcp::socket::shutdown_send);
        };
        std::vector<std::uint8_t> back;
        auto reader = [&]() -> asio::awaitable<void> {
          co_await read_to_end(s, [&](const std::uint8_t* p, std::size_t n) { back.insert(back.end(), p, p + n); });
        };
        co_await (writer() && reader());
        if (back == data) ok->fetch_add(1);
      }(i, ok)));
    }
    for (auto& c : all) co_await c.join();
    EXPECT_EQ(ok->load(), kConnections);
    EXPECT_GE(tun.counters->connections.load(), static_cast<std::uint64_t>(kConnections));
  });
}

}  // namespace
}  // namespace velt::tun
