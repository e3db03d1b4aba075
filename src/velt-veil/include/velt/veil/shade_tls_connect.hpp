#pragma once
// The camouflaged TLS 1.3 client handshake: turns a connected TCP stream to
// an upstream server into an established ShadeTlsStream.
//
// On the wire it is a browser-shaped TLS 1.3 handshake (one of the
// ClientHello profiles), X25519 only, suites 0x1301..0x1303, no PSK, no
// resumption, no early data, no client certificate, no ChangeCipherSpec
// sent. The server is authenticated by the certificate check (chain and
// CertificateVerify) when `verify_certificate` is set, and by the reality
// signal hidden in the ServerHello session_id when `reality` is set.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/base/secret.hpp"
#include "velt/crypto/x25519.hpp"
#include "velt/veil/shade_tls_error.hpp"
#include "velt/veil/record_layer.hpp"
#include "velt/veil/tls_fingerprint.hpp"

namespace velt::veil {

// Observation points for tests and developer tools; production callers pass
// none. Neither callback may keep the spans it is handed.
struct ShadeTlsHooks {
  // Each traffic secret as soon as it is derived, under its NSS key-log label
  // ("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
  // "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET").
  std::function<void(std::string_view label, base::ByteSpan client_random, base::ByteSpan secret)>
      key_log;
  // When the handshake releases its state (success, failure or abandonment at
  // any suspension point): once per secret that exists at that moment, after
  // the secret was overwritten and before its memory is freed.
  std::function<void(std::string_view name, base::ByteSpan wiped)> secret_released;
};

struct ShadeTlsConnectParams {
  explicit ShadeTlsConnectParams(asio::ip::tcp::socket tcp) : stream(std::move(tcp)) {}

  asio::ip::tcp::socket stream;
  std::string server_name;
  // Present: the chain check trusts exactly these DER certificates.
  // Absent: the built-in roots.
  std::optional<std::vector<base::Bytes>> trusted_certificates;
  std::optional<base::Bytes> exporter_label;    // absent: no exporter value
  std::optional<base::Bytes> exporter_context;  // absent: empty
  std::size_t exporter_length = 32;
  bool verify_certificate = false;
  bool reality = false;
  std::array<std::uint8_t, 32> reality_public_key{};
  HelloProfile profile = HelloProfile::GreasedHybrid;
  const ShadeTlsHooks* hooks = nullptr;
};

struct TlsHandshakeOutcome {
  ShadeTlsStream stream;
  std::string ja3;
  base::Bytes server_session_id;               // as received
  std::optional<base::SecretBytes> exporter;   // absent without an exporter label
  std::array<std::uint8_t, 32> client_random{};
  base::SecretBytes client_x25519_secret;      // the key in force at the end
  std::array<std::uint8_t, 32> client_x25519_public{};
  std::array<std::uint8_t, 32> server_x25519_public{};
  std::uint16_t cipher_suite = 0;
};

// The per-connection values of a first ClientHello, drawn in this order: the
// client random, the X25519 key, and for profiles offering 0x11EC a second
// X25519 key and the ML-KEM-768 key (d, then z). The hybrid share is the
// second X25519 public key followed by the 1184-byte encapsulation key.
struct HelloKeyMaterial {
  FingerprintProfile profile;
  std::array<std::uint8_t, 32> client_random{};
  crypto::X25519KeyPair x25519;
  crypto::X25519KeyPair hybrid_x25519;  // empty without a hybrid share
  std::optional<base::Bytes> hybrid_share;
};
HelloKeyMaterial draw_hello_key_material(HelloProfile profile);

// Runs the whole client handshake on the caller's task; it sets no timer of
// its own. It suspends only on the socket: writing the first ClientHello,
// reading toward the ServerHello, writing the second ClientHello, reading
// the encrypted flight, writing the client Finished. When it fails, or is
// abandoned at any of those points, every secret it holds is overwritten
// and the stream is closed.
asio::awaitable<base::Result<TlsHandshakeOutcome, ShadeTlsError>> shade_tls_connect(
    ShadeTlsConnectParams params);

// The exporter value of RFC 8446 section 7.5 over the finished key schedule;
// nothing when no label is given. An absent context counts as empty.
std::optional<base::SecretBytes> tls_export_keying_material(bool sha384,
                                                            base::ByteSpan exporter_master_secret,
                                                            std::optional<base::ByteSpan> label,
                                                            std::optional<base::ByteSpan> context,
                                                            std::size_t length);

}  // namespace velt::veil
