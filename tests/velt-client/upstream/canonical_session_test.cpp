/*
 * Runs the client's canonical session set-up against a scripted server over an in-process mux
 * pair. An Answer says how the server should behave, serve_session plays it and records what
 * arrived in ServerSide, and run_setup joins the two and returns everything in a SetupRun. The
 * tests then check the key derivation, the offer on the wire, the finished session record, the
 * error text of each bad answer, and that a failed set-up releases its stream.
 */
#include "velt/client/upstream/canonical_session.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux_pair.hpp"
#include "velt/base/bytes.hpp"
#include "velt/veil/native_udp.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::client {
namespace {

using base::Bytes;
using testing::MuxPair;
using namespace std::chrono_literals;

// Shared by the failures found while handling the server's frames. An early end of stream, the
// deadline and a zero exporter carry only the first part, "canonical session setup failed: ".
constexpr std::string_view kHandshakePrefix = "canonical session setup failed: session: handshake/runtime error: ";

// Bytes 1 to 32: the full length, never zero and all different, so a swapped or dropped byte would
// change the derived keys.
Bytes test_exporter() {
  Bytes e(32);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i + 1);
  return e;
}

// The ClientHello payload as the server reads it.
struct SeenHello {
  // auth_presence starts at 0xFF so that a missing byte can't pass for the 0 that the tests
  // expect.
  veil::SessionFrame frame;
  std::uint16_t version_min = 0;
  std::uint16_t version_max = 0;
  std::uint64_t digest = 0;
  std::uint64_t generation = 0;
  Bytes contribution;
  std::uint8_t auth_presence = 0xFF;
};

// Reads the fields in wire order, little-endian. A short payload yields zeros instead of a crash,
// and the later checks then fail on the values. The frame is moved out last because the reader
// works on its payload.
SeenHello parse_hello(veil::SessionFrame f) {
  SeenHello h;
  base::ByteReader r(f.payload);
  h.version_min = r.read_u16_le().value_or(0);
  h.version_max = r.read_u16_le().value_or(0);
  h.digest = r.read_u64_le().value_or(0);
  h.generation = r.read_u64_le().value_or(0);
  const std::uint16_t n = r.read_u16_le().value_or(0);
  auto c = r.read_bytes(n);
  if (c) h.contribution.assign(c->begin(), c->end());
  h.auth_presence = r.read_u8().value_or(0xFF);
  h.frame = std::move(f);
  return h;
}

// Mirrors the wire layout: version, digest, generation, then the contribution and the identity,
// each behind a 16-bit length. An empty identity is sent as length 0 with no bytes.
Bytes server_hello_payload(std::uint16_t version, std::uint64_t digest, std::uint64_t generation,
                           const Bytes& contribution, std::string_view identity) {
  Bytes out;
  base::ByteWriter w(out);
  w.write_u16_le(version);
  w.write_u64_le(digest);
  w.write_u64_le(generation);
  w.write_u16_le(static_cast<std::uint16_t>(contribution.size()));
  w.write_bytes(contribution);
  w.write_u16_le(static_cast<std::uint16_t>(identity.size()));
  w.write_text(identity);
  return out;
}

// The three 32-bit fields make 12 bytes. Size 11 cuts the last byte of the resume field, and size
// 16 appends four bytes of 0xAB.
Bytes ready_payload(std::uint32_t epoch, std::uint32_t lifetime, std::uint32_t resume, std::size_t size = 12) {
  Bytes out;
  base::ByteWriter w(out);
  w.write_u32_le(epoch);
  w.write_u32_le(lifetime);
  w.write_u32_le(resume);
  out.resize(size, 0xAB);
  return out;
}

