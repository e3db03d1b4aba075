/*
 * Sets up a session over one substream of a multiplexed connection and derives the key material
 * for native UDP. The steps run strictly in order over one pipe: open the stream, send the
 * ClientHello, read the ServerHello and the SessionReady, install the keys, fill the session
 * record. They share a CanonicalSessionState in which each leaves what the next ones need, and the
 * first failure ends the set-up with a text for the caller. setup_canonical_session puts all of
 * this under a deadline, returns the shared session and leaves a detached coroutine reading the
 * pipe.
 */
#include "velt/client/upstream/canonical_session.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "velt/base/with_deadline.hpp"
#include "velt/crypto/hash.hpp"
#include "velt/veil/protocol_labels.hpp"
#include "velt/veil/session_error.hpp"
#include "velt/veil/session_frame.hpp"
#include "velt/veil/transport_frame.hpp"
#include "velt/veil/transport_frame_read.hpp"
#include "velt/veil/twxp.hpp"

namespace velt::client {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::ByteSpan;
using base::Bytes;
using base::err;
using veil::HandshakeError;
using veil::NativeUdpError;
using veil::PayloadError;
using veil::SessionRuntimeError;

// Failures of the owner derivation carry the second prefix alone; the others, the timeout
// included, carry the first.
constexpr std::string_view kSetupFailed = "canonical session setup failed: ";
constexpr std::string_view kOwnerFailed = "canonical Native UDP v2 owner setup failed: ";

// The span refers to the label's own storage and copies nothing, so the label must outlive it.
ByteSpan label_bytes(std::string_view label) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
}

// True for an empty span as well, since std::all_of holds on an empty range; the exporter checks
// therefore test the length first.
bool all_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The texts of the set-up's failures, as they appear after the prefix.
std::string session_text(SessionRuntimeError e) {
  // The helpers below wrap an error outwards layer by layer, payload or wire into handshake and
  // handshake into session, so these failures are all printed through TunnelError.
  return veil::TunnelError::session(std::move(e)).display();
}
std::string handshake_text(HandshakeError e) { return session_text(SessionRuntimeError::handshake(std::move(e))); }
std::string payload_text(PayloadError e) { return handshake_text(HandshakeError::payload(std::move(e))); }
std::string wire_text(veil::WireError e) { return handshake_text(HandshakeError::wire(std::move(e))); }

// A failed pipe read shows the I/O error's own text.
std::string read_error_text(const veil::VeilError& e) {
  if (const auto* io = e.io_error()) return io->display();
  return e.display();
}

// The frame reader and writer return bare texts and their callers add the prefix here, which keeps
// it from appearing twice.
std::string failed(std::string_view text) { return std::string(kSetupFailed) + std::string(text); }

NativeUdpError kdf_context_error(veil::KdfContextError e) {
  return NativeUdpError::material(veil::KeyMaterialError::key_schedule(veil::KdfError::context(e)));
}

// Reads one transport frame from the session pipe and decodes it.
awaitable<base::Result<veil::SessionFrame, std::string>> read_session_frame(base::DuplexPipe& pipe) {
  auto raw = co_await veil::read_transport_frame(pipe);
  if (!raw.ok()) co_return err(read_error_text(raw.error()));
  // One transport frame must hold a whole session frame; nothing is carried over to a later read.
  auto frame = veil::decode_frame(*raw);
  if (!frame.ok()) co_return err(wire_text(frame.error()));
  co_return std::move(*frame);
}

// Writes one session frame as one unpadded transport frame.
awaitable<base::Result<void, std::string>> write_session_frame(base::DuplexPipe& pipe, veil::SessionFrame frame) {
  auto encoded = veil::encode_frame(std::move(frame));
  if (!encoded.ok()) co_return err(wire_text(encoded.error()));
  // The frame is encoded twice, first as a session frame and then as the record body that goes on
  // the pipe. Each encoder has its own error type and so its own wording.
  auto body = veil::encode_veil_record_body(*encoded, {});
  if (!body.ok()) co_return err(veil::VeilError::record(body.error()).display());
  // asio::buffer only refers to the bytes, so `body` has to live in this coroutine's frame while
  // the write is suspended. as_tuple delivers an I/O error as a value instead of an exception.
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(body->data(), body->size()), as_tuple(use_awaitable));
  if (ec) co_return err(base::IoError::from_error_code(ec).display());
  // A count short of the body is reported as WriteZero even when no error code was set.
  if (n != body->size()) {
    co_return err(base::IoError::with_message(base::IoErrorKind::WriteZero, "write zero bytes").display());
  }
  co_return base::Result<void, std::string>{};
}

