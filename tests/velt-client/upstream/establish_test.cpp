/*
 * Checks how a new upstream connection is set up: the pure rules first (offered caps, negotiation,
 * lifetime, key decoding), then the caps exchange, the finished connection and faults in the
 * configuration. The exchange tests run through run_exchange, which plays a ServerScript over an
 * in-process multiplexer pair and returns what both ends saw as an ExchangeRun. Later tests queue
 * the server's caps first and then call complete_establishment, so the client finds them waiting.
 * Tests that get a connection back mark its dispatcher dead and drop their handles at the end. The
 * configuration tests go through run_establish, which also takes counter snapshots around the
 * attempt.
 */
#include "velt/client/upstream/establish.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux_pair.hpp"
#include "velt/obs/transport_counters.hpp"
#include "process_handles.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using base::Bytes;
using testing::MuxPair;
using veil::Caps;
using veil::TwxpControl;
using namespace std::chrono_literals;

// The canonical switch changes only flag 0x80: 0x2F | 0x80 = 0xAF. The other four values stay the
// same.
TEST(Establish, ClientCapsFollowTheCanonicalSwitch) {
  EXPECT_EQ(client_caps(false), (Caps{0, 0x2F, 64, 262144, 1}));
  EXPECT_EQ(client_caps(true), (Caps{0, 0xAF, 64, 262144, 1}));
}

// Each field has its own rule. Flags are the bits both sides have (0x21 & 0xAF = 0x21),
// max_streams is the smaller value (100 against 64 gives 64), the in-flight limit is the smaller
// one unless a side says 0, and the hop count is taken from the server unchanged.
TEST(Establish, NegotiationTable) {
  struct Case {
    const char* name;
    Caps server;
    bool canonical;
    Caps expected;
  };
  const std::vector<Case> cases = {
      {"all flags, canonical off", {0, 0xFF, 64, 262144, 1}, false, {0, 0x2F, 64, 262144, 1}},
      {"all flags, canonical on", {0, 0xFF, 64, 262144, 1}, true, {0, 0xAF, 64, 262144, 1}},
      {"server flags subset", {0, 0x21, 64, 262144, 1}, true, {0, 0x21, 64, 262144, 1}},
      {"server max_streams 100", {0, 0x01, 100, 262144, 1}, false, {0, 0x01, 64, 262144, 1}},
      {"server max_streams 16", {0, 0x01, 16, 262144, 1}, false, {0, 0x01, 16, 262144, 1}},
      {"server in-flight 0 means no value", {0, 0x01, 64, 0, 1}, false, {0, 0x01, 64, 262144, 1}},
      {"server in-flight 65536", {0, 0x01, 64, 65536, 1}, false, {0, 0x01, 64, 65536, 1}},
      {"server in-flight larger", {0, 0x01, 64, 1048576, 1}, false, {0, 0x01, 64, 262144, 1}},
      {"hop count is the server's", {0, 0x01, 64, 262144, 3}, false, {0, 0x01, 64, 262144, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiate_caps(c.server, client_caps(c.canonical)), c.expected) << c.name;
  }
  // A client value of 0 gives way to the server's (the client never sends it).
  EXPECT_EQ(negotiate_caps(Caps{0, 1, 64, 4096, 1}, Caps{0, 1, 64, 0, 1}).max_inflight_bytes, 4096u);
}

// The lifetime is three quarters of the rotation, but at least 30 s, plus the jitter fraction of
// half the rotation. For 3600 and 0.5 that is 2700 + 0.5 * 1800 = 3600; for 0.999 it is 2700 +
// 1798.2, cut to 4498. A rotation of 1 would give less than a second and is raised to 30.
TEST(Establish, LifetimeTable) {
  struct Case {
    std::uint64_t rotation;
    double jitter;
    std::uint64_t expected;
  };
  // The largest rotation guards against overflow: computing rotation * 3 / 4 would wrap, so the
  // expected value is written as kMax - kMax / 4. With jitter 0.9 the sum would be about 1.2 times
  // kMax and has to stop at kMax.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {1, 0.0, 30},       {40, 0.0, 30},     {100, 0.0, 75},     {3600, 0.0, 2700},
      {3600, 0.5, 3600},  {3600, 0.999, 4498}, {kMax, 0.0, kMax - kMax / 4},
      {kMax, 0.9, kMax},  // the jitter addition saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rotation_lifetime_secs(c.rotation, c.jitter), c.expected) << c.rotation << " f=" << c.jitter;
  }
  // The clock is never moved, and at this reading the results are those of jitter 0 in the table
  // above. A missing rotation and a rotation of 0 both mean no lifetime limit, not the 30 s
  // minimum.
  const base::ManualClock clock;
  EXPECT_EQ(connection_max_lifetime(std::nullopt, clock), std::nullopt);
  EXPECT_EQ(connection_max_lifetime(std::uint64_t{0}, clock), std::nullopt);
  EXPECT_EQ(connection_max_lifetime(std::uint64_t{1}, clock), std::optional(30s));
  EXPECT_EQ(connection_max_lifetime(std::uint64_t{40}, clock), std::optional(30s));
  EXPECT_EQ(connection_max_lifetime(std::uint64_t{100}, clock), std::optional(75s));
  EXPECT_EQ(connection_max_lifetime(std::uint64_t{3600}, clock), std::optional(2700s));
}

