/*
 * Configures libssl as a TLS 1.3 server and attaches per-connection state to each SSL object it
 * wraps. In reality mode the ClientHello callback derives a session id from the client's key share
 * and random and arms a HelloPatch; WireSocket then writes that id over the outgoing ServerHello
 * bytes. In both modes the key log and message callbacks fill a RecordHandover with traffic
 * secrets and record counts. The callbacks find this state through ex-data slots, so wrap sets
 * them before the handshake can start.
 */
#include "tls_acceptor.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include <openssl/ssl.h>

#include <velt/base/secret.hpp>
#include <velt/crypto/hash.hpp>
#include <velt/crypto/hkdf.hpp>
#include <velt/crypto/random.hpp>
#include <velt/crypto/x25519.hpp>

namespace velt::peer {
namespace {

constexpr std::uint16_t kKeyShareExtension = 0x0033;
constexpr std::uint16_t kX25519 = 0x001d;

// The static makes the registration happen once per process; the slot number must be the same when
// storing and when looking up. handover_index does the same for a slot of its own.
int patch_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int handover_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

RecordHandover* handover_of(const SSL* ssl) {
  return static_cast<RecordHandover*>(SSL_get_ex_data(ssl, handover_index()));
}

// libssl's key log, one line per secret: "LABEL <client random> <secret>".
// Only the two application traffic secrets are kept, and only in memory.
void keep_traffic_secret(const SSL* ssl, const char* line) {
  RecordHandover* handover = handover_of(ssl);
  if (handover == nullptr) return;
  const std::string_view text(line);
  const std::size_t label_end = text.find(' ');
  if (label_end == std::string_view::npos) return;
  const std::size_t random_end = text.find(' ', label_end + 1);
  if (random_end == std::string_view::npos) return;
  const std::string_view label = text.substr(0, label_end);
  base::SecretBytes* keep = label == "CLIENT_TRAFFIC_SECRET_0"   ? &handover->client_secret
                            : label == "SERVER_TRAFFIC_SECRET_0" ? &handover->server_secret
                                                                 : nullptr;
  if (keep == nullptr) return;
  // The length is not fixed: it follows the cipher suite's hash, 32 bytes for SHA-256 and 48 for
  // SHA-384.
  auto secret = base::from_hex(text.substr(random_end + 1));
  if (!secret) return;
  *keep = base::SecretBytes(*secret);
  // Wipes the decoded temporary, which would otherwise leave the secret behind in freed memory.
  base::secure_zero(secret->data(), secret->size());
}

// Counts the application records libssl reads and writes once the
// handshake is done: every record then has the outer type of application
// data, whatever it carries.
void count_records(int write_p, int /*version*/, int content_type, const void* buf, std::size_t len, SSL* ssl,
                   void* /*arg*/) {
  // The init check leaves out encrypted handshake records such as the client's Finished. They also
  // carry the application data type outside, but use the handshake keys, so counting them would
  // shift the record numbers under the traffic secrets.
  if (content_type != SSL3_RT_HEADER || len < 1 || !SSL_is_init_finished(ssl)) return;
  if (static_cast<const std::uint8_t*>(buf)[0] != SSL3_RT_APPLICATION_DATA) return;
  RecordHandover* handover = handover_of(ssl);
  if (handover == nullptr) return;
  ++(write_p != 0 ? handover->records_written : handover->records_read);
}

// The 32-byte X25519 entry of a ClientHello key_share extension body.
std::optional<base::ByteSpan> find_x25519_share(base::ByteSpan ext) {
  base::ByteReader r(ext);
  auto list_len = r.read_u16_be();
  if (!list_len || !r.has(*list_len)) return std::nullopt;
  // A list with one X25519 entry is 36 bytes long: 2 for the group, 2 for the key length and 32
  // for the key. Entries of other groups are stepped over by their length, and a truncated entry
  // ends the search with nothing.
  base::ByteReader list(*r.read_bytes(*list_len));
  while (!list.empty()) {
    auto group = list.read_u16_be();
    auto len = list.read_u16_be();
    if (!group || !len) return std::nullopt;
    auto key = list.read_bytes(*len);
    if (!key) return std::nullopt;
    if (*group == kX25519 && key->size() == 32) return key;
  }
  return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, 32> x25519_public_of(const std::array<std::uint8_t, 32>& private_key) {
  auto pub = crypto::x25519_public_key(private_key);
  if (!pub.ok()) throw std::runtime_error("X25519 public key derivation failed");
  return *pub;
}

std::optional<std::array<std::uint8_t, 32>> reality_session_id(
    const std::array<std::uint8_t, 32>& server_private, base::ByteSpan client_share,
    base::ByteSpan client_random, base::ByteSpan label, const std::array<std::uint8_t, 16>& r16) {
  auto shared = crypto::x25519(server_private, client_share);
  if (!shared.ok()) return std::nullopt;
  auto prk = crypto::hkdf_extract_sha256(client_random, shared->span());
  base::SecretBytes key(32);
  crypto::hkdf_expand_sha256(prk, label, key.span());
  std::array<std::uint8_t, 32> message{};
  // The first 16 bytes of the message stay zero, where the signal itself will stand in the session
  // id.
  std::copy(r16.begin(), r16.end(), message.begin() + 16);
  auto mac = crypto::hmac(crypto::HashAlg::Sha256, key.span(), message);
  std::array<std::uint8_t, 32> sid{};
  std::copy_n(mac.data(), 16, sid.begin());
  // r16 travels in the clear as the second half, so a client holding the same shared secret can
  // recompute the MAC.
  std::copy(r16.begin(), r16.end(), sid.begin() + 16);
  return sid;
}

// Maps each staged byte to its offset in the connection's output, so the patch works however the
// writes are split. If 60 bytes have left already, staged byte 0 is offset 60 and receives
// session_id[16]. After a short write the offsets start again from the bytes really sent.
void WireSocket::patch_staged() {
  const std::uint64_t base = patch_->written;
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const std::uint64_t at = base + i;
    if (at >= kPatchEnd) break;
    if (at < kSessionIdAt) {
      head_[at] = staged_[i];
      continue;
    }
    // Only a handshake record starting with a ServerHello whose session id
    // is 32 bytes long is touched.
    const bool shaped = head_[0] == 0x16 && head_[5] == 0x02 && head_[kSessionIdLengthAt] == 32;
    if (!patch_->armed || !shaped) continue;
    staged_[i] = patch_->session_id[at - kSessionIdAt];
    if (at == kPatchEnd - 1) patch_->applied = true;
  }
}

TlsServerContext::TlsServerContext(TlsMode mode, const TestChain& chain, RealityKeys reality)
    : mode_(mode), reality_(std::move(reality)), ctx_(asio::ssl::context::tls_server) {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // No tickets: the client has no use for them.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  ctx_.use_certificate_chain(asio::buffer(chain.leaf_pem));
  ctx_.use_private_key(asio::buffer(chain.leaf_key_pem), asio::ssl::context::pem);
  // libssl keeps this raw pointer, so the object must stay at its address and outlive the
  // handshakes made from it.
  if (mode_ == TlsMode::Reality) SSL_CTX_set_client_hello_cb(ctx, &TlsServerContext::on_client_hello, this);
  SSL_CTX_set_keylog_callback(ctx, keep_traffic_secret);
}

std::unique_ptr<TlsStream> TlsServerContext::wrap(asio::ip::tcp::socket socket) {
  std::shared_ptr<HelloPatch> patch;
  if (mode_ == TlsMode::Reality) patch = std::make_shared<HelloPatch>();
  auto handover = std::make_shared<RecordHandover>();
  auto stream = std::make_unique<TlsStream>(WireSocket(std::move(socket), patch, handover), ctx_);
  // The stream keeps the patch and the handover alive through its
  // WireSocket; the callbacks only need raw pointers.
  SSL* ssl = stream->native_handle();
  SSL_set_ex_data(ssl, patch_index(), patch.get());
  SSL_set_ex_data(ssl, handover_index(), handover.get());
  SSL_set_msg_callback(ssl, count_records);
  return stream;
}

// Runs before libssl answers the ClientHello. Every early return still reports success: the
// handshake goes on with the patch unarmed, and the client sees its own session id echoed.
int TlsServerContext::on_client_hello(SSL* ssl, int* /*alert*/, void* arg) {
  auto* self = static_cast<TlsServerContext*>(arg);
  auto* patch = static_cast<HelloPatch*>(SSL_get_ex_data(ssl, patch_index()));
  if (!patch) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* random = nullptr;
  std::size_t random_len = SSL_client_hello_get0_random(ssl, &random);
  const unsigned char* ext = nullptr;
  std::size_t ext_len = 0;
  if (random_len != 32 || SSL_client_hello_get0_ext(ssl, kKeyShareExtension, &ext, &ext_len) != 1)
    return SSL_CLIENT_HELLO_SUCCESS;
  auto share = find_x25519_share(base::ByteSpan(ext, ext_len));
  if (!share) return SSL_CLIENT_HELLO_SUCCESS;
  std::array<std::uint8_t, 16> r16{};
  crypto::random_fill(r16);
  auto sid = reality_session_id(self->reality_.private_key, *share, base::ByteSpan(random, 32),
                                self->reality_.label, r16);
  if (!sid) return SSL_CLIENT_HELLO_SUCCESS;
  // One flipped bit in the MAC half is enough to make the signal fail, while r16 stays intact.
  if (self->reality_.corrupt_signal) (*sid)[0] ^= 0x01;
  patch->session_id = *sid;
  patch->armed = true;
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::optional<base::Bytes> export_keying_material(SSL* ssl, base::ByteSpan label,
                                                  base::ByteSpan context, std::size_t length) {
  base::Bytes out(length);
  std::string label_text(reinterpret_cast<const char*>(label.data()), label.size());
  // The final 1 tells libssl to include the context in the derivation; both sides must pass the
  // same label, context and length to get the same value.
  if (SSL_export_keying_material(ssl, out.data(), out.size(), label_text.c_str(), label_text.size(),
                                 context.data(), context.size(), 1) != 1)
    return std::nullopt;
  return out;
}

}  // namespace velt::peer