// Checks of a received ServerHello payload, in the order the session
// protocol gives them.
base::Result<void, PayloadError> check_server_hello_fields(const veil::ServerHelloPayload& hello) {
  // The first bad field decides the error, so the order of these tests is visible in the message.
  // Only the payload itself is judged here; the comparison with the offer follows in
  // read_server_hello.
  constexpr std::string_view kNonZero = "must be non-zero";
  constexpr std::string_view kNonEmpty = "must not be empty";
  if (hello.selected_version == 0) return err(PayloadError::invalid_field_value("selected_version", kNonZero));
  if (hello.capability_digest == 0) return err(PayloadError::invalid_field_value("capability_digest", kNonZero));
  if (hello.config_generation == 0) return err(PayloadError::invalid_field_value("config_generation", kNonZero));
  if (hello.server_contribution.empty())
    return err(PayloadError::invalid_field_value("server_contribution", kNonEmpty));
  if (hello.server_identity_ref.empty())
    return err(PayloadError::invalid_field_value("server_identity_ref", kNonEmpty));
  return {};
}

// Keeps the pipe apart from the session because the two part ways: the caller gets the session,
// while the draining coroutine takes the pipe.
struct SetupOutcome {
  std::shared_ptr<CanonicalSession> session;
  base::DuplexPipe pipe;  // the session side, drained once the set-up is done
};

// The set-up itself, steps 1 to 10; `expired` tells a caller-side deadline
// apart from other failures.
// The session substream, joined to an in-process pipe. A bad exporter is
// refused once the stream is open, before the relay starts: the stream is
// then released (reset) at once.
awaitable<base::Result<veil::MuxStream::BytePipe, std::string>> open_session_stream(veil::MuxDispatcher& dispatcher,
                                                                                   const Bytes& exporter) {
  // Encoding the request first means that a failure here has opened no stream.
  auto request = veil::encode_twxp_request(veil::TwxpRequest::session_envelope());
  if (!request.ok()) co_return err(failed(request.error().display()));
  auto opened = co_await dispatcher.open_stream(std::move(*request));
  if (!opened.ok()) co_return err(failed(opened.error().display()));
  // The same length and all-zero conditions are tested again in derive_udp_v2_owner_material;
  // testing them here stops the set-up before a ClientHello is sent.
  if (exporter.size() != 32 || all_zero(exporter)) co_return err(failed(veil::VeilError::missing_exporter().display()));
  opened->mark_drained_here();  // drained once the set-up is done
  // This consumes the stream. run_setup later moves the resulting relay into the session and the
  // pipe into its outcome.
  co_return std::move(*opened).into_byte_pipe();
}

// Idle -> ConfigReady -> Negotiating, then the ClientHello (its payload
// validated by the encoder, in the protocol's order; every frame header value
// 0). The offer, for the checks of the answer.
awaitable<base::Result<veil::ClientHelloPayload, std::string>> send_client_hello(base::DuplexPipe& pipe,
                                                                                CanonicalSessionState& st,
                                                                                const veil::X25519KeyPair& keypair) {
  // ConfigReady is set directly, but the step after it goes through session_transition.
  // read_session_ready insists on Negotiating, so without this step a correct SessionReady would
  // be refused.
  st.runtime.state = veil::SessionState::ConfigReady;
  auto next = veil::session_transition(st.runtime.state, veil::SessionEvent::Kind::ConnectRequested, true);
  if (!next.ok()) co_return err(failed(handshake_text(HandshakeError::state_transition(next.error()))));
  st.runtime.state = *next;

  // The offer is returned to the caller and must stay as it was sent: the ServerHello is checked
  // against it, and its digest and generation are bound into the session keys. Its public key has
  // to belong to the same pair whose secret half install_session_keys uses.
  veil::ClientHelloPayload offer;
  offer.version_min = kSessionVersionMin;
  offer.version_max = kSessionVersionMax;
  offer.capability_digest = session_capability_digest();
  offer.config_generation = kSessionConfigGeneration;
  offer.handshake_contribution = keypair.public_key;
  auto payload = veil::encode_client_hello(offer);
  if (!payload.ok()) co_return err(failed(payload_text(payload.error())));

  veil::SessionFrame hello;
  hello.frame_type = veil::FrameType::ClientHello;
  hello.payload = std::move(*payload);
  if (auto sent = co_await write_session_frame(pipe, std::move(hello)); !sent.ok()) {
    co_return err(failed(sent.error()));
  }
  co_return offer;
}

