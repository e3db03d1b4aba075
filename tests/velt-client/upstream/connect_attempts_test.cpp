#include "velt/client/upstream/connect_attempts.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <asio/ip/tcp.hpp>

#include "upstream_server.hpp"
#include "velt/veil/derivations.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using asio::awaitable;
using velt::testing::run_async_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWatchdog = 30000ms;
const veil::Uuid kUuid = *veil::parse_uuid("7d3f1a2b-0c4e-4f6a-9b8c-112233445566");

std::array<std::uint8_t, 32> reality_private_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

peer::PeerOptions peer_options(peer::TlsMode mode) {
  peer::PeerOptions o;
  o.mode = mode;
  o.uuids = {kUuid};
  o.reality_private_key = reality_private_key();
  return o;
}

net::SocketAddr loopback(std::uint16_t port) { return net::SocketAddr{net::IpAddr::v4(127, 0, 0, 1), port, 0}; }

// A loopback port that refuses connections (bound once, then released).
std::uint16_t refused_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A listening socket that never accepts: connections complete in the
// backlog and then hear nothing.
class SilentListener {
 public:
  SilentListener() : acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Takes the connection waiting in the backlog and reads it to its end
  // (at most `limit` in all): what the client wrote, and whether the client
  // closed it in that time.
  std::pair<std::size_t, bool> drain_one(std::chrono::milliseconds limit) {
    asio::ip::tcp::socket s = acceptor_.accept();
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t total = 0;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      std::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      total += n;
      if (ec) return {total, ec == asio::error::eof};
    }
  }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
};

std::shared_ptr<UpstreamConnectSettings> standard_settings(const peer::TestUpstream& server) {
  auto s = std::make_shared<UpstreamConnectSettings>(velt::testing::real_clock());
  s->server_name = "test.local";
  s->mode = UpstreamMode::Standard;
  s->transport_options = {2, 2};
  s->trust = CertificateTrust::trusted_der(server.chain().ca_der);
  s->uuid = kUuid;
  return s;
}

std::shared_ptr<UpstreamConnectSettings> reality_settings(const peer::TestUpstream& server) {
  auto s = std::make_shared<UpstreamConnectSettings>(velt::testing::real_clock());
  s->server_name = "www.masquerade.example";
  s->mode = UpstreamMode::Reality;
  s->transport_options = {0, 0};
  s->trust = CertificateTrust::no_verification();
  s->uuid = kUuid;
  s->reality_enabled = true;
  s->reality_public_key = server.reality_public_key();
  return s;
}

// What a call gave, read while its io_context still runs (the transport's
// socket must not outlive it).
struct Outcome {
  net::SocketAddr peer;
  std::array<std::uint8_t, 2> transport_options{};
  std::array<std::uint8_t, 32> exporter{};
};
struct Run {
  std::optional<base::Result<Outcome, std::string>> result;
  Clock::duration took{};
};

base::Result<Outcome, std::string> summary(const base::Result<UpstreamTransport, UpstreamError>& r) {
  if (!r.ok()) return base::err(r.error().display());
  return Outcome{r.value().peer, r.value().transport_options, r.value().exporter};
}

Run connect(std::vector<net::SocketAddr> addrs, std::shared_ptr<const UpstreamConnectSettings> settings,
            Clock::duration deadline_in = 8s) {
  Run run;
  run_async_test(2, kWatchdog, [&]() -> awaitable<void> {
    const auto started = Clock::now();
    run.result.emplace(
        summary(co_await connect_any_address(addrs, started + deadline_in, settings, "edge", "resolved")));
    run.took = Clock::now() - started;
  });
  return run;
}

TEST(ConnectAttempts, EmptyListFailsAtOnce) {
  auto settings = std::make_shared<UpstreamConnectSettings>(velt::testing::real_clock());
  auto run = connect({}, settings);
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error(), "upstream `edge`: resolved produced no new addresses");
  EXPECT_LT(run.took, 100ms);
}

