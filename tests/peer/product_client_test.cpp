// The product's own client pieces against the test upstream: the camouflaged
// handshake in both modes, the auth record, the capability exchange, and the
// TLS-level fault switches with the outcome the client must report.

#include <gtest/gtest.h>

#include "connection.hpp"
#include "product_client_fixture.hpp"
#include "uuid_text.hpp"

namespace velt::peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto kUuid = *uuid_from_text("5a5a5a5a-0000-4000-8000-a5a5a5a5a5a5");
const auto kStranger = *uuid_from_text("5a5a5a5a-0000-4000-8000-000000000001");

PeerOptions options_for(TlsMode mode) {
  PeerOptions o;
  o.mode = mode;
  o.uuids = {kUuid};
  for (std::size_t i = 0; i < 32; ++i) o.reality_private_key[i] = static_cast<std::uint8_t>(0x40 + i);
  return o;
}

class PeerProductHandshake : public ::testing::TestWithParam<TlsMode> {};

TEST_P(PeerProductHandshake, AuthRecordAcceptedAndCapsExchanged) {
  TestUpstream server(options_for(GetParam()));
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connect_product_link(server, kUuid);
    EXPECT_TRUE(link.ok()) << link.error();
    if (!link.ok()) co_return;
    auto caps = co_await exchange_caps(link->mux);
    EXPECT_TRUE(caps);
    if (caps) {
      EXPECT_EQ(*caps, (veil::Caps{0, 0xA1, kServerMaxStreams, kServerMaxInflight, 1}));
    }
    EXPECT_TRUE(co_await eventually(server, [](const PeerStats& s) { return s.client_caps_received == 1; }, 2s));
    co_await close_link(server, *link);
  });
  const auto st = server.stats();
  EXPECT_EQ(st.handshakes_ok, 1u);
  EXPECT_EQ(st.auth_accepted, 1u);
  EXPECT_EQ(st.auth_rejected, 0u);
  EXPECT_EQ(st.reality_signals_sent, GetParam() == TlsMode::Reality ? 1u : 0u);
  EXPECT_EQ(st.last_client_caps, (veil::Caps{0, 0xAF, 64, 262144, 1}));
}

// An identity the server does not know: the record is refused and the
// connection closed, so the client never gets the server's Caps.
TEST_P(PeerProductHandshake, UnknownUuidIsRefused) {
  TestUpstream server(options_for(GetParam()));
  server.start();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto link = co_await connect_product_link(server, kStranger);
    EXPECT_TRUE(link.ok()) << link.error();
    if (!link.ok()) co_return;
    EXPECT_FALSE(co_await link->mux.recv_control());
  });
  const auto st = server.stats();
  EXPECT_EQ(st.auth_rejected, 1u);
  EXPECT_EQ(st.auth_accepted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerProductHandshake, ::testing::Values(TlsMode::Standard, TlsMode::Reality),
                         [](const auto& info) {
                           return std::string(info.param == TlsMode::Reality ? "Reality" : "Standard");
                         });

// Fault switches the handshake itself must catch, each within a deadline.
struct TlsFaultCase {
  const char* name;
  TlsMode mode;
  void (*configure)(PeerOptions&);
  const char* error;  // what shade_tls_connect reports (a prefix)
};

class PeerProductTlsFault : public ::testing::TestWithParam<TlsFaultCase> {};

TEST_P(PeerProductTlsFault, HandshakeFailsWithTheExpectedError) {
  const auto& c = GetParam();
  auto opts = options_for(c.mode);
  c.configure(opts);
  TestUpstream server(opts);
  server.start();
  const auto began = std::chrono::steady_clock::now();
  run_bounded(10s, [&]() -> asio::awaitable<void> {
    auto hs = co_await product_handshake(server);
    EXPECT_FALSE(hs.ok());
    if (hs.ok()) co_return;
    EXPECT_EQ(hs.error().rfind(c.error, 0), 0u) << hs.error();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(server.stats().auth_accepted, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerProductTlsFault,
    ::testing::Values(
        TlsFaultCase{"WrongSignal", TlsMode::Reality, [](PeerOptions& o) { o.faults.wrong_signal = true; },
                     "REALITY signal HMAC verification failed"},
        TlsFaultCase{"BadCertificate", TlsMode::Standard, [](PeerOptions& o) { o.faults.bad_certificate = true; },
                     "certificate verification failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt::peer