// The ServerHello, checked against the offer; its choices go to `st`.
awaitable<base::Result<void, std::string>> read_server_hello(base::DuplexPipe& pipe,
                                                             const veil::ClientHelloPayload& offer,
                                                             CanonicalSessionState& st) {
  auto sh_frame = co_await read_session_frame(pipe);
  if (!sh_frame.ok()) co_return err(failed(sh_frame.error()));
  // The type is tested before the payload is decoded, so a different message is reported as
  // unexpected and not as a malformed ServerHello.
  if (sh_frame->frame_type != veil::FrameType::ServerHello) {
    co_return err(failed(handshake_text(HandshakeError::unexpected_message_type(sh_frame->frame_type))));
  }
  auto answer = veil::decode_server_hello(sh_frame->payload);
  if (!answer.ok()) co_return err(failed(payload_text(answer.error())));
  // The field checks come before the comparison with the offer, so a selected version of 0 is
  // reported as a bad field and not as a mismatch.
  if (auto checked = check_server_hello_fields(*answer); !checked.ok()) {
    co_return err(failed(payload_text(checked.error())));
  }
  if (auto matched = veil::check_server_hello(offer, *answer); !matched.ok()) {
    co_return err(failed(handshake_text(matched.error())));
  }
  // Nothing is stored until every check has passed. The version and the contribution are inputs to
  // the key derivation in install_session_keys.
  st.selected_version = answer->selected_version;
  st.server_contribution = answer->server_contribution;
  st.server_identity_ref = answer->server_identity_ref;
  co_return base::Result<void, std::string>{};
}

// The SessionReady, checked; the session is then established.
awaitable<base::Result<void, std::string>> read_session_ready(base::DuplexPipe& pipe, CanonicalSessionState& st) {
  auto ready_frame = co_await read_session_frame(pipe);
  if (!ready_frame.ok()) co_return err(failed(ready_frame.error()));
  if (ready_frame->frame_type != veil::FrameType::SessionReady) {
    co_return err(failed(handshake_text(HandshakeError::unexpected_message_type(ready_frame->frame_type))));
  }
  auto ready = veil::decode_session_ready(ready_frame->payload);
  if (!ready.ok()) co_return err(failed(payload_text(ready.error())));
  // Zero is refused before the comparison below; otherwise a zero in both payload and header would
  // pass as equal.
  if (ready->key_epoch == 0) {
    co_return err(failed(payload_text(PayloadError::invalid_field_value("key_epoch", "must be non-zero"))));
  }
  // The epoch arrives twice, and both copies must agree: a payload with 1 under a header with 2 is
  // refused.
  if (ready->key_epoch != ready_frame->key_epoch) {
    co_return err(failed(
        payload_text(PayloadError::invalid_field_value("key_epoch", "must equal the frame header key epoch"))));
  }
  // Only a session that send_client_hello left in Negotiating may be established. A wrong state is
  // reported ahead of a zero session id when both apply.
  if (st.runtime.state != veil::SessionState::Negotiating) {
    co_return err(failed(handshake_text(
        HandshakeError::session(veil::ProtocolError::invalid_state_for_session_ready(st.runtime.state)))));
  }
  // The session id comes from the frame header, not from the payload. The owner derivation refuses
  // zero too, but that would happen only after the session keys had been installed.
  if (ready_frame->session_id == 0) {
    co_return err(failed(handshake_text(HandshakeError::session(veil::ProtocolError::zero_session_identifier()))));
  }
  // The state and the negotiated values change together after the last check, so a refused
  // SessionReady leaves `st` as it was.
  st.runtime.state = veil::SessionState::Established;
  st.session_id = ready_frame->session_id;
  st.key_epoch = ready->key_epoch;
  st.max_lifetime_secs = ready->max_lifetime_secs;
  co_return base::Result<void, std::string>{};
}

