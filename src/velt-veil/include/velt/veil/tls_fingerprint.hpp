#pragma once
// ClientHello fingerprint profiles and the ClientHello builder.
//
// Five fixed ClientHello shapes modelled on common browsers, the builder that
// turns one of them plus the per-connection values (random, key shares,
// session id, GREASE draws) into a complete TLS record, and the JA3 and
// JA4-style texts of the profile. The builder keeps no state; all its
// randomness comes from the process random source (crypto::random_fill),
// which tests replace to script the draws.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velt/base/bytes.hpp"

namespace velt::veil {

enum class HelloProfile : std::uint8_t {
  Standard = 0,
  SuiteOrderA = 1,
  SuiteOrderB = 2,
  StandardHybrid = 3,
  GreasedHybrid = 4,
};

inline constexpr std::uint8_t kHelloProfileCount = 5;

// The profile for a selector byte 0..4, nothing for any other value.
std::optional<HelloProfile> hello_profile_from_u8(std::uint8_t value);

struct FingerprintProfile {
  std::vector<std::uint16_t> cipher_suites;
  // May hold the placeholders 0x0A0A / 0x1A1A for the first / second GREASE extension.
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> groups;
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> signature_schemes;
  bool grease = false;
  bool renegotiation_scsv = false;
};

// Profile 0.
FingerprintProfile default_fingerprint_profile();
FingerprintProfile fingerprint_profile(HelloProfile profile);

inline constexpr std::uint16_t kGroupX25519 = 0x001D;
inline constexpr std::uint16_t kGroupX25519MlKem768 = 0x11EC;
inline constexpr std::uint16_t kExtServerName = 0x0000;
inline constexpr std::uint16_t kExtAlpn = 0x0010;
inline constexpr std::uint16_t kExtPreSharedKey = 0x0029;
inline constexpr std::uint16_t kExtSupportedVersions = 0x002B;
inline constexpr std::uint16_t kExtCookie = 0x002C;
inline constexpr std::uint16_t kExtKeyShare = 0x0033;
inline constexpr std::uint16_t kGreaseExtFirst = 0x0A0A;
inline constexpr std::uint16_t kGreaseExtSecond = 0x1A1A;
inline constexpr std::size_t kHybridKeyShareLen = 1216;

// RFC 8701 values, indexed by the low four bits of a random byte.
inline constexpr std::array<std::uint16_t, 16> kGreaseTable = {
    0x0A0A, 0x1A1A, 0x2A2A, 0x3A3A, 0x4A4A, 0x5A5A, 0x6A6A, 0x7A7A,
    0x8A8A, 0x9A9A, 0xAAAA, 0xBABA, 0xCACA, 0xDADA, 0xEAEA, 0xFAFA};

// High byte equals low byte and the low four bits are 0xA.
constexpr bool is_grease(std::uint16_t v) {
  return (v >> 8) == (v & 0xFF) && (v & 0x0F) == 0x0A;
}

using Bytes32 = std::array<std::uint8_t, 32>;

struct ClientHelloParams {
  FingerprintProfile profile;
  // The value offered for group 0x11EC (only used when the groups hold it).
  std::optional<base::Bytes> hybrid_key_share;
  std::optional<std::string> server_name;
  // Present only in a ClientHello that answers a HelloRetryRequest: the whole
  // data of the retry's cookie extension, written as the cookie body as is.
  std::optional<base::Bytes> cookie;
  std::optional<Bytes32> client_random;
  std::optional<Bytes32> x25519_public;
  std::optional<Bytes32> legacy_session_id;
};

struct BuiltClientHello {
  base::Bytes record;  // record header + handshake message
  std::string ja3_text;
  std::string ja4_text;
  Bytes32 client_random{};
  Bytes32 legacy_session_id{};
  Bytes32 x25519_public{};
};

// The GREASE values of one ClientHello, drawn in this order.
struct GreaseDraws {
  std::uint16_t ext_first = 0;
  std::uint16_t cipher_suite = 0;
  std::uint16_t ext_second = 0;
  std::uint16_t group = 0;
};

// Draws, in order: the client random, the X25519 value, the legacy session id
// (each only when not given), the GREASE values (only for GREASE profiles),
// then the random parts of the encrypted_client_hello look-alike.
BuiltClientHello build_client_hello(ClientHelloParams params);

// Body of one extension, or nothing when the extension is left out.
std::optional<base::Bytes> encode_hello_extension(std::uint16_t type, const FingerprintProfile& profile,
                                                  const std::optional<std::string>& server_name,
                                                  const Bytes32& x25519_public,
                                                  const std::optional<base::Bytes>& hybrid_key_share,
                                                  const std::optional<GreaseDraws>& grease);
void push_extension(base::Bytes& out, std::uint16_t type, base::ByteSpan body);
base::Bytes encode_u16_vector(std::span<const std::uint16_t> values);

// Fingerprint texts.
std::vector<std::uint16_t> strip_grease_sorted(std::span<const std::uint16_t> values);
std::string hex_join_u16(std::span<const std::uint16_t> values);
std::string sha256_hex12(std::string_view text);
std::string fingerprint_list_hash(std::span<const std::uint16_t> values);
std::string ja3_text(const FingerprintProfile& profile);
std::string ja4_text(const FingerprintProfile& profile, bool has_server_name);

}  // namespace velt::veil
