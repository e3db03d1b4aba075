/*
 * Plays the server side of one handshake on a connected socket and records what it saw and derived
 * in the caller's ServerView. serve() reads the ClientHello, sends the scripted retries, then the
 * ServerHello and the encrypted flight, and last checks the client's Finished. The steps share one
 * running transcript, so a message must be appended before the next hash is taken. Write keys
 * exist only once the ServerHello has gone out, and the later steps return at once without them.
 */
#pragma once
// A scripted TLS 1.3 server for the client handshake tests, written from the
// key-schedule primitives. It follows a script, so it can send what a stock
// server never would: the non-RFC HelloRetryRequest, a reality signal,
// broken encrypted flights, or nothing at all.

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tls/shade_tls_messages.hpp"
#include "tls_wire_builders.hpp"
#include "velt/base/bytes.hpp"
#include "velt/crypto/hash.hpp"
#include "velt/crypto/hkdf.hpp"
#include "velt/crypto/x25519.hpp"
#include "velt/veil/cert_check.hpp"
#include "velt/veil/key_schedule.hpp"
#include "velt/veil/protocol_labels.hpp"
#include "velt/veil/tls_fingerprint.hpp"

namespace velt::veil::testing {

using asio::ip::tcp;
using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;

// Completion hands back the error code as a value where the plain token would throw, so a client
// that hangs up ends the script quietly.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);




// What a parsed ClientHello carries that the server needs.
struct SeenClientHello {
  Bytes message;  // without record header
  Bytes random;
  Bytes session_id;
  Bytes x25519;   // the 0x001D share
  // In the order sent, so a test can check the order as well as the presence.
  std::vector<std::uint16_t> extension_types;
  // The whole extension data, inner length prefix included; unset when the client sent no cookie.
  std::optional<Bytes> cookie;
};

// Walks the message once from front to back. The input must be a complete, well-formed ClientHello
// with its 4-byte handshake header, because the reads are dereferenced directly.
SeenClientHello parse_client_hello(const Bytes& message) {
  SeenClientHello ch;
  ch.message = message;
  ByteReader r(message);
  // Handshake type and 3-byte length, then the 2-byte legacy version.
  r.skip(4 + 2);
  auto random = *r.read_bytes(32);
  ch.random.assign(random.begin(), random.end());
  auto sid = *r.read_bytes(*r.read_u8());
  ch.session_id.assign(sid.begin(), sid.end());
  // Cipher suites have a 2-byte length prefix, the compression methods on the next line a 1-byte
  // one.
  r.skip(*r.read_u16_be());
  r.skip(*r.read_u8());
  ByteReader exts(*r.read_bytes(*r.read_u16_be()));
  while (!exts.empty()) {
    const std::uint16_t type = *exts.read_u16_be();
    ByteSpan data = *exts.read_bytes(*exts.read_u16_be());
    ch.extension_types.push_back(type);
    if (type == kExtCookie) ch.cookie = Bytes(data.begin(), data.end());
    if (type == kExtKeyShare) {
      // The first two bytes are the length of the share list. Entries follow as group, key length
      // and key; shares of other groups are read past, and x25519 stays empty if none matches.
      ByteReader ks(data.subspan(2));
      while (!ks.empty()) {
        const std::uint16_t group = *ks.read_u16_be();
        ByteSpan key = *ks.read_bytes(*ks.read_u16_be());
        if (group == kGroupX25519) ch.x25519.assign(key.begin(), key.end());
      }
    }
  }
  return ch;
}

// The point where the server goes silent and holds the connection open. AfterRetry takes effect
// only with exactly one retry, and only once the client's second hello has been read.
enum class Stall { None, BeforeServerHello, AfterRetry, AfterServerHello };
// BeforeCertificate sends a correctly signed CertificateVerify ahead of the Certificate. The other
// non-None values place it after, where a Certificate is sent at all.
enum class Cv { None, Valid, BadSignature, Malformed, BeforeCertificate };

// A file that cannot be opened yields empty bytes, not an error.
Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELT_SOURCE_DIR "/tests/velt-veil/certs/") + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An ECDSA P-256 / SHA-256 (0x0403) CertificateVerify body by the fixture
// leaf's key over `transcript_hash`.
Bytes certificate_verify_body(const Bytes& transcript_hash) {
  const Bytes pem = read_fixture("leaf.key");
  // The BIO reads pem in place without copying it, so pem must stay alive until the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The signature covers the content built around the hash, not the bare hash.
  const Bytes signed_content = server_certificate_verify_content(transcript_hash);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  Bytes sig;
  if (key && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, signed_content.data(), signed_content.size()) == 1) {
    // The first call gives only an upper bound, 72 bytes for P-256. A DER-encoded ECDSA signature
    // is often shorter, so the second resize trims to the real length. If the key did not load,
    // sig stays empty and the body is 04 03 00 00.
    sig.resize(len);
    EVP_DigestSign(ctx, sig.data(), &len, signed_content.data(), signed_content.size());
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  Bytes body;
  ByteWriter w(body);
  w.write_u16_be(0x0403);
  w.write_u16_be(static_cast<std::uint16_t>(sig.size()));
  w.write_bytes(sig);
  return body;
}


