#include "captured_output.hpp"
#include "velt/dns/dns_server.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "velt_testing.hpp"

namespace velt::dns {
namespace {

using net::encode_dns_query;
using net::kDnsTypeA;

using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;
using namespace std::chrono_literals;

// The server on its own io_context thread with a manual clock; the test
// talks to it with plain blocking sockets that give up after 10 s.
class ServerFixture {
 public:
  explicit ServerFixture(bool with_tcp) : work_(asio::make_work_guard(ctx_)) {
    auto state = std::make_shared<SplitDnsState>(clock_);
    routing::RoutingConfig cfg;
    cfg.default_action = routing::ActionConfig{"proxy", std::string("up")};
    const std::vector<std::string> ids{"up"};
    state->rule_set = std::make_shared<const routing::RuleSet>(routing::build_rule_engine(cfg, "up", ids).value());
    state->fake_ips = std::make_shared<FakeIpPool>(FakeIpPool::kDefaultCapacity, 30);
    auto udp_socket = std::make_shared<udp::socket>(asio::make_strand(ctx_), udp::endpoint(loopback(), 0));
    udp_port_ = udp_socket->local_endpoint().port();
    std::optional<tcp::acceptor> listener;
    if (with_tcp) {
      listener.emplace(ctx_, tcp::endpoint(loopback(), 0));
      tcp_port_ = listener->local_endpoint().port();
    }
    run_dns_server(std::move(udp_socket), std::move(listener), std::move(state));
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~ServerFixture() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  static asio::ip::address_v4 loopback() { return asio::ip::address_v4::loopback(); }
  base::ManualClock& clock() { return clock_; }

  // Waits (bounded) until the server has set `n` alarms.
  bool wait_alarms(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (clock_.pending_alarms() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  udp::socket udp_client() {
    udp::socket s(client_ctx_, udp::endpoint(loopback(), 0));
    velt::testing::set_receive_timeout(s, 10);
    s.connect(udp::endpoint(loopback(), udp_port_));
    return s;
  }
  tcp::socket tcp_client() {
    tcp::socket s(client_ctx_);
    s.connect(tcp::endpoint(loopback(), tcp_port_));
    velt::testing::set_receive_timeout(s, 10);
    return s;
  }
  // A client socket not yet connected (its descriptor taken already).
  tcp::socket tcp_client_unconnected() {
    tcp::socket s(client_ctx_);
    s.open(tcp::v4());
    velt::testing::set_receive_timeout(s, 10);
    return s;
  }
  tcp::endpoint tcp_endpoint() const { return tcp::endpoint(loopback(), tcp_port_); }

 private:

  base::ManualClock clock_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::io_context client_ctx_;
  std::uint16_t udp_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::thread thread_;
};

// Running out of descriptors is a POSIX resource limit: Windows has no
// per-process limit on sockets to exhaust.
#ifndef _WIN32

// Takes every free descriptor of the process while it lives: lowers the
// soft descriptor limit to just above the highest one open, then fills the
// gaps below it; both are undone when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int i = 0; i <= highest; ++i) {  // bounded by the limit itself
      const int fd = ::dup(0);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  bool exhausted() const {
    const int fd = ::dup(0);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

#endif  // _WIN32

std::uint16_t id_of(const Bytes& m) { return static_cast<std::uint16_t>((m[0] << 8) | m[1]); }

Bytes receive(udp::socket& s) {
  Bytes buf(1500);
  const std::size_t n = s.receive(asio::buffer(buf));
  buf.resize(n);
  return buf;
}

TEST(DnsServer, UdpMalformedDatagramsAreDroppedAndOversizedOnesRestartTheLoop) {
  ServerFixture server(false);
  auto client = server.udp_client();
  const Bytes good1 = *encode_dns_query(0x1111, "a.example", kDnsTypeA);
  const Bytes good2 = *encode_dns_query(0x2222, "b.example", kDnsTypeA);

  client.send(asio::buffer(good1.data(), 5));
  client.send(asio::buffer(good1));
  const Bytes reply = receive(client);
  EXPECT_EQ(id_of(reply), 0x1111) << "the 5-byte datagram got no reply";

  velt::testing::CapturedOutput capture;
  client.send(asio::buffer(Bytes(1501, 0)));
  ASSERT_TRUE(server.wait_alarms(1)) << "the supervisor did not pause";
  client.send(asio::buffer(good2));
  server.clock().advance(99ms);
  EXPECT_EQ(server.clock().pending_alarms(), 1u) << "restarted before 100 ms";
  server.clock().advance(1ms);
  const Bytes after = receive(client);
  const std::string err = capture.err();
  EXPECT_EQ(id_of(after), 0x2222);
  EXPECT_EQ(err, "velt-dns: UDP serve error (" + velt::testing::message_too_long_text() + "), restarting in 100 ms\n");

  // A datagram of exactly 1500 bytes is not an error: it is a request (here
  // one whose question does not decode, so it gets no reply).
  client.send(asio::buffer(Bytes(1500, 0xC0)));
  client.send(asio::buffer(good1));
  EXPECT_EQ(id_of(receive(client)), 0x1111);
  EXPECT_EQ(server.clock().pending_alarms(), 0u);
}

TEST(DnsServer, TcpSilentClientIsClosedAfter5s) {
  ServerFixture server(true);
  auto client = server.tcp_client();
  ASSERT_TRUE(server.wait_alarms(1));
  server.clock().advance(4999ms);
  EXPECT_EQ(server.clock().pending_alarms(), 1u);
  server.clock().advance(1ms);
  std::array<std::uint8_t, 16> buf{};
  std::error_code ec;
  const std::size_t n = client.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(DnsServer, TcpOneRequestPerConnection) {
  ServerFixture server(true);
  const Bytes q = *encode_dns_query(0x3333, "c.example", kDnsTypeA);
  Bytes framed{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  Bytes twice = framed;
  twice.insert(twice.end(), framed.begin(), framed.end());

  auto client = server.tcp_client();
  asio::write(client, asio::buffer(twice));
  Bytes got;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    std::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      break;
    }
  }
  ASSERT_GE(got.size(), 14u);
  EXPECT_EQ(static_cast<std::size_t>((got[0] << 8) | got[1]), got.size() - 2) << "exactly one reply";
  EXPECT_EQ(got[2], 0x33);

  for (const Bytes& prefix : {Bytes{0, 0}, Bytes{0x20, 0x01}}) {
    auto c = server.tcp_client();
    asio::write(c, asio::buffer(prefix));
    std::error_code ec;
    EXPECT_EQ(c.read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

#ifndef _WIN32
// The undefined-behaviour checker, where it is built in, vets a call on an
// object of a dynamic type it has not seen lately with a pipe of its own;
// with no descriptor free it takes the call for a wrong one and stops the
// program, whichever thread makes it.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) __attribute__((weak));
bool type_checker_built_in() {
  return __ubsan_handle_dynamic_type_cache_miss != nullptr || __ubsan_handle_dynamic_type_cache_miss_abort != nullptr;
}

TEST(DnsServer, TcpListenerOutlivesRunningOutOfDescriptors) {
  if (type_checker_built_in()) GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors of its own";
  ServerFixture server(true);
  velt::testing::CapturedOutput capture;
  auto client = server.tcp_client_unconnected();
  bool paused = false;
  {
    // Nothing in here may need a descriptor (a failed check reports once
    // they are free again).
    DescriptorsExhausted full;
    ASSERT_TRUE(full.exhausted());
    // The kernel completes the connection; the server's accept finds no
    // descriptor for it and pauses instead of ending the listener.
    std::error_code connected;
    client.connect(server.tcp_endpoint(), connected);
    paused = !connected && server.wait_alarms(1);
  }
  ASSERT_TRUE(paused) << "the accept loop did not pause";
  EXPECT_EQ(capture.err(),
            "warn: split DNS TCP accept failed (Too many open files (os error 24)); retrying in 100 ms\n");
  server.clock().advance(99ms);
  EXPECT_EQ(server.clock().pending_alarms(), 1u) << "accepted again before 100 ms";
  server.clock().advance(1ms);

  // Descriptors are free again: the waiting connection is taken and served.
  const Bytes q = *encode_dns_query(0x4444, "d.example", kDnsTypeA);
  Bytes framed{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  asio::write(client, asio::buffer(framed));
  std::array<std::uint8_t, 4> head{};
  asio::read(client, asio::buffer(head));
  EXPECT_EQ(head[2], 0x44);
  EXPECT_EQ(head[3], 0x44);
  // And later connections too.
  auto another = server.tcp_client();
  asio::write(another, asio::buffer(framed));
  asio::read(another, asio::buffer(head));
  EXPECT_EQ(head[2], 0x44);
}

#endif  // _WIN32

}  // namespace
}  // namespace velt::dns
