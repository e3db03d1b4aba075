#pragma once
// Parsers of the server's handshake messages as the camouflaged client reads
// them: the first handshake record (ServerHello or HelloRetryRequest), the
// handshake messages inside a decrypted record of the encrypted flight, and
// the Certificate body. Each check runs in a fixed order so the first
// complaint is always the same one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velt/base/bytes.hpp"
#include "velt/base/result.hpp"
#include "velt/veil/record_layer.hpp"
#include "velt/veil/shade_tls_error.hpp"

namespace velt::veil {

inline constexpr std::uint8_t kHsServerHello = 2;
inline constexpr std::uint8_t kHsCertificate = 11;
inline constexpr std::uint8_t kHsCertificateVerify = 15;
inline constexpr std::uint8_t kHsFinished = 20;

// The ServerHello random that marks a HelloRetryRequest (RFC 8446 section 4.1.3).
inline constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The first handshake message of the server's first handshake record.
struct ServerHelloMessage {
  bool retry = false;        // a HelloRetryRequest
  base::Bytes message;       // header + body, exactly as received
  base::Bytes session_id;    // as received
  std::uint16_t cipher_suite = 0;
  std::array<std::uint8_t, 32> server_public{};  // ServerHello only
  std::optional<base::Bytes> cookie;             // HelloRetryRequest only
};

// Reads a record that should carry a ServerHello or a HelloRetryRequest:
// `type` is the record's content type, `body` its body. Alerts give
// `Alert`; every structural complaint is `ServerHelloParse`.
base::Result<ServerHelloMessage, ShadeTlsError> parse_server_hello_record(std::uint8_t type,
                                                                          base::ByteSpan body);

// Overwrites the 32-byte session_id of a ServerHello message in place with the
// client's; false (message untouched) when it is not a ServerHello with a
// 32-byte session_id.
bool normalize_server_hello_session_id(base::Bytes& message,
                                       std::span<const std::uint8_t, 32> client_session_id);

// One handshake message inside a decrypted record.
struct HandshakeMessage {
  std::uint8_t type = 0;
  base::ByteSpan message;  // header + body
  base::ByteSpan body;
};

// The handshake bytes of one decrypted record of the encrypted flight: the
// inner plaintext without its zero padding and its inner content type (which
// is not examined). Fails when nothing but padding is left.
base::Result<base::ByteSpan, ShadeTlsError> encrypted_handshake_content(base::ByteSpan inner_plaintext);

// Reads the next whole handshake message from the content of one encrypted
// record (`r` not empty). Messages never span records, so a header or body
// running past the content is an error. Messages are read one at a time so
// that whatever follows the server Finished is never looked at.
base::Result<HandshakeMessage, ShadeTlsError> read_encrypted_handshake_message(base::ByteReader& r);

// The DER certificates of a Certificate body, end-entity first.
base::Result<std::vector<base::Bytes>, ShadeTlsError> parse_certificate_body(base::ByteSpan body);

}  // namespace velt::veil
