// Establishment end to end against the test upstream on loopback: the
// camouflaged handshake in standard and reality modes, the capability
// exchange, the canonical session, the heartbeat and the counters.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "process_handles.hpp"

#include <asio/steady_timer.hpp>

#include "upstream/peer_upstream_config.hpp"
#include "upstream_server.hpp"
#include "velt/base/bytes.hpp"
#include "velt/client/upstream/establish.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/obs/transport_counters.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using namespace std::chrono_literals;
using obs::Counter;

// Kept as text because both ends are built from it: upstream_for() hands the text to the client's
// config, and peer_options() parses it for the server's list of accepted ids. The two must stay
// the same value for a client to be accepted.
constexpr std::string_view kUuidText = "7d3f1a2b-0c4e-4f6a-9b8c-112233445566";

// The options are a plain value that a test may still change, setting faults, caps_flags or
// session_answer before it builds a TestUpstream from them. The private key is filled in for both
// modes with the bytes 0x40 to 0x5F, so each run works with the same key.
peer::PeerOptions peer_options(peer::TlsMode mode) {
  peer::PeerOptions o;
  o.mode = mode;
  o.uuids = {*veil::parse_uuid(kUuidText)};
  for (std::size_t i = 0; i < o.reality_private_key.size(); ++i) {
    o.reality_private_key[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  return o;
}

// Callers keep `dir` alive for as long as they use the config made with it.
UpstreamConfig upstream_for(const peer::TestUpstream& server, const velt::testing::TempDir& dir) {
  return peertest::upstream_for(server, dir, kUuidText);
}

// `canonical` decides whether the client also sets up a canonical session after the capability
// exchange. The limit of 8 streams does not show in the capabilities the tests expect, which carry
// 64. The expected max_lifetime of 2700 s is three quarters of the 3600 s rotation set here.
std::shared_ptr<RuntimeConfig> runtime(bool canonical) {
  auto rt = std::make_shared<RuntimeConfig>();
  rt->canonical_session_enabled = canonical;
  rt->pool_max_streams_per_conn = 8;
  rt->session_rotation_secs = 3600;
  return rt;
}

// What a test reads of an establishment; the connection itself is closed
// before the test's context ends.
struct Summary {
  veil::Caps caps;
  std::optional<std::chrono::seconds> max_lifetime;
  // While this is false the three fields below keep their defaults, so a test must check it before
  // it reads anything into a zero session_id or key_epoch.
  bool canonical = false;
  std::uint64_t session_id = 0;
  std::uint32_t key_epoch = 0;
  base::Clock::TimePoint expiry{};
};

struct Established {
  // Starts as an error, so a run that ends before the coroutine stores an outcome fails the test
  // with "not run" instead of passing for an empty success.
  base::Result<Summary, std::string> result = base::err(std::string("not run"));
  obs::CountersSnapshot before;
  obs::CountersSnapshot after;
  // Tests compare differences, so counts made before the run do not matter. Both snapshots are
  // taken close around the connect call: what `with` does later, or the closing of the connection,
  // is not in the difference.
  std::uint64_t delta(Counter c) const { return after[c] - before[c]; }
};

// A short heartbeat interval, so that a heartbeat outlives its connection by
// a moment only (it ends at its next tick).
EstablishSettings quick() {
  EstablishSettings s;
  s.heartbeat.interval = 200ms;
  return s;
}

// Runs one counted establishment; `with` sees the connection while the
// context still runs (the connection is closed afterwards).
Established establish(const peer::TestUpstream& server, bool canonical, EstablishSettings settings = quick(),
                      std::function<asio::awaitable<void>(PooledDispatcher&)> with = {}) {
  Established e;
  velt::testing::TempDir dir;
  UpstreamConfig up = upstream_for(server, dir);
  ProcessHandles process;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // has to return one. The lambda holds references to the locals above, which live until the run
  // is over.
  EXPECT_TRUE(velt::testing::run_async_test(2, 30s, [&]() -> asio::awaitable<void> {
    e.before = process.counters().snapshot();
    auto result = co_await connect_upstream_counted_with(up, runtime(canonical), velt::testing::real_clock(),
                                                         process.establish(), settings);
    // Taken before the result is looked at, so failed establishments get their second snapshot
    // too, and before `with` runs, so that its traffic is not counted.
    e.after = process.counters().snapshot();
    if (!result.ok()) {
      e.result = base::err(result.error().display());
      co_return;
    }
    // An empty std::function tests false, so most tests pass nothing here. The callback gets the
    // live connection by reference, and it must read states such as alive() itself: further down
    // the dispatcher is marked dead in every successful run.
    if (with) co_await with(*result);
    Summary s;
    s.caps = result->caps;
    s.max_lifetime = result->max_lifetime;
    if (result->canonical) {
      s.canonical = true;
      s.session_id = result->canonical->session_id;
      s.key_epoch = result->canonical->key_epoch;
      s.expiry = result->canonical->expiry;
    }
    e.result = s;
    // Letting go of every handle closes the connection.
    result->dispatcher.mark_dead();
    // The canonical session is dropped as well as the dispatcher, inside the coroutine, so that no
    // handle is left to keep the connection open once the context stops.
    result->canonical.reset();
    result->dispatcher = {};
  }));
  return e;
}

TEST(EstablishPeer, StandardModeWithCanonicalSession) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  Established e = establish(server, true);
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  // The server offers 0xA1 (0x01, 0x20, 0x80), 64 streams, 262144 bytes.
  EXPECT_EQ(e.result->caps, (veil::Caps{0, 0xA1, 64, 262144, 1}));
  EXPECT_EQ(e.result->max_lifetime, std::optional(2700s));
  ASSERT_TRUE(e.result->canonical);
  EXPECT_NE(e.result->session_id, 0u);
  EXPECT_EQ(e.result->key_epoch, 1u);
  // now() is read after the establishment has finished, so the bound has to lie below the full
  // 3600 s of runtime(); 3500 s leaves 100 s for a slow run.
  EXPECT_GT(e.result->expiry, velt::testing::real_clock().now() + 3500s);
  // The server keeps its own count and may reach it a little after the client has returned, hence
  // a wait of up to 2 s instead of a direct comparison.
  EXPECT_TRUE(server.wait_for([](const peer::PeerStats& s) { return s.sessions_ready == 1; }, 2000ms));
  const auto stats = server.stats();
  ASSERT_TRUE(stats.last_client_caps);
  // The client offers 0xAF and the server 0xA1; the flags both have are 0xAF & 0xA1 = 0xA1, which
  // is the result checked above.
  EXPECT_EQ(*stats.last_client_caps, (veil::Caps{0, 0xAF, 64, 262144, 1}));
  EXPECT_EQ(e.delta(Counter::reconnect_attempts), 1u);
  EXPECT_EQ(e.delta(Counter::reconnect_success), 1u);
  EXPECT_EQ(e.delta(Counter::reconnect_failed), 0u);
  EXPECT_EQ(e.delta(Counter::reality_handshakes_ok), 0u);
}

TEST(EstablishPeer, StandardModeWithoutCanonicalSession) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  Established e = establish(server, false);
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  // With the canonical session off the client leaves out 0x80 and offers 0x2F. Against the
  // server's 0xA1 that gives 0x2F & 0xA1 = 0x21, so the flag is gone from the result although the
  // server has it.
  EXPECT_EQ(e.result->caps, (veil::Caps{0, 0x21, 64, 262144, 1}));
  EXPECT_FALSE(e.result->canonical);
  const auto stats = server.stats();
  ASSERT_TRUE(stats.last_client_caps);
  EXPECT_EQ(stats.last_client_caps->flags, 0x2Fu);
  // The server announced 0x80, but no session stream was ever opened.
  EXPECT_EQ(stats.sessions_ready + stats.sessions_rejected, 0u);
}

