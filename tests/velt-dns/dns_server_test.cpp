#include "captured_output.hpp"
#include "velt/dns/dns_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace velt::dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;
using namespace std::chrono_literals;

// The server on its own io_context thread with a manual clock; the test
// talks to it with plain blocking sockets that give up after 10 s.
class ServerFixture {
 public:
  explicit ServerFixture(bool with_tcp) : work_(asio::make_work_guard(ctx_)) {
    auto state = std::make_shared<SplitDnsState>();
    routing::RoutingConfig cfg;
    cfg.default_action = routing::ActionConfig{"proxy", std::string("up")};
    const std::vector<std::string> ids{"up"};
    state->rule_set = std::make_shared<const routing::RuleSet>(routing::build_rule_engine(cfg, "up", ids).value());
    state->fake_ips = std::make_shared<FakeIpPool>(FakeIpPool::kDefaultCapacity, 30);
    state->clock = &clock_;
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
    limit(s.native_handle());
    s.connect(udp::endpoint(loopback(), udp_port_));
    return s;
  }
  tcp::socket tcp_client() {
    tcp::socket s(client_ctx_);
    s.connect(tcp::endpoint(loopback(), tcp_port_));
    limit(s.native_handle());
    return s;
  }

 private:
  static void limit(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  base::ManualClock clock_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::io_context client_ctx_;
  std::uint16_t udp_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::thread thread_;
};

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
  const Bytes good1 = encode_dns_query(0x1111, "a.example", kTypeA);
  const Bytes good2 = encode_dns_query(0x2222, "b.example", kTypeA);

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
  EXPECT_EQ(err, "velt-dns: UDP serve error (Message too long (os error 90)), restarting in 100 ms\n");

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
  const Bytes q = encode_dns_query(0x3333, "c.example", kTypeA);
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

}  // namespace
}  // namespace velt::dns