// What the scripted server sends after reading the ClientHello. The default
// is a valid answer; each case bends one thing.
struct Answer {
  std::uint16_t version = 1;
  // XORed into the digest the client sent, so 0 echoes it and 1 flips its lowest bit.
  std::uint64_t digest_xor = 0;
  std::uint64_t generation = 1;
  bool reject_instead = false;      // a HandshakeReject frame instead of ServerHello
  bool empty_identity = false;
  // The epoch travels both in the payload and in the frame header. Two fields let a case make them
  // disagree.
  std::uint32_t payload_epoch = 5;
  std::uint32_t header_epoch = 5;
  std::uint64_t session_id = 0x1122334455667788ull;
  std::uint32_t lifetime = 3600;
  std::size_t ready_size = 12;
  bool stop_after_hello = false;    // FIN instead of any answer
  bool silent = false;              // never answers
};

// hello stays empty until a frame has been read, which separates a stream that was merely opened
// from one on which the client spoke.
struct ServerSide {
  std::optional<SeenHello> hello;
  bool stream_opened = false;
  Bytes open_payload;
};

// `kept` holds the server's end of the session stream open.
asio::awaitable<void> serve_session(veil::MuxDispatcher server, Answer a, ServerSide& side,
                                    std::optional<veil::MuxStream::BytePipe>& kept) {
  auto stream = co_await server.accept_stream();
  if (!stream) co_return;
  side.stream_opened = true;
  side.open_payload = stream->open_payload();
  // Moved into the caller's variable because the pipe must outlive this coroutine: run_setup reads
  // from it later to see the client let go.
  kept.emplace(std::move(*stream).into_byte_pipe());
  base::DuplexPipe& pipe = kept->pipe;
  auto f = co_await testing::read_frame(pipe);
  if (!f) co_return;
  side.hello = parse_hello(std::move(*f));
  // Returns with the pipe still open, so the client gets neither data nor an end of stream and has
  // to rely on its deadline.
  if (a.silent) co_return;
  if (a.stop_after_hello) {
    pipe.shutdown_send();
    co_return;
  }
  veil::SessionFrame sh;
  if (a.reject_instead) {
    sh.frame_type = veil::FrameType::HandshakeReject;
    sh.code = 8;
  } else {
    sh.frame_type = veil::FrameType::ServerHello;
    // A fresh X25519 public key per run, so the set-up gets a real 32-byte contribution to work
    // with.
    Bytes contribution = crypto::generate_x25519_keypair().public_key;
    sh.payload = server_hello_payload(a.version, side.hello->digest ^ a.digest_xor, a.generation, contribution,
                                      a.empty_identity ? "" : "test-server");
  }
  // A client that has already given up can make this write fail, which simply ends the script.
  if (!co_await testing::write_frame(pipe, std::move(sh))) co_return;
  // Sent straight after the first answer without waiting for the client, so both frames may
  // already be queued when it reads.
  veil::SessionFrame ready;
  ready.frame_type = veil::FrameType::SessionReady;
  // In the zero-id case the frame is built with id 1 and write_frame gets true as its last
  // argument; the client is expected to report ZeroSessionIdentifier.
  ready.session_id = a.session_id == 0 ? 1 : a.session_id;
  ready.key_epoch = a.header_epoch;
  ready.payload = ready_payload(a.payload_epoch, a.lifetime, 600, a.ready_size);
  co_await testing::write_frame(pipe, std::move(ready), a.session_id == 0);
}

struct SetupRun {
  // Starts as an error, so a run that never reaches the set-up call can't look like a success.
  base::Result<std::shared_ptr<CanonicalSession>, std::string> result = base::err(std::string("not run"));
  ServerSide side;
  base::Clock::TimePoint before{};
  base::Clock::TimePoint after{};
  std::size_t client_streams_after = 0;
  bool server_saw_release = false;
};