TEST(EstablishPeer, RealityModeCountsItsHandshakes) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Reality));
  server.start();
  Established e = establish(server, true);
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_EQ(e.result->caps.flags, 0xA1u);
  EXPECT_TRUE(e.result->canonical);
  // The handshake and the whole establishment are counted apart: one successful run adds 1 here
  // and 1 to reconnect_success. The standard mode test expects 0 for this counter.
  EXPECT_EQ(e.delta(Counter::reality_handshakes_ok), 1u);
  EXPECT_EQ(e.delta(Counter::reality_handshakes_failed), 0u);
  EXPECT_EQ(e.delta(Counter::reconnect_success), 1u);
}

TEST(EstablishPeer, RealitySignalThatDoesNotVerifyCountsAFailedHandshake) {
  auto opts = peer_options(peer::TlsMode::Reality);
  opts.faults.wrong_signal = true;
  peer::TestUpstream server(opts);
  server.start();
  Established e = establish(server, true);
  ASSERT_FALSE(e.result.ok());
  // Searched for anywhere in the text, because a handshake error begins with the address and the
  // server's port differs from run to run.
  EXPECT_NE(e.result.error().find("REALITY signal"), std::string::npos) << e.result.error();
  EXPECT_EQ(e.delta(Counter::reality_handshakes_failed), 1u);
  EXPECT_EQ(e.delta(Counter::reality_handshakes_ok), 0u);
  EXPECT_EQ(e.delta(Counter::reconnect_attempts), 1u);
  EXPECT_EQ(e.delta(Counter::reconnect_failed), 1u);
}