// The session keys, the resume secret, and their installation.
base::Result<void, std::string> install_session_keys(CanonicalSessionState& st, const veil::ClientHelloPayload& offer,
                                                     const veil::X25519KeyPair& keypair) {
  // The bindings mix both sides' values: the digest and the generation come from the offer, the
  // version from the ServerHello, and the session id from the SessionReady frame. This function
  // must therefore run after both answers have been read.
  veil::SessionBindings bindings;
  bindings.session_id = st.session_id;
  bindings.capability_digest = offer.capability_digest;
  bindings.config_generation = offer.config_generation;
  bindings.compat_value = kSessionPolicyGeneration;
  bindings.selected_version = st.selected_version;
  auto keys = veil::x25519_session_keys(keypair.secret_key.span(), st.server_contribution, bindings, st.key_epoch);
  if (!keys.ok()) return err(failed(session_text(SessionRuntimeError::crypto(keys.error()))));
  {
    // The secret is derived from both directions' keys side by side, the send key in bytes 0 to 31
    // and the receive key in bytes 32 to 63, so each must be 32 bytes long. This has to happen
    // before the keys are moved into `epoch_keys`, and the inner scope ends the joined buffer's
    // life right after use.
    base::SecretBytes ikm(64);
    std::copy(keys->send_key.span().begin(), keys->send_key.span().end(), ikm.span().begin());
    std::copy(keys->recv_key.span().begin(), keys->recv_key.span().end(), ikm.span().begin() + 32);
    st.resume_secret = veil::resume_state_secret(ikm.span(), st.session_id);
  }
  veil::EpochKeys epoch_keys{std::move(keys->send_key), std::move(keys->recv_key), keys->salt};
  if (auto installed = veil::install_epoch_keys(st.runtime, st.key_epoch, std::move(epoch_keys)); !installed.ok()) {
    return err(failed(session_text(installed.error())));
  }
  return {};
}

// The session record, with its native UDP v2 owner material.
base::Result<void, std::string> fill_session_record(CanonicalSession& session, const Bytes& exporter,
                                                    base::Clock& clock) {
  const CanonicalSessionState& st = session.state;
  // The owner material comes from the exporter and not from the session keys; the session id and
  // the epoch tie it to this session.
  auto material = derive_udp_v2_owner_material(exporter, st.session_id, st.key_epoch);
  if (!material.ok()) return err(std::string(kOwnerFailed) + material.error().display());
  // One clock reading serves both the record and the owner, so they expire at the same instant. A
  // lifetime of 3600 ends one hour after this line, not after the SessionReady arrived.
  const auto now = clock.now();
  session.expiry = now + std::chrono::seconds(st.max_lifetime_secs);
  session.session_id = st.session_id;
  session.key_epoch = st.key_epoch;
  session.connection_id = material->connection_id;
  session.owner = veil::NativeUdpOwner::create(material->keys, session.expiry);
  // Wiping must follow create; the other way round, the owner would be given cleared keys.
  veil::zeroize_key_state(material->keys);
  return {};
}