// Plays one set-up from start to finish. The server coroutine is spawned first, the client's call
// is awaited, and the server is joined before its records are used. The window sets how far ahead
// the client's deadline lies.
SetupRun run_setup(Answer answer, Bytes exporter = test_exporter(), std::chrono::milliseconds window = 2000ms) {
  SetupRun run;
  // One thread, like each of the program's worker schedulers: the set-up
  // races its deadline with awaitable operators, whose branches hand each
  // other cancellation and so must never run on two threads at once.
  EXPECT_TRUE(velt::testing::run_async_test(1, 10s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair pair = MuxPair::make(ex);
    std::optional<veil::MuxStream::BytePipe> kept;
    auto server = velt::testing::spawn(ex, serve_session(pair.server, answer, run.side, kept));
    auto& clock = velt::testing::real_clock();
    // before and after enclose the call, so a test can bound an expiry computed somewhere inside
    // it without knowing the exact moment.
    run.before = velt::testing::real_clock().now();
    run.result = co_await setup_canonical_session(pair.client, exporter, clock, clock.now() + window);
    run.after = velt::testing::real_clock().now();
    co_await server.join();
    // Counted before the relay is stopped and the handles are dropped, because it should show what
    // the set-up itself left open.
    run.client_streams_after = pair.client.open_streams();
    if (kept && !run.result.ok()) {
      // A failed set-up released its end of the session stream.
      auto& pipe = kept->pipe;
      std::array<std::uint8_t, 64> buf{};
      // Bytes still queued from the client come out before the end of the stream, so a few
      // one-byte reads are allowed. A read error is the sign of release, and the limit keeps
      // unexpected data from looping on.
      for (int i = 0; i < 4; ++i) {
        auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(buf, 1),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
          run.server_saw_release = true;
          break;
        }
      }
    }
    // The relay is stopped and the pipe and both mux ends are dropped while the executor is still
    // running, so nothing is left holding the connection when the coroutine ends.
    if (run.result.ok()) (*run.result)->relay.stop();
    kept.reset();
    pair.server = {};
    pair.client = {};
  }));
  return run;
}

// The same value appears in the digest mismatch text further down, so a change to the capability
// numbers affects both places.
TEST(CanonicalSession, CapabilityDigestIsFnv1aOfTheCapabilityNumbers) {
  EXPECT_EQ(session_capability_digest(), 0xFDEB51601BACB301ull);
}

TEST(CanonicalSession, OwnerMaterialMatchesAnIndependentDerivation) {
  // Values computed with Python's hmac/hashlib from the same labels.
  auto m = derive_udp_v2_owner_material(test_exporter(), 0x0102030405060708ull, 7);
  // Every output is compared in full, so a changed label, input order or length shows up here. The
  // epoch is not derived but passed through as 7.
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(base::to_hex(m->connection_id), "a67c985be7ebd337a8840cb053b0ba24");
  EXPECT_EQ(base::to_hex(m->keys.client_key), "c6840da46ce58e86c905142a08f4cf3c201c0a626a994b2115fe0e80f6b1f26f");
  EXPECT_EQ(base::to_hex(m->keys.server_key), "2c323415dd09a5d79b93b932aadfb41cd5158527e1a673def9bf852ba2c6bf33");
  EXPECT_EQ(base::to_hex(m->keys.routing_tag), "a5b4dc7010a7e885477950f27bc9f562");
  EXPECT_EQ(base::to_hex(m->keys.client_nonce_prefix), "05f2b628");
  EXPECT_EQ(base::to_hex(m->keys.server_nonce_prefix), "6d603ba5");
  EXPECT_EQ(m->keys.key_epoch, 7u);
}

TEST(CanonicalSession, OwnerMaterialRefusesZeroInputs) {
  struct Case {
    const char* name;
    Bytes exporter;
    std::uint64_t session_id;
    std::uint32_t epoch;
  };
  // Each row spoils one input and keeps the others valid. The short exporter is filled with ones,
  // so it is refused for its length and not for being zero.
  const std::vector<Case> cases = {
      {"all-zero exporter", Bytes(32, 0), 1, 1},
      {"short exporter", Bytes(16, 1), 1, 1},
      {"zero epoch", test_exporter(), 1, 0},
      {"zero session id", test_exporter(), 0, 1},
  };
  for (const auto& c : cases) {
    auto m = derive_udp_v2_owner_material(c.exporter, c.session_id, c.epoch);
    EXPECT_FALSE(m.ok()) << c.name;
  }
}