TEST(EstablishPeer, CapsWithoutTheRequiredFlagIsRejectedAfterTheConnection) {
  for (auto mode : {peer::TlsMode::Standard, peer::TlsMode::Reality}) {
    auto opts = peer_options(mode);
    // 0x20 | 0x80 is 0xA0, the usual 0xA1 without 0x01. The version is still 0, so the message
    // prints an accepted version while the missing flag is the cause.
    opts.caps_flags = 0x20 | 0x80;
    peer::TestUpstream server(opts);
    server.start();
    Established e = establish(server, true);
    ASSERT_FALSE(e.result.ok());
    EXPECT_EQ(e.result.error(), "server CAPS violates v0 (version=0)");
    // An attempt counts as failed when any stage of the establishment fails, even though the
    // connection below it was made.
    EXPECT_EQ(e.delta(Counter::reconnect_failed), 1u);
    // A reality connection was made, so it counts as a completed handshake.
    const bool reality = mode == peer::TlsMode::Reality;
    EXPECT_EQ(e.delta(Counter::reality_handshakes_ok), reality ? 1u : 0u);
    EXPECT_EQ(e.delta(Counter::reality_handshakes_failed), 0u);
  }
}

TEST(EstablishPeer, EachCanonicalRejectionOfTheServer) {
  const std::string hs = "canonical session setup failed: session: handshake/runtime error: ";
  struct Case {
    peer::SessionAnswer answer;
    std::string expected;
  };
  // Each answer breaks one check of the client, and the full text is compared. The two digests
  // differ in their last hex digit alone, 1 against 0. The offered digest is written out as a
  // number, so a change to what goes into it must be followed here.
  const std::vector<Case> cases = {
      {peer::SessionAnswer::Reject, hs + "unexpected message type: HandshakeReject"},
      {peer::SessionAnswer::WrongDigest, hs + "capability digest mismatch: offered 0xFDEB51601BACB301, server "
                                              "selected 0xFDEB51601BACB300"},
      {peer::SessionAnswer::WrongGeneration, hs + "config generation mismatch: sent 1, received 2"},
      {peer::SessionAnswer::Version2, hs + "server selected version 2; client range [1, 1]"},
      {peer::SessionAnswer::ZeroEpoch, hs + "payload error: invalid value for field 'key_epoch': must be non-zero"},
  };
  for (const auto& c : cases) {
    auto opts = peer_options(peer::TlsMode::Standard);
    opts.session_answer = c.answer;
    // A new server for each case starts its counts at zero, so connections_ended == 1 below can
    // mean this case's connection and no earlier one.
    peer::TestUpstream server(opts);
    server.start();
    Established e = establish(server, true);
    ASSERT_FALSE(e.result.ok());
    EXPECT_EQ(e.result.error(), c.expected);
    // The failed establishment released the connection.
    EXPECT_TRUE(server.wait_for([](const peer::PeerStats& s) { return s.connections_ended == 1; }, 3000ms));
  }
}