// One encrypted-flight record: the inner plaintext (content and type byte)
// or, with `raw`, the record bytes as they go on the wire.
struct FlightRecord {
  FlightRecord(Bytes in, bool corrupt = false) : inner(std::move(in)), corrupt_tag(corrupt) {}
  // Such a record skips encryption and uses up no sequence number, so the sealed records after it
  // keep the numbers the client expects.
  static FlightRecord wire(Bytes bytes) {
    FlightRecord r{Bytes{}};
    r.raw = std::move(bytes);
    return r;
  }
  Bytes inner;
  std::optional<Bytes> raw;
  // Flips one bit of the last tag byte after sealing; has no effect on raw records.
  bool corrupt_tag = false;
};

struct ServerScript {
  // kTlsAes256GcmSha384 switches the transcript hash and the key schedule to SHA-384 with 48-byte
  // secrets. Any other value uses SHA-256 and 32 bytes.
  std::uint16_t suite = 0x1301;
  int retries = 0;                      // HelloRetryRequests to send (at most 2)
  std::optional<Bytes> retry_cookie;    // whole cookie extension data
  std::optional<Bytes> session_id;      // on the wire; default: echo the client's
  bool reality_transcript = false;      // hash the ServerHello with the client's id
  Bytes certificate_body;               // empty: no Certificate message
  Cv certificate_verify = Cv::None;
  Stall stall = Stall::None;
  bool ccs_before_server_hello = false;
  // Builds the encrypted flight from the messages the server would send
  // (EE, [Certificate], Finished), each message header + body. Default: one
  // record per message.
  std::function<std::vector<FlightRecord>(const std::vector<Bytes>& messages)> flight;
  // Changes the server Finished verify_data before it is sent.
  std::function<void(Bytes& verify_data)> mutate_finished;
};

// What the server saw and derived, for the test to compare.
struct ServerView {
  // One entry per ClientHello read, so a run with two retries that completes leaves three.
  std::vector<SeenClientHello> hellos;
  // Filled in two steps: the handshake secrets after the ServerHello, the application and exporter
  // secrets after the flight. A script that stalls earlier leaves the later ones out.
  std::map<std::string, Bytes> secrets;  // NSS labels
  // True only if the record decrypts and its Finished matches byte for byte.
  bool client_finished_ok = false;
  // Set as soon as a whole record arrives after the flight, whatever its type; an alert sets it
  // too.
  bool client_finished_read = false;
  std::string failure;
  Bytes exporter_master;
  bool sha384 = false;
};

struct StaticKey {
  crypto::X25519KeyPair pair = crypto::generate_x25519_keypair();
};

// Serves a single connection: transcript, keys and sequence number are never reset, so each
// connection needs a new object. The view and the reality key are borrowed and must outlive
// serve().
class ScriptedServer {
 public:
  ScriptedServer(ServerScript script, ServerView& view, const crypto::X25519KeyPair* reality_key)
      : s_(std::move(script)), v_(view), reality_key_(reality_key) {}

  asio::awaitable<void> serve(tcp::socket sock) {
    // Points into this coroutine's own frame. That holds because the helpers are awaited from here
    // and finish before serve() does.
    sock_ = &sock;
    if (!co_await read_hello()) co_return;
    if (s_.stall == Stall::BeforeServerHello) co_return co_await stall();
    // Each round sends a retry and waits for the hello that answers it. With retries = 2 the order
    // is hello, retry, hello, retry, hello, ServerHello.
    for (int i = 0; i < s_.retries; ++i) {
      co_await send_retry();
      if (i == 0 && s_.retries == 1 && s_.stall == Stall::AfterRetry) {
        if (!co_await read_hello()) co_return;
        co_return co_await stall();
      }
      if (!co_await read_hello()) co_return;
    }
    co_await send_server_hello();
    if (s_.stall == Stall::AfterServerHello) co_return co_await stall();
    co_await send_flight();
    co_await read_client_finished();
  }