TEST(CanonicalSession, SetupSucceedsAndSendsTheOffer) {
  Answer a;
  // A lifetime other than the default 3600 shows that the expiry follows the server's value.
  a.lifetime = 120;
  SetupRun run = run_setup(a);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const auto& s = **run.result;

  // What the server saw: the envelope request and a ClientHello with every
  // header value 0.
  EXPECT_EQ(run.side.open_payload, *veil::encode_twxp_request(veil::TwxpRequest::session_envelope()));
  ASSERT_TRUE(run.side.hello);
  const auto& h = *run.side.hello;
  EXPECT_EQ(h.frame.frame_type, veil::FrameType::ClientHello);
  EXPECT_EQ(h.frame.session_id, 0u);
  EXPECT_EQ(h.frame.key_epoch, 0u);
  EXPECT_EQ(h.frame.sequence_number, 0u);
  EXPECT_EQ(h.frame.code, 0u);
  EXPECT_TRUE(h.frame.extensions.empty());
  EXPECT_EQ(h.version_min, 1);
  EXPECT_EQ(h.version_max, 1);
  EXPECT_EQ(h.digest, session_capability_digest());
  EXPECT_EQ(h.generation, 1u);
  EXPECT_EQ(h.contribution.size(), 32u);
  EXPECT_EQ(h.auth_presence, 0);

  // The session record.
  EXPECT_EQ(s.session_id, 0x1122334455667788ull);
  EXPECT_EQ(s.key_epoch, 5u);
  // The lifetime is added to a moment between before and after, so the expiry must lie within
  // those two times plus 120 seconds.
  EXPECT_GE(s.expiry, run.before + 120s);
  EXPECT_LE(s.expiry, run.after + 120s);
  {
    // The record's state is guarded by this mutex, so it is read under the lock here too.
    std::lock_guard lock(s.state_mutex);
    EXPECT_EQ(s.state.runtime.state, veil::SessionState::Established);
    ASSERT_TRUE(s.state.runtime.active_keys);
    EXPECT_EQ(s.state.runtime.active_keys->key_epoch, 5u);
    EXPECT_EQ(s.state.runtime.active_keys->send_key.size(), 32u);
    EXPECT_EQ(s.state.resume_secret.size(), 64u);
    EXPECT_EQ(s.state.selected_version, 1);
    EXPECT_EQ(s.state.server_identity_ref, Bytes({'t', 'e', 's', 't', '-', 's', 'e', 'r', 'v', 'e', 'r'}));
  }
  // Derives the material again from the exporter and the server's session id and epoch. Equal tags
  // and connection ids show that the set-up used the values received from the server.
  auto material = derive_udp_v2_owner_material(test_exporter(), s.session_id, s.key_epoch);
  ASSERT_TRUE(material.ok());
  ASSERT_TRUE(s.owner);
  EXPECT_EQ(s.owner->routing_tag(), material->keys.routing_tag);
  EXPECT_EQ(s.connection_id, material->connection_id);
  EXPECT_EQ(s.owner->key_epoch(), 5u);
  // Packet numbers start at 1, not 0.
  EXPECT_EQ(s.owner->next_packet_number(), std::optional<std::uint64_t>(1));
  // The session stream stays open for the session's life.
  EXPECT_TRUE(s.stream_open());
  EXPECT_EQ(run.client_streams_after, 1u);
}

// Extra bytes after the twelve known ones are ignored. A lifetime of 0 is accepted as well, giving
// an expiry at the moment of set-up, so the owner already counts as expired.
TEST(CanonicalSession, LongerSessionReadyPayloadIsAcceptedAndZeroLifetimeExpiresAtOnce) {
  Answer a;
  a.ready_size = 16;
  a.lifetime = 0;
  SetupRun run = run_setup(a);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const auto& s = **run.result;
  EXPECT_GE(s.expiry, run.before);
  EXPECT_LE(s.expiry, run.after);
  EXPECT_TRUE(s.owner->expired(velt::testing::real_clock().now()));
}