TEST(EstablishPeer, ServerSilentAfterTlsFailsAtTheSessionDeadline) {
  auto opts = peer_options(peer::TlsMode::Standard);
  opts.faults.silent_after_tls = true;
  peer::TestUpstream server(opts);
  server.start();
  EstablishSettings settings = quick();
  // Shortened so that the test need not sit out the default window. The time measured below also
  // covers the set-up and closing done by establish(), so the bound of 5 s is far wider than these
  // 500 ms.
  settings.session_window = 500ms;
  const auto start = std::chrono::steady_clock::now();
  Established e = establish(server, true, settings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(e.result.ok());
  EXPECT_EQ(e.result.error(), "timed out waiting for CAPS");
  EXPECT_LT(took, 5s);
}

TEST(EstablishPeer, HeartbeatIsAnsweredByTheServer) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  EstablishSettings settings;
  settings.heartbeat.interval = 100ms;
  // Ten times the ping interval, so an answer that is late by a few intervals on a busy machine
  // does not retire the connection.
  settings.heartbeat.pong_wait = 1s;
  bool alive_after = false;
  Established e = establish(server, true, settings, [&](PooledDispatcher& p) -> asio::awaitable<void> {
    // Several pings pass while the canonical session's stream stays open.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits at most 100 * 50 ms = 5 s, well inside the 30 s limit of the run. At one ping every
    // 100 ms, three answers take about 300 ms.
    for (int i = 0; i < 100 && server.stats().pongs_sent < 3; ++i) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // ASSERT macros cannot be used here: they expand to a plain return, which a coroutine does not
    // allow.
    EXPECT_GE(server.stats().pongs_sent, 3u);
    alive_after = p.dispatcher.alive();
  });
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_TRUE(alive_after);
}