 private:
  // Waits for a single byte, so data from the client ends the stall just as closing does.
  asio::awaitable<void> stall() {
    std::array<std::uint8_t, 1> b{};
    co_await asio::async_read(*sock_, asio::buffer(b), kUseTuple);  // until the client goes
  }

  asio::awaitable<bool> read_record(std::uint8_t& type, Bytes& body) {
    std::array<std::uint8_t, 5> h{};
    auto [ec, n] = co_await asio::async_read(*sock_, asio::buffer(h), kUseTuple);
    if (ec) co_return false;
    type = h[0];
    // The length is big-endian: header bytes 01 02 give a body of 258 bytes.
    body.assign((h[3] << 8) | h[4], 0);
    auto [ec2, n2] = co_await asio::async_read(*sock_, asio::buffer(body), kUseTuple);
    // Kept because the header is the associated data when the client's Finished is decrypted.
    header_ = h;
    co_return !ec2;
  }

  // Expects the whole ClientHello in one plaintext handshake record; anything else ends the
  // script.
  asio::awaitable<bool> read_hello() {
    std::uint8_t type = 0;
    Bytes body;
    if (!co_await read_record(type, body) || type != kContentHandshake) co_return false;
    v_.hellos.push_back(parse_client_hello(body));
    // Hellos stay in the transcript in full, without the record header. After a retry the first
    // one is not replaced by its hash, which is where the non-RFC retry shows in the secrets.
    transcript_.insert(transcript_.end(), body.begin(), body.end());
    co_return true;
  }