// Runs the steps and stops at the first failure. The dispatcher and the exporter are taken by
// value so that they live in the coroutine's frame across every suspension; `clock` is a plain
// pointer and must outlive the set-up.
awaitable<base::Result<SetupOutcome, std::string>> run_setup(veil::MuxDispatcher dispatcher, Bytes exporter,
                                                             base::Clock* clock) {
  auto joined = co_await open_session_stream(dispatcher, exporter);
  if (!joined.ok()) co_return err(std::move(joined).error());
  // Refers into `joined`, which has to stay in place until the pipe is moved out at the end.
  base::DuplexPipe& pipe = joined->pipe;

  auto session = std::make_shared<CanonicalSession>();
  CanonicalSessionState& st = session->state;
  st.runtime.pending_crypto_provider = true;
  // Each set-up makes its own pair. The public half goes into the offer, and the secret half is
  // used once, when the session keys are derived.
  const veil::X25519KeyPair keypair = veil::generate_x25519_keypair();

  auto offer = co_await send_client_hello(pipe, st, keypair);
  if (!offer.ok()) co_return err(std::move(offer).error());
  if (auto r = co_await read_server_hello(pipe, *offer, st); !r.ok()) co_return err(std::move(r).error());
  if (auto r = co_await read_session_ready(pipe, st); !r.ok()) co_return err(std::move(r).error());
  // Keys can be derived only now: the contribution and version came with the ServerHello, the
  // session id and epoch with the SessionReady.
  if (auto r = install_session_keys(st, *offer, keypair); !r.ok()) co_return err(std::move(r).error());
  if (auto r = fill_session_record(*session, exporter, *clock); !r.ok()) co_return err(std::move(r).error());
  // Only a finished session takes over the relay. On the earlier returns it is destroyed together
  // with `joined`.
  session->relay = std::move(joined->relay);
  co_return SetupOutcome{std::move(session), std::move(joined->pipe)};
}

// Reads and discards whatever else the server sends on the session stream,
// so that it never holds the connection's budget; ends with the relay.
awaitable<void> drain_session_pipe(base::DuplexPipe pipe) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    (void)n;
    // End of stream and any other error end the loop alike; the pipe is destroyed with this
    // coroutine.
    if (ec) break;
  }
}

}  // namespace

