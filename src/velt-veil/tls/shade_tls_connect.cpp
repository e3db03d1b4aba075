/*
 * Runs the client side of a TLS 1.3 handshake over a TCP socket and returns an encrypted stream
 * with the values negotiated on the way. One object holds the handshake, and its steps run in a
 * fixed order, the first error ending them. The steps share a growing transcript of handshake
 * messages. Hashes taken from it at set points feed the key schedule, the certificate signature
 * check and both Finished messages, so moving an append or a hash breaks agreement with the
 * server. Secrets stay in the object's members until its destructor overwrites them, on success
 * and on failure.
 */
#include "velt/veil/shade_tls_connect.hpp"

// g++ 12 takes Asio's coroutine frame allocation (operator new of the frame
// base, its matching delete) for a mismatched pair when it inlines a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "shade_tls_messages.hpp"
#include "velt/crypto/constant_time.hpp"
#include "velt/crypto/hkdf.hpp"
#include "velt/crypto/mlkem.hpp"
#include "velt/crypto/random.hpp"
#include "velt/crypto/x25519.hpp"
#include "velt/veil/cert_check.hpp"
#include "velt/veil/key_schedule.hpp"
#include "velt/veil/reality.hpp"

namespace velt::veil {

using base::Bytes;
using base::ByteSpan;
using base::err;
using base::SecretBytes;

namespace {

using Step = base::Result<void, ShadeTlsError>;
template <typename T>
using Awaitable = asio::awaitable<T>;

// Inside a coroutine: ends it with the error of a failed step.
#define SHADE_CO_TRY_STEP(expr)                                  \
  if (auto shade_step_ = (expr); !shade_step_.ok())              \
  co_return err(std::move(shade_step_).error())

ShadeTlsError parse_error(std::string text) { return ShadeTlsError::server_hello_parse(std::move(text)); }

// Longer input is cut to 32 bytes and shorter input is padded with zeros at the end: 5 bytes in
// give those 5 and then 27 zeros. No error is reported for either.
std::array<std::uint8_t, 32> to_array32(ByteSpan b) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), out.begin());
  return out;
}