  // The write result is dropped; a client that has gone is noticed at the next read.
  asio::awaitable<void> send(ByteSpan bytes) {
    co_await asio::async_write(*sock_, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
  }


  asio::awaitable<void> send_retry() {
    Bytes exts = ext(kExtSupportedVersions, Bytes{0x03, 0x04});
    if (s_.retry_cookie) {
      Bytes c = ext(kExtCookie, *s_.retry_cookie);
      exts.insert(exts.end(), c.begin(), c.end());
    }
    // Group 0x001D followed by a zero key length. A standard retry names the group alone.
    Bytes ks = ext(kExtKeyShare, Bytes{0x00, 0x1D, 0x00, 0x00});
    exts.insert(exts.end(), ks.begin(), ks.end());
    Bytes msg = server_hello_message(true, v_.hellos.back().session_id, s_.suite, exts);
    transcript_.insert(transcript_.end(), msg.begin(), msg.end());
    co_await send(plain_record(kContentHandshake, msg));
  }

  asio::awaitable<void> send_server_hello() {
    const SeenClientHello& ch = v_.hellos.back();
    Bytes exts = ext(kExtSupportedVersions, Bytes{0x03, 0x04});
    // Group 0x001D, then the key length 0x0020, that is 32 bytes.
    Bytes ks = {0x00, 0x1D, 0x00, 0x20};
    ks.insert(ks.end(), key_.public_key.begin(), key_.public_key.end());
    Bytes kse = ext(kExtKeyShare, ks);
    exts.insert(exts.end(), kse.begin(), kse.end());
    Bytes wire_sid = s_.session_id.value_or(ch.session_id);
    // A reality key takes precedence over a session id set in the script.
    if (reality_key_) wire_sid = reality_session_id(ch);
    Bytes wire = server_hello_message(false, wire_sid, s_.suite, exts);
    // With reality_transcript the hashed message carries the session id of the first ClientHello
    // while the wire carries the signal. The client reaches the same secrets only if it puts its
    // own id back before hashing.
    Bytes hashed = s_.reality_transcript
                       ? server_hello_message(false, v_.hellos.front().session_id, s_.suite, exts)
                       : wire;
    transcript_.insert(transcript_.end(), hashed.begin(), hashed.end());
    const Bytes ccs = plain_record(kContentChangeCipherSpec, Bytes{0x01});
    const Bytes hello_record = plain_record(kContentHandshake, wire);
    if (s_.ccs_before_server_hello) co_await send(ccs);
    co_await send(hello_record);
    // Must follow the append above, because the traffic secrets hash the transcript up to and
    // including the ServerHello.
    derive_handshake(ch);
  }

  // Runs the TLS 1.3 key schedule from the shared secret to both handshake traffic secrets. If the
  // exchange fails, write_ stays empty and the flight and Finished steps do nothing.
  void derive_handshake(const SeenClientHello& ch) {
    sha384_ = s_.suite == kTlsAes256GcmSha384;
    v_.sha384 = sha384_;
    const std::size_t h = sha384_ ? 48 : 32;
    auto shared = crypto::x25519(key_.secret_key.span(), ch.x25519);
    if (!shared) {
      v_.failure = "server ecdh";
      return;
    }
    // No pre-shared key is in use, so the early secret is extracted from zeros of the hash length.
    const Bytes zeros(h, 0);
    auto early = hkdf_extract_suite(sha384_, zeros, zeros);
    auto d1 = derive_secret(sha384_, early.span(), "derived", transcript_digest(sha384_, {}));
    hs_secret_ = hkdf_extract_suite(sha384_, d1.span(), shared->span());
    const Bytes th = transcript_digest(sha384_, transcript_);
    s_hs_ = derive_secret(sha384_, hs_secret_.span(), "s hs traffic", th);
    c_hs_ = derive_secret(sha384_, hs_secret_.span(), "c hs traffic", th);
    v_.secrets["SERVER_HANDSHAKE_TRAFFIC_SECRET"] = Bytes(s_hs_.span().begin(), s_hs_.span().end());
    v_.secrets["CLIENT_HANDSHAKE_TRAFFIC_SECRET"] = Bytes(c_hs_.span().begin(), c_hs_.span().end());
    write_.emplace(*derive_traffic_keys(s_hs_.span(), s_.suite));
  }

  // signal16 | r16, the signal being HMAC(K, 0^16 | r16) cut to 16 bytes,
  // K = HKDF(salt = client random, X25519(static key, client share), label).
  Bytes reality_session_id(const SeenClientHello& ch) {
    // The first half must still be zero when the HMAC is computed; the tag overwrites it only
    // afterwards.
    Bytes sid(32, 0);
    std::fill(sid.begin() + 16, sid.end(), 0x5C);
    auto shared = crypto::x25519(reality_key_->secret_key.span(), ch.x25519);
    // The salt comes from the first hello but the share from the latest one, a difference that
    // matters only after a retry.
    auto prk = crypto::hkdf_extract_sha256(ByteSpan(v_.hellos.front().random), shared->span());
    std::array<std::uint8_t, 32> k{};
    crypto::hkdf_expand_sha256(prk, base::as_bytes(kRealityLabel), k);
    auto tag = crypto::hmac(crypto::HashAlg::Sha256, k, sid);
    std::copy_n(tag.span().begin(), 16, sid.begin());
    return sid;
  }

  Bytes seal(const FlightRecord& r) {
    if (r.raw) return *r.raw;
    // The header is authenticated as associated data, so it must already hold the final length,
    // tag included.
    const auto header = application_record_header(r.inner.size() + kRecordTagLen);
    Bytes rec(header.begin(), header.end());
    // The nonce depends on the record's position, so each sealed record, a corrupted one too,
    // takes the next number from 0 up.
    Bytes sealed = seal_tls_record(*write_, record_nonce(write_->iv, write_seq_++), header, r.inner);
    if (r.corrupt_tag) sealed.back() ^= 0x01;
    rec.insert(rec.end(), sealed.begin(), sealed.end());
    return rec;
  }

  asio::awaitable<void> send_flight() {
    if (!write_) co_return;
    const std::size_t h = sha384_ ? 48 : 32;
    std::vector<Bytes> messages;
    // EncryptedExtensions with an empty extension list.
    messages.push_back(handshake_message(0x08, Bytes{0x00, 0x00}));
    for (const Bytes& m : messages) transcript_.insert(transcript_.end(), m.begin(), m.end());
    // Appends to the transcript as well as to the flight, so the next hash covers the message just
    // added. Adding a message any other way would desynchronise the Finished value.
    const auto add = [&](Bytes m) {
      transcript_.insert(transcript_.end(), m.begin(), m.end());
      messages.push_back(std::move(m));
    };
    // At this point the signature covers the transcript only up to EncryptedExtensions.
    if (s_.certificate_verify == Cv::BeforeCertificate)
      add(handshake_message(kHsCertificateVerify, certificate_verify_body(transcript_digest(sha384_, transcript_))));
    if (!s_.certificate_body.empty()) add(handshake_message(kHsCertificate, s_.certificate_body));
    if (s_.certificate_verify == Cv::Valid || s_.certificate_verify == Cv::BadSignature) {
      Bytes cv = certificate_verify_body(transcript_digest(sha384_, transcript_));
      // The signature starts at index 4. Its DER headers take indices 4 to 7 and the first integer
      // starts at 8, so index 10 changes the value but leaves the encoding readable.
      if (s_.certificate_verify == Cv::BadSignature) cv[10] ^= 0x01;
      add(handshake_message(kHsCertificateVerify, cv));
    } else if (s_.certificate_verify == Cv::Malformed) {
      // Claims a 9-byte signature but carries only one byte.
      add(handshake_message(kHsCertificateVerify, Bytes{0x04, 0x03, 0x00, 0x09, 0x01}));
    }
    auto fkey = crypto::hkdf_expand_label(sha384_, s_hs_.span(), "finished", {}, h);
    auto verify = finished_mac(sha384_, fkey.span(), transcript_digest(sha384_, transcript_));
    Bytes verify_data(verify.span().begin(), verify.span().end());
    const Bytes honest_fin = handshake_message(kHsFinished, verify_data);
    // The unmodified Finished goes into the transcript before the hook runs, so a changed
    // verify_data alters the wire but not the application secrets.
    transcript_.insert(transcript_.end(), honest_fin.begin(), honest_fin.end());
    if (s_.mutate_finished) s_.mutate_finished(verify_data);
    messages.push_back(handshake_message(kHsFinished, verify_data));

    std::vector<FlightRecord> records;
    if (s_.flight) {
      records = s_.flight(messages);
    } else {
      for (const Bytes& m : messages) {
        Bytes inner = m;
        // The real content type travels inside the encryption, as the last byte of the inner
        // plaintext.
        inner.push_back(kContentHandshake);
        records.push_back({inner});
      }
    }
    for (const FlightRecord& r : records) co_await send(seal(r));

    // Application secrets over the honest transcript.
    const Bytes th2 = transcript_digest(sha384_, transcript_);
    // Second half of the schedule: the handshake secret and a zero input give the master secret,
    // and th2 covers the transcript through the server's Finished.
    auto d2 = derive_secret(sha384_, hs_secret_.span(), "derived", transcript_digest(sha384_, {}));
    auto master = hkdf_extract_suite(sha384_, d2.span(), Bytes(h, 0));
    auto put = [&](const char* label, const char* name) {
      auto s = derive_secret(sha384_, master.span(), label, th2);
      v_.secrets[name] = Bytes(s.span().begin(), s.span().end());
    };
    put("s ap traffic", "SERVER_TRAFFIC_SECRET_0");
    put("c ap traffic", "CLIENT_TRAFFIC_SECRET_0");
    put("exp master", "EXPORTER_SECRET");
    v_.exporter_master = v_.secrets["EXPORTER_SECRET"];
    th2_ = th2;
  }

  // Reads a single record, so the client's Finished must be the first thing it sends after the
  // flight.
  asio::awaitable<void> read_client_finished() {
    if (!write_) co_return;
    std::uint8_t type = 0;
    Bytes body;
    if (!co_await read_record(type, body)) co_return;
    v_.client_finished_read = true;
    if (type != kContentApplicationData) co_return;
    auto keys = *derive_traffic_keys(c_hs_.span(), s_.suite);
    // Sequence number 0, as this is the first record under the client's handshake keys. The
    // server's own counter plays no part.
    auto plain = open_tls_record(keys, record_nonce(keys.iv, 0), header_, body);
    if (!plain) co_return;
    const std::size_t h = sha384_ ? 48 : 32;
    auto fkey = crypto::hkdf_expand_label(sha384_, c_hs_.span(), "finished", {}, h);
    auto verify = finished_mac(sha384_, fkey.span(), th2_);
    Bytes expect = handshake_message(kHsFinished, verify.span());
    expect.push_back(kContentHandshake);
    v_.client_finished_ok = *plain == expect;
  }

  ServerScript s_;
  ServerView& v_;
  const crypto::X25519KeyPair* reality_key_;
  tcp::socket* sock_ = nullptr;
  crypto::X25519KeyPair key_ = crypto::generate_x25519_keypair();
  // Handshake messages in order, without record headers. Kept whole, not as a running hash, so it
  // can be hashed at any step with either algorithm.
  Bytes transcript_;
  std::array<std::uint8_t, 5> header_{};
  bool sha384_ = false;
  base::SecretBytes hs_secret_, s_hs_, c_hs_;
  // Server handshake keys; being empty is also the sign that key derivation did not happen.
  std::optional<RecordProtection> write_;
  std::uint64_t write_seq_ = 0;
  Bytes th2_;
};

}  // namespace velt::veil::testing