TEST(CanonicalSession, EachRejectionHasItsText) {
  struct Case {
    const char* name;
    std::function<void(Answer&)> bend;
    std::string expected;
  };
  const std::string hs(kHandshakePrefix);
  // Each entry bends one property of a valid answer and gives the complete error. For the digest
  // case, flipping the lowest bit turns the offered ...B301 into ...B300.
  const std::vector<Case> cases = {
      {"version 2", [](Answer& a) { a.version = 2; }, hs + "server selected version 2; client range [1, 1]"},
      {"selected version 0", [](Answer& a) { a.version = 0; },
       hs + "payload error: invalid value for field 'selected_version': must be non-zero"},
      {"other digest", [](Answer& a) { a.digest_xor = 1; },
       hs + "capability digest mismatch: offered 0xFDEB51601BACB301, server selected 0xFDEB51601BACB300"},
      {"other generation", [](Answer& a) { a.generation = 2; },
       hs + "config generation mismatch: sent 1, received 2"},
      {"generation 0", [](Answer& a) { a.generation = 0; },
       hs + "payload error: invalid value for field 'config_generation': must be non-zero"},
      {"empty identity", [](Answer& a) { a.empty_identity = true; },
       hs + "payload error: invalid value for field 'server_identity_ref': must not be empty"},
      {"rejected", [](Answer& a) { a.reject_instead = true; }, hs + "unexpected message type: HandshakeReject"},
      {"epoch mismatch", [](Answer& a) { a.header_epoch = 6; },
       hs + "payload error: invalid value for field 'key_epoch': must equal the frame header key epoch"},
      {"epoch 0", [](Answer& a) { a.payload_epoch = a.header_epoch = 0; },
       hs + "payload error: invalid value for field 'key_epoch': must be non-zero"},
      {"session id 0", [](Answer& a) { a.session_id = 0; }, hs + "session error: ZeroSessionIdentifier"},
      {"11-byte SessionReady", [](Answer& a) { a.ready_size = 11; },
       hs + "payload error: payload truncated while reading field 'max_resume_window_secs'"},
      {"stream ended", [](Answer& a) { a.stop_after_hello = true; }, "canonical session setup failed: early eof"},
  };
  for (const auto& c : cases) {
    // A fresh Answer per case keeps one bend from leaking into the next. The ASSERT on the result
    // comes before error() is read, because a success has no error to show.
    Answer a;
    c.bend(a);
    SetupRun run = run_setup(a);
    ASSERT_FALSE(run.result.ok()) << c.name;
    EXPECT_EQ(run.result.error(), c.expected) << c.name;
    // The failed set-up let go of the session stream.
    EXPECT_TRUE(run.server_saw_release) << c.name;
  }
}

// The exporter is refused after the stream has been opened but before a ClientHello is sent, so
// the server sees the stream and no frame, followed by its release.
TEST(CanonicalSession, ZeroExporterFailsBeforeAnySessionFrame) {
  SetupRun run = run_setup(Answer{}, Bytes(32, 0));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(),
            "canonical session setup failed: authenticated substream requires a non-zero TLS exporter");
  EXPECT_TRUE(run.side.stream_opened);
  EXPECT_FALSE(run.side.hello);
  EXPECT_TRUE(run.server_saw_release);
}

TEST(CanonicalSession, SilentServerFailsAtTheDeadline) {
  Answer a;
  a.silent = true;
  // The short window of 300 ms replaces the usual 2 seconds to keep the test quick.
  SetupRun run = run_setup(a, test_exporter(), 300ms);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "canonical session setup failed: no answer from the server in time");
  // The lower bound shows that the client really waited, with 50 ms of slack for timing. The upper
  // one is loose so that a busy machine doesn't fail the test.
  EXPECT_GE(run.after - run.before, 250ms);
  EXPECT_LT(run.after - run.before, 5s);
  EXPECT_TRUE(run.server_saw_release);
}

}  // namespace
}  // namespace velt::client