// Derives the owner material in two HKDF rounds over the same exporter. The first is salted with a
// fixed label and expands, with the session id as context, into the connection id and two
// bindings. The bindings go into the salt of the second round, which expands into the keys, the
// routing tag and the nonce prefixes. Nothing random is drawn, so equal inputs give equal
// material, and each expansion uses its own label to keep the outputs apart.
base::Result<UdpV2OwnerMaterial, NativeUdpError> derive_udp_v2_owner_material(ByteSpan exporter,
                                                                              std::uint64_t session_id,
                                                                              std::uint32_t key_epoch) {
  // The tests run from the length to the session id, before any hashing. An empty exporter is thus
  // reported as having length 0 and not as all zero.
  if (exporter.size() != 32) {
    return err(NativeUdpError::material(
        veil::KeyMaterialError::exporter(veil::ExporterKeyError::wrong_length(32, exporter.size()))));
  }
  if (all_zero(exporter)) {
    return err(NativeUdpError::material(veil::KeyMaterialError::exporter(veil::ExporterKeyError::all_zero())));
  }
  if (key_epoch == 0) return err(kdf_context_error(veil::KdfContextError::ZeroKeyEpoch));
  if (session_id == 0) return err(kdf_context_error(veil::KdfContextError::ZeroSessionIdentifier));

  const auto extract_label = label_bytes(veil::kUdpV2ExtractLabel);
  const veil::HkdfSha256 prk1 = veil::hkdf_extract_sha256(extract_label, exporter);

  std::uint8_t sid[8];
  // Writes the id high byte first whatever the host's byte order: 0x0102 becomes six zero bytes,
  // then 01 and 02.
  for (int i = 0; i < 8; ++i) sid[i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  UdpV2OwnerMaterial out;
  base::SecretBytes client_binding(32);
  base::SecretBytes server_binding(32);
  veil::derive_udp_v2_context_key(prk1, label_bytes(veil::kUdpV2ConnectionIdLabel), ByteSpan(sid, 8),
                                  out.connection_id);
  veil::derive_udp_v2_context_key(prk1, label_bytes(veil::kUdpV2ClientBindingLabel), ByteSpan(sid, 8),
                                  client_binding.span());
  veil::derive_udp_v2_context_key(prk1, label_bytes(veil::kUdpV2ServerBindingLabel), ByteSpan(sid, 8),
                                  server_binding.span());
  // A first-round value that came out all zero is refused with an error of its own, before
  // anything is derived from it.
  if (all_zero(out.connection_id)) return err(kdf_context_error(veil::KdfContextError::ZeroConnectionId));
  if (all_zero(client_binding.span())) return err(kdf_context_error(veil::KdfContextError::ZeroClientRandom));
  if (all_zero(server_binding.span())) return err(kdf_context_error(veil::KdfContextError::ZeroServerRandom));

  // salt2 = SHA-256(extract label || client binding || server binding).
  base::SecretBytes salt_input(extract_label.size() + 64);
  {
    // The offsets hold only for an extract label of exactly 26 bytes: label in 0 to 25, client
    // binding in 26 to 57, server binding in 58 to 89.
    auto w = salt_input.span();
    std::copy(extract_label.begin(), extract_label.end(), w.begin());
    std::copy(client_binding.span().begin(), client_binding.span().end(), w.begin() + 26);
    std::copy(server_binding.span().begin(), server_binding.span().end(), w.begin() + 58);
  }
  // The 62-byte context: 2 (u16), session id (u64), key epoch (u32), the
  // connection id and SHA-256(client binding || server binding), big-endian.
  base::SecretBytes context(62);
  {
    auto c = context.span();
    c[0] = 0;
    c[1] = 2;
    std::copy(sid, sid + 8, c.begin() + 2);
    // The epoch fills bytes 10 to 13, so epoch 1 is written as 00 00 00 01. The connection id then
    // takes 14 to 29 and the hash 30 to 61, which adds up as 2 + 8 + 4 + 16 + 32 = 62.
    for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<std::uint8_t>(key_epoch >> (24 - 8 * i));
    std::copy(out.connection_id.begin(), out.connection_id.end(), c.begin() + 14);
    // Skipping the 26 label bytes leaves just the two bindings, so one buffer serves both hashes.
    auto bindings_hash = crypto::sha256(salt_input.span().subspan(26));
    std::copy(bindings_hash.begin(), bindings_hash.end(), c.begin() + 30);
    base::secure_zero(bindings_hash.data(), bindings_hash.size());
  }
  auto salt2 = crypto::sha256(salt_input.span());
  const veil::HkdfSha256 prk2 = veil::hkdf_extract_sha256(ByteSpan(salt2.data(), salt2.size()), exporter);
  // salt2 is a plain hash result and not a SecretBytes, so it is wiped by hand once the second
  // extract has used it.
  base::secure_zero(salt2.data(), salt2.size());

  out.keys.key_epoch = key_epoch;
  // The five expansions share prk2 and the context; only the label and the destination change. A
  // label used twice would make two outputs start with the same bytes.
  veil::derive_udp_v2_context_key(prk2, label_bytes(veil::kUdpV2ClientKeyLabel), context.span(), out.keys.client_key);
  veil::derive_udp_v2_context_key(prk2, label_bytes(veil::kUdpV2ServerKeyLabel), context.span(), out.keys.server_key);
  veil::derive_udp_v2_context_key(prk2, label_bytes(veil::kUdpV2RoutingTagLabel), context.span(),
                                  out.keys.routing_tag);
  veil::derive_udp_v2_context_key(prk2, label_bytes(veil::kUdpV2ClientNonceLabel), context.span(),
                                  out.keys.client_nonce_prefix);
  veil::derive_udp_v2_context_key(prk2, label_bytes(veil::kUdpV2ServerNonceLabel), context.span(),
                                  out.keys.server_nonce_prefix);
  return out;
}

awaitable<base::Result<std::shared_ptr<CanonicalSession>, std::string>> setup_canonical_session(
    veil::MuxDispatcher& dispatcher, ByteSpan exporter, base::Clock& clock, base::Clock::TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The whole set-up runs under the deadline; every wait inside it is
  // cancellable, so a silent server ends it at the deadline with everything
  // released.
  auto outcome = co_await base::with_deadline(clock, deadline,
                                              run_setup(dispatcher, Bytes(exporter.begin(), exporter.end()), &clock));
  // An empty optional means that the deadline came first. A failure inside the set-up arrives as a
  // Result and keeps its own text.
  if (!outcome) co_return err(failed("no answer from the server in time"));
  if (!outcome->ok()) co_return err(std::move(*outcome).error());
  // The drain owns the pipe from here on and outlives this call, on the caller's executor. It may
  // start only after the set-up, since it would otherwise compete with the handshake for the same
  // bytes.
  asio::co_spawn(ex, drain_session_pipe(std::move((*outcome)->pipe)), asio::detached);
  co_return std::move((*outcome)->session);
}

}  // namespace velt::client