// A key is 64 hex digits, giving 32 bytes. The order of the checks shows in the errors: 63 digits
// fail as an odd count, and "00zz" is also too short but is reported for its character, so the
// length is judged only after the digits.
TEST(Establish, RealityKeyDecoding) {
  const std::string good(64, 'a');
  auto k = decode_reality_public_key(good);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)[0], 0xAA);
  EXPECT_EQ(decode_reality_public_key(std::string(63, 'a')).error(), "Odd number of digits");
  EXPECT_EQ(decode_reality_public_key(std::string(62, 'a')).error(), "Invalid string length");
  EXPECT_EQ(decode_reality_public_key("00zz").error(), "Invalid character 'z' at position 2");
}

// ---------------------------------------------------------------- capability exchange

// What the server side of the exchange does.
struct ServerScript {
  std::optional<Bytes> first;  // sent first; nothing: close the connection
  // Looked at only when `first` is not set. True keeps the server's end open without sending, so
  // the client can only run into its deadline instead of seeing a close.
  bool silent = false;
};

struct ExchangeRun {
  // Starts as an error, so a run that stops before the exchange returns cannot pass for a success.
  base::Result<Caps, std::string> result = base::err(std::string("not run"));
  std::optional<UpstreamError::Kind> kind;  // of the error
  // Stays empty both when the client sent nothing within the wait and when the server's end was
  // already gone.
  std::optional<TwxpControl> client_sent;
  std::chrono::steady_clock::duration took{};
};

// The window covers the exchange alone; the 10 s limit on the whole run must stay larger, or a
// slow exchange would be cut off before its own deadline is tested.
ExchangeRun run_exchange(ServerScript script, bool canonical, std::chrono::milliseconds window = 2000ms) {
  ExchangeRun run;
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair pair = MuxPair::make(ex);
    if (script.first) {
      Bytes first = *script.first;
      (void)co_await pair.server.send_control(std::move(first));
    } else if (!script.silent) {
      pair.server = {};  // the server goes away: the client's driver ends
    }
    auto& clock = velt::testing::real_clock();
    const auto start = clock.now();
    // The last argument is a point in time, not a duration, so it must come from the same clock
    // that is passed in.
    auto exchanged = co_await exchange_caps(pair.client, canonical, clock, start + window);
    if (exchanged.ok()) {
      run.result = *exchanged;
    } else {
      run.kind = exchanged.error().kind();
      run.result = base::err(exchanged.error().display());
    }
    // Taken before the wait below, which can add up to 300 ms and would otherwise count as time
    // spent in the exchange.
    run.took = clock.now() - start;
    // A script that closed the connection left an empty handle here, and there is nothing to read
    // from.
    if (pair.server.valid()) run.client_sent = co_await testing::next_control(pair.server, 300ms);
    pair.client = {};
    pair.server = {};
  }));
  return run;
}

Bytes caps_bytes(Caps c) { return testing::control_bytes(TwxpControl{c}); }

TEST(Establish, CapsExchangeAnswersWithTheClientsCapsAndNegotiates) {
  // Every rule applies at once: 0xFF & 0xAF = 0xAF, 100 streams drop to 64, the 0 in-flight value
  // gives way to 262144, and hop count 2 is kept.
  ExchangeRun run = run_exchange({caps_bytes(Caps{0, 0xFF, 100, 0, 2})}, true);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(*run.result, (Caps{0, 0xAF, 64, 262144, 2}));
  ASSERT_TRUE(run.client_sent);
  ASSERT_NE(run.client_sent->get<Caps>(), nullptr);
  // The client answers with its own offer, not the negotiated result: the hop count here is 1,
  // while the result above has the server's 2.
  EXPECT_EQ(*run.client_sent->get<Caps>(), (Caps{0, 0xAF, 64, 262144, 1}));
}

