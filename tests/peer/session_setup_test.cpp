// The canonical session answers, read with the project's session codec by a
// client over the multiplexer.

#include "session_setup.hpp"

#include <gtest/gtest.h>

#include <velt/crypto/x25519.hpp>
#include <velt/veil/session_frame.hpp>
#include <velt/veil/transport_frame_read.hpp>

#include "mux_client_fixture.hpp"
#include "session_client_fixture.hpp"
#include "session_payloads.hpp"
#include "uuid_text.hpp"

namespace velt::peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto kUuid = *uuid_from_text("11112222-3333-4444-5555-666677778888");

// Runs a full client pass and closes the link before returning, so callers inspect only collected
// frames. The checks are EXPECT with an explicit co_return because gtest's ASSERT macros use a
// plain `return`, which a coroutine does not allow.
asio::awaitable<SetupSeen> run_setup(TestUpstream& server, const veil::ClientHelloPayload& hello) {
  auto link = co_await connect_link(server, kUuid);
  EXPECT_TRUE(link.ok());
  if (!link.ok()) co_return SetupSeen{};
  auto caps = co_await exchange_caps(link->mux);
  EXPECT_TRUE(caps && (caps->flags & 0x80));
  auto seen = co_await start_session(link->mux, hello);
  co_await close_link(server, *link);
  co_return seen;
}

// Each call generates a new key pair, so a test that compares against its hello must keep the one
// it sent.
veil::ClientHelloPayload client_hello() { return session_client_hello(); }

// One server option and the resulting differences from the hello that was sent.
struct SetupCase {
  const char* name;
  SessionAnswer answer;
  // What the client must see.
  std::uint16_t selected_version;
  // Zero means an unchanged echo. With 1, the digest 0x1122334455667788 must come back as
  // 0x1122334455667789.
  std::uint64_t digest_xor;
  std::uint64_t generation_add;
  std::uint32_t epoch;
};

class PeerSessionSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(PeerSessionSetup, AnswersAsConfigured) {
  const auto& c = GetParam();
  PeerOptions opts;
  opts.uuids = {kUuid};
  opts.session_answer = c.answer;
  TestUpstream server(opts);
  server.start();
  const auto hello = client_hello();
  run_bounded(15s, [&]() -> asio::awaitable<void> {
    auto seen = co_await run_setup(server, hello);
    EXPECT_EQ(seen.frames.size(), 2u);
    // Stops here because the checks below index both frames.
    if (seen.frames.size() != 2) co_return;
    EXPECT_EQ(seen.frames[0].frame_type, veil::FrameType::ServerHello);
    EXPECT_EQ(seen.frames[0].session_id, 0u);
    auto sh = veil::decode_server_hello(seen.frames[0].payload);
    EXPECT_TRUE(sh.ok());
    if (!sh.ok()) co_return;
    // Expected to pass in all five cases: a wrong version, digest or generation is still a
    // well-formed ServerHello, and shows only when compared with the hello.
    EXPECT_TRUE(veil::validate_server_hello(*sh).ok());
    EXPECT_EQ(sh->selected_version, c.selected_version);
    EXPECT_EQ(sh->capability_digest, hello.capability_digest ^ c.digest_xor);
    EXPECT_EQ(sh->config_generation, hello.config_generation + c.generation_add);
    EXPECT_EQ(sh->server_contribution.size(), 32u);
    EXPECT_EQ(base::as_text(sh->server_identity_ref), kServerIdentityRef);
    EXPECT_EQ(seen.frames[1].frame_type, veil::FrameType::SessionReady);
    EXPECT_NE(seen.frames[1].session_id, 0u);
    EXPECT_EQ(seen.frames[1].key_epoch, c.epoch);
    auto ready = veil::decode_session_ready(seen.frames[1].payload);
    // The header still delivers epoch 0, but the payload decoder must refuse it, so there are no
    // lifetimes to compare.
    if (c.epoch == 0) {
      EXPECT_FALSE(ready.ok());
    } else {
      EXPECT_TRUE(ready.ok());
      if (ready.ok()) {
        EXPECT_EQ(ready->key_epoch, c.epoch);
        // This test does not set the lifetimes, so 3600 and 600 are the defaults of PeerOptions.
        EXPECT_EQ(ready->max_lifetime_secs, 3600u);
        EXPECT_EQ(ready->max_resume_window_secs, 600u);
      }
    }
  });
  // One in each case, the spoiled answers included, since the server counts once both frames are
  // sent.
  EXPECT_EQ(server.stats().sessions_ready, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerSessionSetup,
    ::testing::Values(SetupCase{"Ready", SessionAnswer::Ready, 1, 0, 0, 1},
                      SetupCase{"WrongDigest", SessionAnswer::WrongDigest, 1, 1, 0, 1},
                      SetupCase{"WrongGeneration", SessionAnswer::WrongGeneration, 1, 0, 1, 1},
                      SetupCase{"Version2", SessionAnswer::Version2, 2, 0, 0, 1},
                      SetupCase{"ZeroEpoch", SessionAnswer::ZeroEpoch, 1, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The client asks for two frames. It gets the rejection, and its second read meets the end of the
// stream, which sets `stream_ended`.
TEST(PeerSessionSetupReject, SendsHandshakeRejectAndFin) {
  PeerOptions opts;
  opts.uuids = {kUuid};
  opts.session_answer = SessionAnswer::Reject;
  TestUpstream server(opts);
  server.start();
  run_bounded(15s, [&]() -> asio::awaitable<void> {
    auto seen = co_await run_setup(server, client_hello());
    EXPECT_EQ(seen.frames.size(), 1u);
    if (seen.frames.empty()) co_return;
    EXPECT_EQ(seen.frames[0].frame_type, veil::FrameType::HandshakeReject);
    EXPECT_EQ(seen.frames[0].code, static_cast<std::uint16_t>(veil::WireErrorCode::OperatorPolicyRejection));
    EXPECT_TRUE(seen.stream_ended);
  });
  EXPECT_EQ(server.stats().sessions_rejected, 1u);
}

// Needs no server: the project's encoder feeds the peer's own decoder, so a difference in layout
// between the two shows up here.
TEST(PeerSessionPayloads, ClientHelloRoundTripsThroughTheServerReader) {
  auto hello = client_hello();
  auto decoded = decode_client_hello_payload(*veil::encode_client_hello(hello));
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->capability_digest, hello.capability_digest);
  EXPECT_EQ(decoded->handshake_contribution, hello.handshake_contribution);
  EXPECT_FALSE(decoded->client_auth_offer);
  // Without an auth offer the presence flag is the last byte: 2+2+8+8+2+32 bytes come before it,
  // 55 in all. Overwriting it with 2 therefore tests the flag alone.
  auto bytes = *veil::encode_client_hello(hello);
  bytes.back() = 2;
  EXPECT_EQ(decode_client_hello_payload(bytes).error().display(),
            veil::PayloadError::invalid_presence_flag("client_auth_offer", 2).display());
  // Dropping the flag leaves 54 bytes with every earlier field complete, so the error must name
  // the offer and not the contribution.
  bytes.pop_back();
  EXPECT_EQ(decode_client_hello_payload(bytes).error(), veil::PayloadError::truncated("client_auth_offer"));
}

}  // namespace
}  // namespace velt::peer