TEST(EstablishPeer, HeartbeatRetiresAnIdleConnectionWhoseServerStopsAnswering) {
  auto opts = peer_options(peer::TlsMode::Standard);
  opts.faults.slow_reader = true;  // reads nothing after the client's Caps
  peer::TestUpstream server(opts);
  server.start();
  EstablishSettings settings;
  settings.heartbeat.interval = 100ms;
  settings.heartbeat.pong_wait = 300ms;
  bool retired = false;
  // Must exist before establish() is called, since the heartbeat writes its line during that call.
  velt::testing::CapturedOutput capture;
  // The canonical session is off because its set-up needs a server that goes on reading after the
  // client's Caps, and this one does not.
  Established e = establish(server, false, settings, [&](PooledDispatcher& p) -> asio::awaitable<void> {
    // Idle, and the server never answers: the first unanswered ping retires
    // it (a busy connection's silence is the heartbeat tests' subject).
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // One interval plus the wait for the answer is 100 + 300 = 400 ms; the loop allows 40 * 100 ms
    // = 4 s and stops as soon as the dispatcher is dead.
    for (int i = 0; i < 40 && p.dispatcher.alive(); ++i) {
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    retired = !p.dispatcher.alive();
  });
  const std::string err = capture.err();
  // Still a success: the establishment was complete before the heartbeat gave up, and retiring the
  // dispatcher does not change that result.
  ASSERT_TRUE(e.result.ok()) << e.result.error();
  EXPECT_TRUE(retired) << err;
  EXPECT_NE(err.find("upstream `peer` heartbeat timed out; retiring pooled dispatcher\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace velt::client

namespace velt::client {
namespace {

// A server-name resolver that answers from a fixed list (or fails).
class FixedResolver final : public ServerNameResolver {
 public:
  // No value makes each query fail with a timeout. An empty list is something else: a lookup that
  // succeeds and gives no address.
  explicit FixedResolver(std::optional<std::vector<net::IpAddr>> answer) : answer_(std::move(answer)) {}
  asio::awaitable<base::Result<std::vector<net::IpAddr>, base::IoError>> query_a(std::string name,
                                                                            std::optional<std::string>) override {
    // Counted before the outcome is chosen, so a failing lookup counts too. The tests read these
    // plain members after run_async_test has returned.
    ++queries;
    last_name = name;
    if (!answer_) co_return base::err(base::IoError::with_message(base::IoErrorKind::TimedOut, "timed out"));
    co_return *answer_;
  }
  int queries = 0;
  std::string last_name;

 private:
  std::optional<std::vector<net::IpAddr>> answer_;
};

TEST(EstablishPeer, PinnedAddressesThatFailLeadToAFreshLookup) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  const std::uint16_t port = server.port();
  const net::IpAddr listening = net::IpAddr::v4(127, 0, 0, 1);
  const net::IpAddr dead = net::IpAddr::v4(127, 0, 0, 2);  // nothing listens there
  struct Case {
    const char* name;
    std::vector<net::SocketAddr> pinned;
    std::optional<std::vector<net::IpAddr>> lookup;
    bool ok;
    std::string error_start;       // when it fails
    bool expect_fresh_line;
    bool expect_connected_line;
  };
  const std::vector<Case> cases = {
      {"fresh lookup finds the server", {net::SocketAddr{dead, port, 0}}, std::vector<net::IpAddr>{dead, listening}, true, "",
       true, true},
      // No second attempt was made, so the first pass's error stands.
      {"fresh lookup gives only tried addresses", {net::SocketAddr{dead, port, 0}}, std::vector<net::IpAddr>{dead}, false,
       "127.0.0.2:", true, false},
      {"fresh lookup fails", {net::SocketAddr{dead, port, 0}}, std::nullopt, false, "127.0.0.2:", true, false},
  };
  for (const auto& c : cases) {
    auto resolver = std::make_shared<FixedResolver>(c.lookup);
    ProcessHandles process;
    // Has to be replaced before process.establish() is called below, so that the establishment
    // gets this resolver.
    process.server_names = resolver;
    velt::testing::TempDir dir;
    UpstreamConfig up = upstream_for(server, dir);
    // A host name and not a literal address, so that the fixed resolver is asked. The resolver
    // gives addresses without a port; the port comes from this text.
    up.server = "upstream.test:" + std::to_string(port);
    up.pinned_addrs = c.pinned;
    velt::testing::CapturedOutput capture;
    base::Result<PooledDispatcher, UpstreamError> result = base::err(UpstreamError::settings("not run"));
    EXPECT_TRUE(velt::testing::run_async_test(2, 30s, [&]() -> asio::awaitable<void> {
      result = co_await establish_upstream_with(up, runtime(false), velt::testing::real_clock(), process.establish(),
                                             quick());
      if (result.ok()) {
        result->dispatcher.mark_dead();
        result->dispatcher = {};
      }
    }));
    const std::string err = capture.err();
    EXPECT_EQ(result.ok(), c.ok) << c.name << ": " << (result.ok() ? "" : result.error().display());
    // Both are tested because the EXPECT above does not end the test, and an unexpected success
    // has no error to read.
    if (!c.ok && !result.ok()) {
      const std::string text = result.error().display();
      EXPECT_EQ(text.substr(0, c.error_start.size()), c.error_start) << c.name << ": " << text;
    }
    // With a pinned address the first pass needs no lookup, so the single query is the fresh one.
    EXPECT_EQ(resolver->queries, 1) << c.name;
    EXPECT_EQ(resolver->last_name, "upstream.test") << c.name;
    // Comparing whether the line was found with the expected flag also checks its absence in the
    // cases where the flag is false.
    EXPECT_EQ(err.find("upstream `peer`: all 1 pinned IP(s) failed — performing fresh DNS lookup\n") !=
                  std::string::npos,
              c.expect_fresh_line)
        << c.name << ": " << err;
    EXPECT_EQ(err.find("upstream `peer`: fresh DNS connected\n") != std::string::npos, c.expect_connected_line)
        << c.name << ": " << err;
  }
}

TEST(EstablishPeer, WithoutPinnedAddressesThereIsNoFreshLookup) {
  auto resolver = std::make_shared<FixedResolver>(std::vector<net::IpAddr>{net::IpAddr::v4(127, 0, 0, 2)});
  ProcessHandles process;
  process.server_names = resolver;
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  velt::testing::TempDir dir;
  UpstreamConfig up = upstream_for(server, dir);
  up.server = "upstream.test:" + std::to_string(server.port());
  velt::testing::CapturedOutput capture;
  base::Result<PooledDispatcher, UpstreamError> result = base::err(UpstreamError::settings("not run"));
  EXPECT_TRUE(velt::testing::run_async_test(2, 30s, [&]() -> asio::awaitable<void> {
    result = co_await establish_upstream_with(up, runtime(false), velt::testing::real_clock(), process.establish(),
                                             quick());
  }));
  const std::string err = capture.err();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display().rfind("127.0.0.2:", 0), 0u) << result.error().display();
  EXPECT_EQ(resolver->queries, 1);  // the first lookup only
  EXPECT_EQ(err.find("pinned IP(s) failed"), std::string::npos) << err;
}

// A literal server address pinned at start-up: the fresh lookup gives the
// same address back, so the user must see why the handshake failed, not that
// the lookup found nothing new.
TEST(EstablishPeer, HandshakeFailureOnALiteralAddressKeepsItsOwnError) {
  peer::TestUpstream server(peer_options(peer::TlsMode::Standard));
  server.start();
  velt::testing::TempDir dir;
  UpstreamConfig up = upstream_for(server, dir);
  // The chain itself is still trusted; the name alone makes verification fail, after the TCP
  // connection has succeeded.
  up.sni = "not-the-server.test";  // the certificate names another host
  up.pinned_addrs = {net::SocketAddr{net::IpAddr::v4(127, 0, 0, 1), server.port(), 0}};
  ProcessHandles process;
  velt::testing::CapturedOutput capture;
  base::Result<PooledDispatcher, UpstreamError> result = base::err(UpstreamError::settings("not run"));
  EXPECT_TRUE(velt::testing::run_async_test(2, 30s, [&]() -> asio::awaitable<void> {
    result = co_await establish_upstream_with(up, runtime(false), velt::testing::real_clock(), process.establish(),
                                             quick());
  }));
  const std::string err = capture.err();
  ASSERT_FALSE(result.ok());
  const std::string text = result.error().display();
  EXPECT_NE(text.find("TLS: certificate verification failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("fresh DNS"), std::string::npos) << text;
  // The handshake's own failure, on the one address tried.
  EXPECT_EQ(result.error().kind(), UpstreamError::Kind::Handshake);
  EXPECT_EQ(result.error().text("address"), "127.0.0.1:" + std::to_string(server.port()));
  // Shows that the fresh lookup was really begun, so the handshake error above was kept in spite
  // of it and not because that step was skipped.
  EXPECT_NE(err.find("upstream `peer`: all 1 pinned IP(s) failed — performing fresh DNS lookup\n"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace velt::client