TEST(Establish, EachCapsRejectionHasItsText) {
  const Bytes garbage{0xEE, 0x01, 0x02};
  // The server's first bytes; none: it closes the connection instead. (Plain
  // bytes in the table, not a ServerScript: g++ 12 misreads a braced table of
  // optional vectors as used uninitialised.)
  struct Case {
    const char* name;
    Bytes first;
    std::string expected;
    UpstreamError::Kind kind;
  };
  using K = UpstreamError::Kind;
  // Both v0 violations share one text and differ only in the version shown. In the second case the
  // version is right, but 0xA0 lacks bit 0x01, which a server must set. The undecodable case takes
  // its text from the decoder itself, so rewording the decoder's error does not break this test.
  const std::vector<Case> cases = {
      {"version 1", caps_bytes(Caps{1, 0x01, 64, 0, 1}), "server CAPS violates v0 (version=1)", K::CapsViolatesV0},
      {"no flag 0x01", caps_bytes(Caps{0, 0xA0, 64, 0, 1}), "server CAPS violates v0 (version=0)", K::CapsViolatesV0},
      {"another message", testing::control_bytes(TwxpControl{TwxpControl::UdpAssocReady{42}}),
       "expected CAPS, got UdpAssocReady { assoc_id: 42 }", K::CapsUnexpected},
      {"undecodable", garbage, veil::decode_twxp_control(garbage).error().display(), K::CapsUndecodable},
      {"connection closed", {}, "connection closed before CAPS", K::CapsClosed},
  };
  for (const auto& c : cases) {
    ServerScript script;
    // Empty bytes leave `first` unset, and as `silent` is false too, run_exchange drops the
    // server's end.
    if (!c.first.empty()) script.first = c.first;
    ExchangeRun run = run_exchange(script, false);
    ASSERT_FALSE(run.result.ok()) << c.name;
    EXPECT_EQ(run.result.error(), c.expected) << c.name;
    EXPECT_EQ(run.kind, c.kind) << c.name;
    // Nothing is sent back after a rejected CAPS.
    EXPECT_FALSE(run.client_sent) << c.name;
  }
}

TEST(Establish, SilentServerFailsTheExchangeAtTheDeadline) {
  ServerScript silent;
  silent.silent = true;
  ExchangeRun run = run_exchange(silent, false, 300ms);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "timed out waiting for CAPS");
  EXPECT_EQ(run.kind, UpstreamError::Kind::CapsTimedOut);
  // The lower bound sits a little under the 300 ms window to allow for timer slack. The upper one
  // only shows that the deadline, not the 10 s limit of the run, ended the wait.
  EXPECT_GE(run.took, 250ms);
  EXPECT_LT(run.took, 5s);
}

// ---------------------------------------------------------------- after the connection stands

std::shared_ptr<RuntimeConfig> runtime_with(bool canonical, std::optional<std::uint64_t> rotation) {
  // Returned as non-const so that a test can set more fields before use, as the stream limit test
  // does.
  auto rt = std::make_shared<RuntimeConfig>();
  rt->canonical_session_enabled = canonical;
  rt->session_rotation_secs = rotation;
  return rt;
}

