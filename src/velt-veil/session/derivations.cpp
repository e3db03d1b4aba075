#include "velt/veil/derivations.hpp"

#include <cstring>

#include "velt/base/bytes.hpp"
#include "velt/veil/protocol_labels.hpp"

namespace velt::veil {
namespace {


void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string UuidParseError::display() const {
  return "invalid UUID: expected 32 hex chars (with or without hyphens)";
}

std::string UuidParseError::debug() const { return "UuidParseError(())"; }

base::Result<Uuid, UuidParseError> parse_uuid(std::string_view text) {
  Uuid out{};
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int v = base::hex_digit(c);
    if (v < 0 || digits >= 32) return base::err(UuidParseError{});
    if (digits % 2 == 0) {
      out[digits / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[digits / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digits;
  }
  if (digits != 32) return base::err(UuidParseError{});
  return out;
}

void derive_udp_v2_context_key(const HkdfSha256& state, base::ByteSpan purpose,
                               base::ByteSpan value, base::MutableByteSpan out) {
  base::Bytes info;
  info.reserve(kUdpV2ContextLabel.size() + 2 + purpose.size() + value.size());
  info.insert(info.end(), kUdpV2ContextLabel.begin(), kUdpV2ContextLabel.end());
  info.push_back(0x00);
  info.insert(info.end(), purpose.begin(), purpose.end());
  info.push_back(0x00);
  info.insert(info.end(), value.begin(), value.end());
  hkdf_expand_sha256(state, info, out);
}

SessionKeys derive_session_keys(std::span<const std::uint8_t, 32> shared,
                                const SessionBindings& b, std::uint32_t salt) {
  base::SecretBytes ikm(66);
  std::memcpy(ikm.data(), shared.data(), 32);
  put_u64_le(ikm.data() + 32, b.session_id);
  put_u64_le(ikm.data() + 40, b.capability_digest);
  put_u64_le(ikm.data() + 48, b.config_generation);
  put_u64_le(ikm.data() + 56, b.compat_value);
  ikm[64] = static_cast<std::uint8_t>(b.selected_version);
  ikm[65] = static_cast<std::uint8_t>(b.selected_version >> 8);
  const std::array<std::uint8_t, 4> salt_le = {
      static_cast<std::uint8_t>(salt), static_cast<std::uint8_t>(salt >> 8),
      static_cast<std::uint8_t>(salt >> 16), static_cast<std::uint8_t>(salt >> 24)};
  const HkdfSha256 prk = hkdf_extract_sha256(base::ByteSpan(salt_le), ikm.span());
  ikm.wipe();
  SessionKeys keys{base::SecretBytes(32), base::SecretBytes(32), salt};
  hkdf_expand_sha256(prk, base::as_bytes(kSessionSendKeyLabel), keys.send_key.span());
  hkdf_expand_sha256(prk, base::as_bytes(kSessionReceiveKeyLabel), keys.recv_key.span());
  return keys;
}

base::Result<SessionKeys, CryptoError> x25519_session_keys(base::ByteSpan secret,
                                                           base::ByteSpan peer_public,
                                                           const SessionBindings& bindings,
                                                           std::uint32_t salt) {
  auto shared = crypto::x25519(secret, peer_public);
  if (!shared) return base::err(shared.error());
  return derive_session_keys(std::span<const std::uint8_t, 32>(shared->data(), 32), bindings, salt);
}

void derive_resume_state(base::ByteSpan ikm, std::uint64_t value, std::span<std::uint8_t, 64> out) {
  const HkdfSha256 prk = hkdf_extract_sha256(std::nullopt, ikm);
  std::array<std::uint8_t, 28> info{};
  std::memcpy(info.data(), kResumeStateLabel.data(), kResumeStateLabel.size());
  put_u64_le(info.data() + kResumeStateLabel.size(), value);
  hkdf_expand_sha256(prk, info, out);
}

base::SecretBytes resume_state_secret(base::ByteSpan ikm, std::uint64_t value) {
  base::SecretBytes out(64);
  derive_resume_state(ikm, value, std::span<std::uint8_t, 64>(out.data(), 64));
  return out;
}

UdpV2KeyState::~UdpV2KeyState() { zeroize_key_state(*this); }

void zeroize_key_state(UdpV2KeyState& s) {
  base::secure_zero(s.client_key.data(), s.client_key.size());
  base::secure_zero(s.server_key.data(), s.server_key.size());
  base::secure_zero(s.routing_tag.data(), s.routing_tag.size());
  base::secure_zero(&s.key_epoch, sizeof s.key_epoch);
  base::secure_zero(s.client_nonce_prefix.data(), s.client_nonce_prefix.size());
  base::secure_zero(s.server_nonce_prefix.data(), s.server_nonce_prefix.size());
}

}  // namespace velt::veil