TEST(ConnectAttempts, StandardModeSucceedsAndAuthenticates) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  auto run = connect({loopback(server.port())}, standard_settings(server));
  ASSERT_TRUE(run.result->ok()) << run.result->error();
  const Outcome& t = run.result->value();
  EXPECT_EQ(t.peer, loopback(server.port()));
  EXPECT_EQ(t.transport_options, (std::array<std::uint8_t, 2>{2, 2}));
  EXPECT_NE(t.exporter, (std::array<std::uint8_t, 32>{}));
  EXPECT_TRUE(server.wait_for([](const peer::PeerStats& s) { return s.auth_accepted == 1; }, 5s))
      << server.stats().last_auth_error;
}

TEST(ConnectAttempts, RealityModeSucceedsAndAuthenticates) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Reality));
  server.start();
  auto run = connect({loopback(server.port())}, reality_settings(server));
  ASSERT_TRUE(run.result->ok()) << run.result->error();
  EXPECT_EQ(run.result->value().transport_options, (std::array<std::uint8_t, 2>{0, 0}));
  EXPECT_TRUE(server.wait_for([](const peer::PeerStats& s) { return s.auth_accepted == 1; }, 5s))
      << server.stats().last_auth_error;
}

TEST(ConnectAttempts, HandshakeFailuresCarryTheTlsText) {
  peer::TestUpstream standard(peer_options(peer::TlsMode::Standard));
  standard.start();
  // A trust anchor that did not sign the server's chain.
  auto wrong_anchor = standard_settings(standard);
  wrong_anchor->trust = CertificateTrust::trusted_der(peer::make_test_chain().ca_der);
  auto run = connect({loopback(standard.port())}, wrong_anchor);
  ASSERT_FALSE(run.result->ok());
  const std::string prefix = loopback(standard.port()).to_string() + ": TLS: certificate verification failed: ";
  EXPECT_EQ(run.result->error().rfind(prefix, 0), 0u) << run.result->error();

  // The built-in roots do not hold the test authority.
  auto system_roots = standard_settings(standard);
  system_roots->trust = CertificateTrust::system_roots();
  auto unknown = connect({loopback(standard.port())}, system_roots);
  ASSERT_FALSE(unknown.result->ok());
  EXPECT_EQ(unknown.result->error().rfind(prefix, 0), 0u) << unknown.result->error();
  // Without verification the same chain is taken.
  auto unchecked = standard_settings(standard);
  unchecked->trust = CertificateTrust::no_verification();
  auto taken = connect({loopback(standard.port())}, unchecked);
  EXPECT_TRUE(taken.result->ok()) << taken.result->error();

  peer::TestUpstream reality(peer_options(peer::TlsMode::Reality));
  reality.start();
  auto wrong_key = reality_settings(reality);
  wrong_key->reality_public_key[0] ^= 1;
  auto refused = connect({loopback(reality.port())}, wrong_key);
  ASSERT_FALSE(refused.result->ok());
  EXPECT_EQ(refused.result->error(),
            loopback(reality.port()).to_string() + ": TLS: REALITY signal HMAC verification failed");
}

TEST(ConnectAttempts, RefusedPortGivesTheTransportError) {
  const auto port = refused_port();
  auto settings = std::make_shared<UpstreamConnectSettings>(velt::testing::real_clock());
  auto run = connect({loopback(port)}, settings);
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error(),
            loopback(port).to_string() + ": transport I/O: Connection refused (os error 111)");
  // All attempts failing ends the call at once, without waiting for the deadline.
  EXPECT_LT(run.took, 1s);
}

TEST(ConnectAttempts, LastErrorToArriveWins) {
  // Attempt 0 hangs until its 4 s limit; attempt 1 is refused at 350 ms.
  SilentListener silent;
  const auto port = refused_port();
  auto settings = std::make_shared<UpstreamConnectSettings>(velt::testing::real_clock());
  auto run = connect({loopback(silent.port()), loopback(port)}, settings);
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error(), loopback(silent.port()).to_string() + ": timed out after 4 s");
  EXPECT_GE(run.took, 4s);
  EXPECT_LT(run.took, 6s);
}