TEST(Establish, CompletedConnectionCarriesCapsLifetimeAndHeartbeat) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair pair = MuxPair::make(ex);
    Bytes caps = caps_bytes(Caps{0, 0x21, 32, 65536, 1});  // no canonical session bit
    (void)co_await pair.server.send_control(std::move(caps));
    Bytes exporter(32, 7);
    const auto before = velt::testing::real_clock().now();
    // The configuration asks for the canonical session, so the client offers 0xAF, but the
    // server's 0x21 has no 0x80 and the result must carry none. Rotation 100 gives the 75 s
    // checked below.
    auto done = co_await complete_establishment(pair.client, exporter, "up-1", runtime_with(true, 100),
                                                velt::testing::real_clock());
    EXPECT_TRUE(done.ok());
    // The ASSERT macros of GoogleTest contain a plain return, which a coroutine does not allow, so
    // the check is an EXPECT followed by co_return.
    if (!done.ok()) co_return;
    EXPECT_EQ(done->caps, (Caps{0, 0x21, 32, 65536, 1}));
    EXPECT_EQ(done->max_lifetime, std::optional(75s));
    EXPECT_EQ(done->canonical, nullptr);  // the server did not offer it
    EXPECT_GE(done->created_at, before);
    EXPECT_EQ(done->last_used, done->created_at);
    // The server sees the client's Caps, then the heartbeat's first ping.
    auto first = co_await testing::next_control(pair.server);
    EXPECT_TRUE(first && first->get<Caps>());
    auto second = co_await testing::next_control(pair.server);
    EXPECT_TRUE(second && second->get<TwxpControl::HeartbeatPing>());
    if (second && second->get<TwxpControl::HeartbeatPing>()) {
      // Pings carry a counter as four bytes, highest first, and it starts at 1.
      EXPECT_EQ(second->get<TwxpControl::HeartbeatPing>()->bytes, (std::array<std::uint8_t, 4>{0, 0, 0, 1}));
    }
    // No canonical session stream was opened.
    EXPECT_EQ(pair.client.open_streams(), 0u);
    // `done` holds a handle of its own, so resetting pair.client does not let go of the
    // connection. Marking it dead also tells the heartbeat to stop.
    done->dispatcher.mark_dead();
    pair.client = {};
    pair.server = {};
  }));
}

TEST(Establish, NegotiatedStreamLimitBoundsTheConnection) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair pair = MuxPair::make(ex, 8);
    Bytes caps = caps_bytes(Caps{0, 0x21, 2, 65536, 1});  // the server takes two streams
    (void)co_await pair.server.send_control(std::move(caps));
    Bytes exporter(32, 7);
    auto rt = runtime_with(false, {});
    // The configured limit is well above the server's 2, so a refusal of the third stream can only
    // come from the negotiated value.
    rt->pool_max_streams_per_conn = 8;
    auto done = co_await complete_establishment(pair.client, exporter, "up-1", rt, velt::testing::real_clock());
    EXPECT_TRUE(done.ok());
    if (!done.ok()) co_return;
    EXPECT_EQ(done->dispatcher.max_streams(), 2u);
    // Keeps the opened streams alive. A stream that is dropped gives its place back, and the third
    // open would then succeed.
    std::vector<veil::MuxStream> open;
    for (int i = 0; i < 3; ++i) {
      Bytes request(1, 0x01);
      auto s = co_await done->dispatcher.open_stream(std::move(request));
      // Streams 0 and 1 fit the limit of 2; number 2 is refused with an error, not made to wait
      // for a free place.
      EXPECT_EQ(s.ok(), i < 2) << i;
      if (s.ok()) {
        open.push_back(std::move(*s));
      } else {
        EXPECT_EQ(s.error().display(), "per-connection stream limit reached");
      }
    }
    open.clear();
    done->dispatcher.mark_dead();
    pair.client = {};
    pair.server = {};
  }));
}

TEST(Establish, FailedExchangeReleasesTheConnection) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair pair = MuxPair::make(ex);
    Bytes caps = caps_bytes(Caps{1, 0x01, 64, 0, 1});
    (void)co_await pair.server.send_control(std::move(caps));
    Bytes exporter(32, 7);
    // Moved out of the pair and then into the call, so the test keeps no handle. With a copy left
    // in pair.client the connection would stay open and the wait below would fail.
    veil::MuxDispatcher client = std::move(pair.client);
    auto done = co_await complete_establishment(std::move(client), exporter, "up-1", runtime_with(false, {}),
                                                velt::testing::real_clock());
    EXPECT_FALSE(done.ok());
    // No handle on the new connection is left: the server sees it end.
    EXPECT_TRUE(co_await velt::testing::yield_until([&] { return pair.server.driver_ended(); }));
    pair.server = {};
  }));
}

TEST(Establish, RotationNotSetLeavesNoLifetime) {
  EXPECT_TRUE(velt::testing::run_async_test(2, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair pair = MuxPair::make(ex);
    Bytes caps = caps_bytes(Caps{0, 0x01, 64, 0, 1});
    (void)co_await pair.server.send_control(std::move(caps));
    Bytes exporter(32, 7);
    auto done = co_await complete_establishment(pair.client, exporter, "up-1", runtime_with(false, {}),
                                                velt::testing::real_clock());
    EXPECT_TRUE(done.ok());
    if (done.ok()) {
      EXPECT_EQ(done->max_lifetime, std::nullopt);
      done->dispatcher.mark_dead();
    }
    pair.client = {};
    pair.server = {};
  }));
}