// Writes the whole buffer, repeating partial writes.
Awaitable<Step> write_all(asio::ip::tcp::socket& tcp, ByteSpan data) {
  while (!data.empty()) {
    // The tuple form hands a socket error back as a value, so it becomes a Step error here instead
    // of an exception.
    auto [ec, n] = co_await tcp.async_write_some(asio::buffer(data.data(), data.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return err(ShadeTlsError::io(stream_error(ec)));
    // A write of zero bytes without an error would leave `data` unchanged and the loop would never
    // end.
    if (n == 0) co_return err(ShadeTlsError::io(write_zero_error()));
    data = data.subspan(n);
  }
  co_return Step{};
}

// The server's CertificateVerify, kept to be checked once the chain is.
struct PendingCertificateVerify {
  // Both fields are owned copies: the record they come from is a loop local in
  // read_encrypted_flight and is gone when the check runs.
  Bytes body;
  Bytes transcript_hash;  // Hash(ClientHello .. Certificate)
};

// One client handshake: its state and its steps, in protocol order.
class ClientHandshake {
 public:
  // Keeps a reference, so the parameters must outlive this object: its destructor still calls the
  // hooks in them.
  explicit ClientHandshake(ShadeTlsConnectParams& params) : p_(params) {}
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;
  ~ClientHandshake() { release_secrets(); }

  Awaitable<base::Result<TlsHandshakeOutcome, ShadeTlsError>> run();

 private:
  // Set-up and first flight.
  void draw_key_material();
  BuiltClientHello build_hello(std::optional<Bytes> cookie);
  Awaitable<Step> send_first_client_hello();
  // ServerHello, with at most one HelloRetryRequest before it.
  Awaitable<base::Result<ServerHelloMessage, ShadeTlsError>> read_server_hello();
  Awaitable<Step> answer_hello_retry(const ServerHelloMessage& retry);
  Step accept_server_hello(ServerHelloMessage hello);
  // Handshake key schedule and the encrypted flight.
  Step derive_handshake_secrets();
  Awaitable<Step> read_encrypted_flight();
  Step take_flight_message(const HandshakeMessage& msg, bool& finished);
  Step check_server_certificate();
  Step check_server_finished();
  // Completion.
  Step derive_application_secrets();
  Awaitable<Step> send_client_finished();
  Step check_reality_signal();
  base::Result<TlsHandshakeOutcome, ShadeTlsError> complete();

  // Does nothing unless a hook is set. The client random goes along so that a log reader can match
  // the secret to its connection.
  void key_log(std::string_view label, const SecretBytes& secret) const {
    if (p_.hooks && p_.hooks->key_log) p_.hooks->key_log(label, client_random_, secret.span());
  }
  void release_secrets();

  ShadeTlsConnectParams& p_;
  FingerprintProfile profile_;
  std::array<std::uint8_t, 32> client_random_{};
  crypto::X25519KeyPair first_key_;       // as first drawn
  crypto::X25519KeyPair retry_key_;       // drawn for the second ClientHello
  crypto::X25519KeyPair hybrid_key_;      // the X25519 half of the hybrid share
  // Empty when the profile does not list the hybrid group; otherwise the same share goes into both
  // ClientHellos.
  std::optional<Bytes> hybrid_share_;
  std::array<std::uint8_t, 32> legacy_session_id_{};
  std::string ja3_;
  // Raw handshake messages without record headers. They are kept as bytes, not as a running hash,
  // because the hash function is unknown until the ServerHello names the cipher suite.
  Bytes transcript_;
  bool retried_ = false;

  std::uint16_t suite_ = 0;
  bool sha384_ = false;
  Bytes server_session_id_;
  std::array<std::uint8_t, 32> server_public_{};

  SecretBytes shared_secret_;
  SecretBytes early_secret_;
  SecretBytes derived_early_;  // Derive-Secret(early, "derived", "")
  SecretBytes handshake_secret_;
  SecretBytes client_hs_traffic_;
  SecretBytes server_hs_traffic_;
  SecretBytes derived_handshake_;  // Derive-Secret(handshake, "derived", "")
  SecretBytes master_secret_;
  SecretBytes client_ap_traffic_;
  SecretBytes server_ap_traffic_;
  SecretBytes exporter_master_;
  std::optional<RecordProtection> read_hs_;
  // Number of handshake records opened so far; it goes into each record's nonce and so must match
  // the server's count.
  std::uint64_t read_hs_seq_ = 0;
  // A member although only send_client_finished uses it, so that release_secrets can overwrite and
  // report it.
  std::optional<RecordProtection> write_hs_;

  std::optional<std::vector<Bytes>> certificates_;
  std::optional<PendingCertificateVerify> certificate_verify_;
  Bytes finished_transcript_hash_;  // Hash(transcript) before the server Finished
  Bytes server_verify_data_;
};

// An empty retry secret means that no HelloRetryRequest was answered. The key agreement, the
// signal check and the outcome all select through here, so they use the key that the last
// ClientHello offered.
crypto::X25519KeyPair& key_in_force(crypto::X25519KeyPair& first, crypto::X25519KeyPair& retry) {
  return retry.secret_key.empty() ? first : retry;
}

Awaitable<base::Result<TlsHandshakeOutcome, ShadeTlsError>> ClientHandshake::run() {
  SHADE_CO_TRY_STEP(co_await send_first_client_hello());
  auto hello = co_await read_server_hello();
  if (!hello) co_return err(std::move(hello).error());
  SHADE_CO_TRY_STEP(accept_server_hello(std::move(*hello)));
  SHADE_CO_TRY_STEP(derive_handshake_secrets());
  SHADE_CO_TRY_STEP(co_await read_encrypted_flight());
  SHADE_CO_TRY_STEP(check_server_certificate());
  SHADE_CO_TRY_STEP(check_server_finished());
  SHADE_CO_TRY_STEP(derive_application_secrets());
  SHADE_CO_TRY_STEP(co_await send_client_finished());
  SHADE_CO_TRY_STEP(check_reality_signal());
  co_return complete();
}

// Steps 1 to 3.
void ClientHandshake::draw_key_material() {
  HelloKeyMaterial m = draw_hello_key_material(p_.profile);
  profile_ = std::move(m.profile);
  client_random_ = m.client_random;
  first_key_ = std::move(m.x25519);
  hybrid_key_ = std::move(m.hybrid_x25519);
  hybrid_share_ = std::move(m.hybrid_share);
}

// Serves both ClientHellos. Everything random was drawn beforehand, so a second call repeats the
// profile, client random and hybrid share, and only the X25519 key and the cookie differ.
BuiltClientHello ClientHandshake::build_hello(std::optional<Bytes> cookie) {
  ClientHelloParams params;
  params.profile = profile_;
  params.hybrid_key_share = hybrid_share_;
  params.server_name = p_.server_name;
  params.cookie = std::move(cookie);
  params.client_random = client_random_;
  params.x25519_public = to_array32(key_in_force(first_key_, retry_key_).public_key);
  // The retry case comes first because the second hello must repeat the session id already sent. A
  // first hello passes a zeroed id in reality mode and otherwise leaves the field unset for
  // build_client_hello.
  if (retried_) {
    params.legacy_session_id = legacy_session_id_;
  } else if (p_.reality) {
    params.legacy_session_id = std::array<std::uint8_t, 32>{};
  }
  return build_client_hello(std::move(params));
}

// Steps 4 and 5.
Awaitable<Step> ClientHandshake::send_first_client_hello() {
  draw_key_material();
  BuiltClientHello hello = build_hello(std::nullopt);
  // Remembers the id as built: a retry sends it again, and accept_server_hello needs it to
  // normalize the ServerHello.
  legacy_session_id_ = hello.legacy_session_id;
  ja3_ = std::move(hello.ja3_text);
  // Skips the 5-byte record header, which TLS does not hash: a 517-byte record adds 512 bytes to
  // the transcript.
  transcript_.assign(hello.record.begin() + 5, hello.record.end());
  co_return co_await write_all(p_.stream, hello.record);
}

// Steps 6 to 9.
Awaitable<base::Result<ServerHelloMessage, ShadeTlsError>> ClientHandshake::read_server_hello() {
  // Runs at most twice: the first pass may meet a HelloRetryRequest, but a second one ends the
  // handshake.
  for (;;) {
    auto record = co_await read_tls_record(p_.stream);
    if (!record) co_return err(ShadeTlsError::io(std::move(record).error()));
    auto hello = parse_server_hello_record(record->type(), record->body);
    // Parse errors and a real ServerHello both leave here; only a retry request goes on.
    if (!hello || !hello->retry) co_return hello;
    if (retried_) co_return err(parse_error("second HelloRetryRequest not allowed"));
    SHADE_CO_TRY_STEP(co_await answer_hello_retry(*hello));
  }
}

// Step 9, after a well-formed first HelloRetryRequest: the transcript keeps
// every message verbatim (no message_hash), the second ClientHello keeps the
// random and the session id and carries a fresh X25519 key and the cookie.
Awaitable<Step> ClientHandshake::answer_hello_retry(const ServerHelloMessage& retry) {
  // Must be set before build_hello, which reads it to choose the session id, and before the next
  // ServerHello is read, where it bars a second retry.
  retried_ = true;
  transcript_.insert(transcript_.end(), retry.message.begin(), retry.message.end());
  // Must also come before build_hello: filling this pair is what makes key_in_force switch to it.
  retry_key_ = crypto::generate_x25519_keypair();
  BuiltClientHello second = build_hello(retry.cookie);
  transcript_.insert(transcript_.end(), second.record.begin() + 5, second.record.end());
  co_return co_await write_all(p_.stream, second.record);
}

// Step 10.
Step ClientHandshake::accept_server_hello(ServerHelloMessage hello) {
  // In reality mode the session id field is normalized in a copy, and that copy is what gets
  // hashed. The id from the message itself is kept below, since check_reality_signal reads the
  // signal from it.
  if (p_.reality) {
    Bytes normalized = hello.message;
    if (!normalize_server_hello_session_id(normalized, legacy_session_id_))
      return err(parse_error("failed to normalize ServerHello session_id for transcript"));
    transcript_.insert(transcript_.end(), normalized.begin(), normalized.end());
  } else {
    transcript_.insert(transcript_.end(), hello.message.begin(), hello.message.end());
  }
  suite_ = hello.cipher_suite;
  // This suite alone selects SHA-384 with 48-byte secrets; any other uses SHA-256 with 32 bytes.
  sha384_ = suite_ == kTlsAes256GcmSha384;
  server_session_id_ = std::move(hello.session_id);
  server_public_ = hello.server_public;
  return {};
}

// Step 11.
Step ClientHandshake::derive_handshake_secrets() {
  const std::size_t h = sha384_ ? 48 : 32;
  auto shared = crypto::x25519(key_in_force(first_key_, retry_key_).secret_key.span(), server_public_);
  // An all-zero result (a small-order server point) is refused like any
  // other failed key agreement.
  if (!shared) return err(parse_error(shared.error().display()));
  shared_secret_ = std::move(*shared);
  // No pre-shared key is in use, so the TLS 1.3 schedule starts from a hash length of zeros as
  // both salt and input.
  const Bytes zeros(h, 0);
  early_secret_ = hkdf_extract_suite(sha384_, zeros, zeros);
  derived_early_ = derive_secret(sha384_, early_secret_.span(), "derived", transcript_digest(sha384_, {}));
  handshake_secret_ = hkdf_extract_suite(sha384_, derived_early_.span(), shared_secret_.span());
  // At this point the transcript ends with the ServerHello, which is where both handshake traffic
  // secrets are bound. Appending anything earlier than this would give keys the server does not
  // have.
  const Bytes th = transcript_digest(sha384_, transcript_);
  server_hs_traffic_ = derive_secret(sha384_, handshake_secret_.span(), "s hs traffic", th);
  client_hs_traffic_ = derive_secret(sha384_, handshake_secret_.span(), "c hs traffic", th);
  key_log("SERVER_HANDSHAKE_TRAFFIC_SECRET", server_hs_traffic_);
  key_log("CLIENT_HANDSHAKE_TRAFFIC_SECRET", client_hs_traffic_);
  // Only the reading direction is set up here; the client's handshake keys are derived when its
  // Finished is sent.
  read_hs_.emplace(VELT_TRY(derive_traffic_keys(server_hs_traffic_.span(), suite_)));
  read_hs_seq_ = 0;
  return {};
}

// Steps 12 and 13.
Awaitable<Step> ClientHandshake::read_encrypted_flight() {
  for (;;) {
    auto record = co_await read_tls_record(p_.stream);
    if (!record) co_return err(ShadeTlsError::io(std::move(record).error()));
    const std::uint8_t type = record->type();
    if (type == kContentAlert) {
      const ByteSpan b = record->body;
      // An alert body is a level byte and a description byte, so {2, 40} is reported as (2, 40). A
      // body too short for both is reported as (255, 255).
      co_return err(ShadeTlsError::alert(b.size() >= 2 ? b[0] : 255, b.size() >= 2 ? b[1] : 255));
    }
    if (type != kContentApplicationData)
      co_return err(parse_error(fmt::format("expected app_data for encrypted HS, got {}", type)));
    const auto nonce = record_nonce(read_hs_->iv, read_hs_seq_);
    // Decryption overwrites the record body, and the result is the plaintext length, so only that
    // many leading bytes are used below.
    auto opened = open_tls_record_in_place(*read_hs_, nonce, record->header, record->body);
    if (!opened) co_return err(std::move(opened).error());
    // Advances once per opened record, however many handshake messages the record holds.
    ++read_hs_seq_;
    auto content = encrypted_handshake_content(ByteSpan(record->body).first(*opened));
    if (!content) co_return err(std::move(content).error());
    // One message at a time: the rest of the record after Finished is ignored.
    base::ByteReader r(*content);
    while (!r.empty()) {
      auto msg = read_encrypted_handshake_message(r);
      if (!msg) co_return err(std::move(msg).error());
      // Starts false for each message because take_flight_message only ever sets it to true.
      bool finished = false;
      SHADE_CO_TRY_STEP(take_flight_message(*msg, finished));
      if (finished) co_return Step{};
    }
  }
}

Step ClientHandshake::take_flight_message(const HandshakeMessage& msg, bool& finished) {
  if (msg.type == kHsFinished) {
    // The hash must be taken before the append: the server's Finished covers everything up to
    // itself but not itself. The message is then added because the application secrets do cover
    // it.
    finished_transcript_hash_ = transcript_digest(sha384_, transcript_);
    transcript_.insert(transcript_.end(), msg.message.begin(), msg.message.end());
    server_verify_data_.assign(msg.body.begin(), msg.body.end());
    finished = true;
    return {};
  }
  // The chain is only parsed here; judging it waits until the whole flight is in. With
  // verification off, certificate messages just go into the transcript.
  if (p_.verify_certificate && msg.type == kHsCertificate) {
    certificates_ = VELT_TRY(parse_certificate_body(msg.body));
    certificate_verify_.reset();  // a signature before this chain does not cover it
  } else if (p_.verify_certificate && msg.type == kHsCertificateVerify && certificates_) {
    // Hashed before the append below, so the hash ends with the message before CertificateVerify,
    // as the signature requires. A CertificateVerify with no Certificate before it is not kept and
    // later counts as missing.
    certificate_verify_ = PendingCertificateVerify{Bytes(msg.body.begin(), msg.body.end()),
                                                   transcript_digest(sha384_, transcript_)};
  }
  // Messages that get no other handling are added too, since the server hashes them as well.
  transcript_.insert(transcript_.end(), msg.message.begin(), msg.message.end());
  return {};
}

// Step 14, and the server's CertificateVerify signature over the transcript
// with the leaf's key: without it a replayed public chain would pass.
Step ClientHandshake::check_server_certificate() {
  if (!p_.verify_certificate) return {};
  if (!certificates_)
    return err(ShadeTlsError::certificate_verification("missing Certificate message in TLS handshake"));
  // The chain is checked against the server name first; the signature check below then uses the
  // key of its first certificate, the leaf.
  VELT_TRY(verify_certificate_chain(p_.server_name, *certificates_, p_.trusted_certificates));
  if (!certificate_verify_)
    return err(ShadeTlsError::certificate_verification("missing CertificateVerify message in TLS handshake"));
  // The body is a 2-byte scheme, a 2-byte length and the signature. With a 256-byte signature it
  // is exactly 260 bytes; at 261 one byte is left over and the message is rejected.
  base::ByteReader cv(certificate_verify_->body);
  const std::optional<std::uint16_t> scheme = cv.read_u16_be();
  const std::optional<std::uint16_t> sig_len = cv.read_u16_be();
  const std::optional<ByteSpan> signature = sig_len ? cv.read_bytes(*sig_len) : std::nullopt;
  if (!scheme || !signature || !cv.empty())
    return err(ShadeTlsError::certificate_verification("malformed CertificateVerify message"));
  VELT_TRY(verify_certificate_verify(certificates_->front(), *scheme, *signature,
                                     certificate_verify_->transcript_hash));
  return {};
}

// Step 15.
Step ClientHandshake::check_server_finished() {
  const std::size_t h = sha384_ ? 48 : 32;
  // The MAC key comes from the server's handshake traffic secret, so a match shows that the sender
  // derived the same secret and saw the same transcript.
  SecretBytes key = crypto::hkdf_expand_label(sha384_, server_hs_traffic_.span(), "finished", {}, h);
  SecretBytes expected = finished_mac(sha384_, key.span(), finished_transcript_hash_);
  // The length is compared first, so the constant-time comparison sees buffers of equal size: 32
  // or 48 bytes, depending on the suite.
  if (server_verify_data_.size() != h || !crypto::ct_eq(server_verify_data_, expected.span()))
    return err(ShadeTlsError::server_finished_invalid());
  return {};
}

// Step 16.
Step ClientHandshake::derive_application_secrets() {
  const std::size_t h = sha384_ ? 48 : 32;
  // Ends with the server Finished. The client Finished is never appended, so send_client_finished
  // computes the same hash again.
  const Bytes th2 = transcript_digest(sha384_, transcript_);
  derived_handshake_ = derive_secret(sha384_, handshake_secret_.span(), "derived", transcript_digest(sha384_, {}));
  // The last extraction has no new key material to mix in, so a hash length of zeros stands in its
  // place.
  master_secret_ = hkdf_extract_suite(sha384_, derived_handshake_.span(), Bytes(h, 0));
  server_ap_traffic_ = derive_secret(sha384_, master_secret_.span(), "s ap traffic", th2);
  client_ap_traffic_ = derive_secret(sha384_, master_secret_.span(), "c ap traffic", th2);
  exporter_master_ = derive_secret(sha384_, master_secret_.span(), "exp master", th2);
  key_log("SERVER_TRAFFIC_SECRET_0", server_ap_traffic_);
  key_log("CLIENT_TRAFFIC_SECRET_0", client_ap_traffic_);
  key_log("EXPORTER_SECRET", exporter_master_);
  return {};
}

// Step 17: one lone record, no padding, no ChangeCipherSpec before it.
Awaitable<Step> ClientHandshake::send_client_finished() {
  const std::size_t h = sha384_ ? 48 : 32;
  const Bytes th2 = transcript_digest(sha384_, transcript_);
  SecretBytes key = crypto::hkdf_expand_label(sha384_, client_hs_traffic_.span(), "finished", {}, h);
  SecretBytes verify_data = finished_mac(sha384_, key.span(), th2);
  auto write_keys = derive_traffic_keys(client_hs_traffic_.span(), suite_);
  if (!write_keys) co_return err(std::move(write_keys).error());
  write_hs_.emplace(std::move(*write_keys));

  // Handshake header, verify data, inner content type: sized once, so the
  // secret is never left behind in a buffer given up by a reallocation.
  const ByteSpan verify = verify_data.span();
  // With SHA-256 this is 4 + 32 + 1 = 37 bytes, with SHA-384 it is 53.
  Bytes inner(4 + verify.size() + 1, 0);
  inner[0] = kHsFinished;
  // The handshake length field has three bytes, 1 to 3. At most 48 is stored, so the two upper
  // bytes keep their initial zero.
  inner[3] = static_cast<std::uint8_t>(h);
  std::copy(verify.begin(), verify.end(), inner.begin() + 4);
  inner.back() = kContentHandshake;
  // The header is made before sealing because TLS 1.3 authenticates it along with the content, and
  // its length must already count the tag.
  const auto header = application_record_header(inner.size() + kRecordTagLen);
  Bytes record(header.begin(), header.end());
  // Sequence number 0 is right only because this is the sole record sealed with these keys; a
  // second one would need 1, as reusing a nonce breaks the cipher.
  const Bytes sealed = seal_tls_record(*write_hs_, record_nonce(write_hs_->iv, 0), header, inner);
  record.insert(record.end(), sealed.begin(), sealed.end());
  base::secure_zero(inner.data(), inner.size());
  co_return co_await write_all(p_.stream, record);
}

// Step 18, after the client Finished is out.
Step ClientHandshake::check_reality_signal() {
  if (!p_.reality) return {};
  if (server_session_id_.size() < 16) return err(ShadeTlsError::reality_signal_missing());
  // With a 32-byte session id, bytes 0 to 15 are the signal. The authenticated message is the
  // whole id with those bytes set to zero, so it is 16 zeros followed by bytes 16 to 31.
  const ByteSpan signal = ByteSpan(server_session_id_).first(16);
  Bytes message = server_session_id_;
  std::fill_n(message.begin(), 16, 0);
  // Pairs the client's key in force with the configured server key, not with the key share from
  // the ServerHello.
  const bool ok = verify_reality_signal(key_in_force(first_key_, retry_key_).secret_key.span(),
                                        p_.reality_public_key, client_random_, message, signal);
  if (!ok) return err(ShadeTlsError::reality_signal_hmac_invalid());
  return {};
}

// Steps 19 and 20; step 21 is the destructor.
base::Result<TlsHandshakeOutcome, ShadeTlsError> ClientHandshake::complete() {
  // The client reads with the server's traffic secret and writes with its own; swapping the two
  // would make every record fail to open.
  RecordProtection read_keys = VELT_TRY(derive_traffic_keys(server_ap_traffic_.span(), suite_));
  RecordProtection write_keys = VELT_TRY(derive_traffic_keys(client_ap_traffic_.span(), suite_));
  std::optional<SecretBytes> exporter;
  if (p_.exporter_label) {
    exporter = tls_export_keying_material(
        sha384_, exporter_master_.span(), ByteSpan(*p_.exporter_label),
        p_.exporter_context ? std::optional<ByteSpan>(*p_.exporter_context) : std::nullopt,
        p_.exporter_length);
  }
  crypto::X25519KeyPair& key = key_in_force(first_key_, retry_key_);
  // The socket moves into the stream here. The private key is cloned, not moved, so that
  // release_secrets still finds its own copy to overwrite and report.
  return TlsHandshakeOutcome{
      ShadeTlsStream::over(std::move(p_.stream), std::move(read_keys), std::move(write_keys)),
      std::move(ja3_),
      std::move(server_session_id_),
      std::move(exporter),
      client_random_,
      key.secret_key.clone(),
      to_array32(key.public_key),
      server_public_,
      suite_,
  };
}

// Overwrites every secret still held, reports it to the hook while the
// zeroed bytes are still allocated, then frees it.
void ClientHandshake::release_secrets() {
  const auto release = [this](std::string_view name, std::span<std::uint8_t> bytes) {
    // A secret that was never derived is empty and is not reported, so a handshake that fails
    // early reports only what it held.
    if (bytes.empty()) return;
    base::secure_zero(bytes.data(), bytes.size());
    if (p_.hooks && p_.hooks->secret_released) p_.hooks->secret_released(name, bytes);
  };
  // The list is kept by hand: a new secret member must be added here, or it is neither reported
  // nor overwritten by this function.
  const std::pair<std::string_view, SecretBytes*> secrets[] = {
      {"x25519 first", &first_key_.secret_key},
      {"x25519 retry", &retry_key_.secret_key},
      {"x25519 hybrid", &hybrid_key_.secret_key},
      {"shared secret", &shared_secret_},
      {"early secret", &early_secret_},
      {"derived early", &derived_early_},
      {"handshake secret", &handshake_secret_},
      {"client handshake traffic", &client_hs_traffic_},
      {"server handshake traffic", &server_hs_traffic_},
      {"derived handshake", &derived_handshake_},
      {"master secret", &master_secret_},
      {"client application traffic", &client_ap_traffic_},
      {"server application traffic", &server_ap_traffic_},
      {"exporter master", &exporter_master_},
  };
  for (const auto& [name, secret] : secrets) {
    release(name, secret->span());
    secret->wipe();
  }
  // Either set of keys may be absent: the read keys exist from derive_handshake_secrets on, the
  // write keys from send_client_finished on.
  for (auto [name, keys] : {std::pair<std::string_view, std::optional<RecordProtection>*>{"handshake read", &read_hs_},
                            {"handshake write", &write_hs_}}) {
    if (!keys->has_value()) continue;
    // The name is a temporary string, so the hook may use its view only during the call.
    release(fmt::format("{} key", name), (*keys)->key.span());
    release(fmt::format("{} iv", name), (*keys)->iv);
    keys->reset();
  }
}

}  // namespace

HelloKeyMaterial draw_hello_key_material(HelloProfile profile) {
  HelloKeyMaterial m;
  m.profile = fingerprint_profile(profile);
  crypto::random_fill(m.client_random);
  m.x25519 = crypto::generate_x25519_keypair();
  const bool hybrid = std::find(m.profile.groups.begin(), m.profile.groups.end(),
                                kGroupX25519MlKem768) != m.profile.groups.end();
  if (hybrid) {
    // The hybrid half gets its own key pair, separate from the plain X25519 share.
    m.hybrid_x25519 = crypto::generate_x25519_keypair();
    const crypto::MlKem768EncapsKey ek = crypto::generate_mlkem768_encaps_key();
    // The X25519 part first, then the encapsulation key (the reverse of the
    // published X25519MLKEM768 order), as the servers of this protocol expect.
    Bytes share = m.hybrid_x25519.public_key;
    // The finished share is 32 + 1184 = 1216 bytes.
    share.insert(share.end(), ek.begin(), ek.end());
    m.hybrid_share = std::move(share);
  }
  return m;
}

asio::awaitable<base::Result<TlsHandshakeOutcome, ShadeTlsError>> shade_tls_connect(
    ShadeTlsConnectParams params) {
  // Declared after `params`, which lives in the coroutine frame, so it is destroyed first and its
  // reference stays valid while the secrets are released.
  ClientHandshake handshake(params);
  auto outcome = co_await handshake.run();
  // On failure the socket is still in `params` and is closed here; on success it has already moved
  // into the stream. The close error is dropped so that the caller gets the handshake's own error.
  if (!outcome) {
    std::error_code ignored;
    params.stream.close(ignored);
  }
  co_return outcome;
}

std::optional<SecretBytes> tls_export_keying_material(bool sha384, ByteSpan exporter_master_secret,
                                                      std::optional<ByteSpan> label,
                                                      std::optional<ByteSpan> context, std::size_t length) {
  // Without a label there is no exporter value, which differs from a failure. A missing context is
  // treated as an empty one, and TLS 1.3 gives both the same result.
  if (!label) return std::nullopt;
  return tls_exporter(sha384, exporter_master_secret, base::as_text(*label),
                      context.value_or(ByteSpan{}), length);
}

}  // namespace velt::veil