TEST(ConnectAttempts, DeadAddressesAreSkippedByStaggeredAttempts) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  SilentListener silent;
  const auto port = refused_port();
  auto run = connect({loopback(silent.port()), loopback(port), loopback(server.port())}, standard_settings(server));
  ASSERT_TRUE(run.result->ok()) << run.result->error();
  EXPECT_EQ(run.result->value().peer, loopback(server.port()));
  // The third attempt starts 700 ms after the call; the silent one is not awaited.
  EXPECT_GE(run.took, 700ms);
  EXPECT_LT(run.took, 3s);
  // The silent address got a ClientHello, and the cancelled attempt closed
  // its connection well before its own 4 s limit.
  auto [hello_bytes, closed] = silent.drain_one(1500ms);
  EXPECT_GT(hello_bytes, 0u);
  EXPECT_TRUE(closed);
}

TEST(ConnectAttempts, GlobalDeadlineCancelsEveryAttempt) {
  SilentListener silent;
  auto settings = std::make_shared<UpstreamConnectSettings>(velt::testing::real_clock());
  // The message names 8 s whatever deadline was passed.
  auto run = connect({loopback(silent.port()), loopback(silent.port())}, settings, 1200ms);
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error(), "upstream `edge`: connect exceeded global 8 s deadline");
  EXPECT_GE(run.took, 1200ms);
  EXPECT_LT(run.took, 3s);

  auto past = connect({loopback(silent.port())}, settings, -1s);
  ASSERT_FALSE(past.result->ok());
  EXPECT_EQ(past.result->error(), "upstream `edge`: connect exceeded global 8 s deadline");
}

TEST(ConnectAttempts, SingleAttemptWaitsItsStartDelay) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  std::optional<base::Result<Outcome, std::string>> result;
  Clock::duration took{};
  run_async_test(1, kWatchdog, [&]() -> awaitable<void> {
    const auto started = Clock::now();
    result.emplace(summary(co_await run_connect_attempt(loopback(server.port()), standard_settings(server), 2)));
    took = Clock::now() - started;
  });
  ASSERT_TRUE(result->ok()) << result->error();
  EXPECT_GE(took, 700ms);
}

#if defined(__linux__)
// A connection whose peer reads nothing: whatever the writer hands the tuned
// socket beyond the peer's window stays in the socket only up to about the
// unsent limit, and the next send waits; so a quiet stream's frame that the
// writer sends next has that much, not the socket's whole send buffer, ahead
// of it. Untuned, the socket takes megabytes (about 8 MiB here). The table:
// sends of different sizes. The kernel looks at the limit before each new
// buffer it fills, so it may go past it by one buffer (up to 64 KiB): the
// bound is twice the limit.
TEST(ConnectAttempts, TunedSocketHoldsFewUnsentBytes) {
  struct Case {
    const char* name;
    std::size_t send_size;
  };
  for (const Case c : {Case{"small_sends", 4096}, Case{"batch_sends", 65536}, Case{"large_sends", 262144}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx);
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(any.protocol());
    // A small window at the peer, so that what stays unsent shows soon.
    acceptor.set_option(asio::socket_base::receive_buffer_size(65536));
    acceptor.bind(any);
    acceptor.listen();
    asio::ip::tcp::socket writer(ctx);
    writer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket reader = acceptor.accept();
    tune_upstream_socket(writer);

    const std::vector<std::uint8_t> chunk(c.send_size, 0x5a);
    std::size_t sent = 0;
    bool refused = false;
    // Bounded: the socket's send buffer (a few MiB) fills long before.
    for (int i = 0; i < 100000 && !refused; ++i) {
      const ssize_t n = ::send(writer.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        refused = true;
      } else {
        sent += static_cast<std::size_t>(n);
      }
    }
    ASSERT_TRUE(refused);
    int unsent = -1;
    ASSERT_EQ(::ioctl(writer.native_handle(), SIOCOUTQNSD, &unsent), 0);
    EXPECT_GT(unsent, 0);  // the peer's window was reached: bytes were held back
    EXPECT_LE(unsent, 2 * kUpstreamUnsentLowWater) << "sent " << sent;
  }
}
#endif

}  // namespace
}  // namespace velt::client