// ---------------------------------------------------------------- configuration faults

// The connection, or the display of the establishment's error.
using ConnectedOrText = base::Result<PooledDispatcher, std::string>;

struct ConfigRun {
  ConnectedOrText result = base::err(std::string("not run"));
  // Snapshots from both sides of the attempt are compared by their difference, so the counters
  // need not start at zero.
  obs::CountersSnapshot before;
  obs::CountersSnapshot after;
};

ConfigRun run_establish(UpstreamConfig up) {
  ConfigRun run;
  // Declared outside the coroutine so that the counters and handles outlive everything the run
  // starts.
  ProcessHandles process;
  EXPECT_TRUE(velt::testing::run_async_test(1, 10s, [&]() -> asio::awaitable<void> {
    run.before = process.counters().snapshot();
    auto result =
        co_await connect_upstream_counted(up, runtime_with(false, {}), velt::testing::real_clock(), process.establish());
    if (result.ok()) {
      run.result = std::move(result).value();
    } else {
      run.result = base::err(result.error().display());
    }
    run.after = process.counters().snapshot();
  }));
  return run;
}

// The common starting point for the fault table. Each case spoils or adds only what leads to its
// own error, so a new case should begin from here too.
UpstreamConfig config_upstream() {
  UpstreamConfig up;
  up.id = "cfg";
  up.server = "127.0.0.1:9";  // a literal: nothing is looked up
  up.uuid = "00112233-4455-6677-8899-aabbccddeeff";
  up.sni = "test.local";
  return up;
}

TEST(Establish, ConfigurationFaultsEndTheEstablishmentBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::function<void(UpstreamConfig&)> bend;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bad uuid", [](UpstreamConfig& u) { u.uuid = "not-a-uuid"; },
       "invalid UUID: expected 32 hex chars (with or without hyphens)"},
      {"reality without masquerade", [](UpstreamConfig& u) {
         u.mode = "reality";
         u.reality_public_key = std::string(64, 'a');
       }, "internal: reality upstream missing masquerade_domain after validation"},
      {"reality without key", [](UpstreamConfig& u) {
         u.mode = "reality";
         u.masquerade_domain = "www.example.com";
       }, "internal: reality upstream missing reality_public_key after validation"},
      {"reality key not hex", [](UpstreamConfig& u) {
         u.mode = "reality";
         u.masquerade_domain = "www.example.com";
         // 63 valid digits and an 'x' make the right length of 64, so the error must come from the
         // character; positions count from 0, hence 63.
         u.reality_public_key = std::string(63, 'a') + "x";
       }, "reality_public_key hex decode: Invalid character 'x' at position 63"},
      {"trust file missing", [](UpstreamConfig& u) { u.trusted_cert_der_path = "/nonexistent/velt-ca.der"; },
       "failed to read trusted_cert_der_path `/nonexistent/velt-ca.der`: "},
      {"address does not read", [](UpstreamConfig& u) { u.server = "127.0.0.1:notaport"; },
       "server address `127.0.0.1:notaport` did not resolve: invalid server port"},
  };
  for (const auto& c : cases) {
    UpstreamConfig up = config_upstream();
    c.bend(up);
    ConfigRun run = run_establish(up);
    ASSERT_FALSE(run.result.ok()) << c.name;
    // Only the beginning is compared, because the missing trust file's message goes on with a
    // reason from the system that differs between platforms. The whole text is printed on failure.
    EXPECT_EQ(run.result.error().substr(0, c.expected.size()), c.expected) << c.name << ": " << run.result.error();
    // Counted as an attempt that failed; no reality handshake is counted.
    EXPECT_EQ(run.after[obs::Counter::reconnect_attempts] - run.before[obs::Counter::reconnect_attempts], 1u);
    EXPECT_EQ(run.after[obs::Counter::reconnect_failed] - run.before[obs::Counter::reconnect_failed], 1u);
    EXPECT_EQ(run.after[obs::Counter::reconnect_success], run.before[obs::Counter::reconnect_success]);
    // Holds for the three reality cases as well: their faults are found before a handshake starts,
    // so they count as failed attempts but not as failed handshakes.
    EXPECT_EQ(run.after[obs::Counter::reality_handshakes_failed], run.before[obs::Counter::reality_handshakes_failed]);
  }
}

}  // namespace
}  // namespace velt::client
